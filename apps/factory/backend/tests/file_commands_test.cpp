/*
 * Tests the file commands against real files: typing by extension, UTF-8 checking, base64,
 * reading, saving and appending. The fixture gives each test its own temporary folder; a test puts
 * files there, runs a command and then looks at the bytes, the modes and the folder listing, so
 * leftovers count as failures. Work that needs a resource limit, a lesser user or protection from
 * hanging runs in a forked child, which sends its result back as text through a pipe. For that
 * reason results are turned into plain strings by `outcome` and compared as such. The write loop
 * is tested apart from the disk, with a scripted write call.
 */
#include "file_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;

// Error texts are compared whole, so both the system's wording and the errno number in brackets
// must match.
const std::string NOT_FOUND = "No such file or directory (os error 2)";
const std::string IS_A_DIRECTORY = "Is a directory (os error 21)";
const std::string TOO_LARGE = "File too large (os error 27)";

// Googletest builds a new fixture object for each test, so no test sees another's files.
class FileCommands : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Returns void because the ASSERT macros need that; a failed assertion leaves this function but
  // not the test that called it.
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
  }

  // Binary mode keeps CR LF and other bytes as they are. A file that cannot be opened gives an
  // empty string, just as an empty file does.
  std::string bytes_of(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Everything in the folder, hidden entries (temporary files) included.
  std::set<std::string> entries() const {
    // A set, because a directory is listed in no particular order. Subfolders appear by name only;
    // their contents are not visited.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Must stay above `dir_`: members are initialised in the order of declaration, and `dir_` refers
  // to the path held in here.
  test_support::TempDir temp_{"vx40b-files"};
  const fs::path& dir_ = temp_.path();
};

// Runs `work` in a child process after `prepare` (which returns false when
// it could not set the child up) and returns the text it produced.
std::string in_child(const std::function<bool()>& prepare, const std::function<std::string()>& work) {
  // The read end is [0], the write end [1]; after the fork each side closes the one it does not
  // use.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return "pipe failed";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // `prepare` runs after the fork, so the limits, signal settings and user ids it changes end
    // with the child and never reach the test process.
    std::string text = prepare() ? work() : "child set-up failed";
    std::size_t done = 0;
    // A write to a pipe may take only part of the text, so the rest is sent from `done` onwards;
    // an error ends the sending.
    while (done < text.size()) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its copy of the write end by now. While it held that open, the read
  // below would never see the end of the text.
  std::string text;
  char buffer[256];
  // Reads to the end before waiting for the child: the other way round, a child with more text
  // than the pipe holds would block in write while the parent blocks in waitpid.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The status is fetched only to reap the child. A child ended by a signal therefore shows up as
  // missing text, which fails the caller's comparison.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A child whose files may not grow beyond `limit` bytes, root included.
std::string in_child_with_file_size_limit(rlim_t limit, const std::function<std::string()>& work) {
  return in_child(
      [limit] {
        ::signal(SIGXFSZ, SIG_IGN);  // fail the write with EFBIG instead of a signal
        // Soft and hard limit are the same. The cap concerns files only, so the result text still
        // gets through the pipe.
        const rlimit cap{limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
      },
      work);
}

// Runs `work` without root's right to write any file: as uid 65534 when the
// tests run as root, else in this process.
std::string without_root(const std::function<std::string()>& work) {
  // Root passes permission checks whatever the mode bits say, so a test of a read-only file means
  // something only for another user.
  if (::geteuid() != 0) {
    return work();
  }
  // The group goes first: once the user id is 65534 the process no longer has the right to change
  // its group.
  return in_child([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, work);
}

// One string for success and failure, so that a result can cross the pipe from a child and a
// mismatch prints the actual error.
std::string outcome(const tl::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// The umask can only be read by setting it, hence the change to 0 and back. It belongs to the
// whole process, so a file created by another thread in between would get the wrong mode.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits; after a failed stat the
// result is 0.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(MimeForPath, TakesTheLowerCasedExtensionOfTheLastComponent) {
  struct Case {
    std::string path;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"/home/op/Keypad.PNG", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.Gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"old.BMP", "image/bmp"},
      {"scan.svg", "image/svg+xml"},
      {"picture.tif", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"archive.gz.png", "image/png"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"/tmp/.png", "application/octet-stream"},
      {"..png", "image/png"},
      {"dir.png/data", "application/octet-stream"},
      {"C:\\x\\a.png", "image/png"},
      {"C:\\pictures.jpg\\scan", "application/octet-stream"},
      {"C:\\x\\.png", "application/octet-stream"},
      {"C:/mixed\\b.svg", "image/svg+xml"},
      {"C:", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.png/..", "application/octet-stream"},
      {"pngs/image.png.", "application/octet-stream"},
      {"x.pngx", "application/octet-stream"},
      {"x.pn", "application/octet-stream"},
      {"x.SVG", "image/svg+xml"},
      {"x.\xC3\x89PNG", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
  }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // Most cases sit on either side of a boundary. For example, E0 9F BF would give U+07FF, which
  // fits in two bytes, so the three-byte form is overlong and refused. The NUL case passes its
  // length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "PASS;12;ok\r\n", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"byte-order mark", "\xEF\xBB\xBFhi", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"NUL", std::string("a\0b", 3), true},
      {"lone 0xFF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"overlong 2-byte C0", "\xC0\x80", false},
      {"overlong 2-byte C1", "\xC1\xBF", false},
      {"overlong 3-byte", "\xE0\x80\x80", false},
      {"overlong 3-byte high", "\xE0\x9F\xBF", false},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated 2-byte", "ok\xC3", false},
      {"truncated 3-byte", "\xE2\x82", false},
      {"truncated 4-byte", "\xF0\x9F\x98", false},
      {"bad second byte", "\xC3\x41", false},
      {"bad third byte", "\xE2\x82\x41", false},
      {"bad fourth byte", "\xF0\x9F\x98\xC0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The lengths cover both kinds of padding: one byte over gives two characters and "==", two
  // bytes over give three and "=". FB EF FF splits into the six-bit values 62, 62, 63, 63, which
  // reach the last two characters of the alphabet, "++//".
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{0xFB, 0xEF, 0xFF}, "++//"},
      {{0x00, 0x00}, "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
  }
}

TEST_F(FileCommands, ReadFileBase64GivesADataUrlOfTheWholeFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string data_url;
    std::string mime;
  };
  // An empty file still gives the full prefix, with nothing after the comma. The size expected
  // below is that of the file's bytes, not of the encoded text.
  const std::vector<Case> cases = {
      {"empty.png", "", "data:image/png;base64,", "image/png"},
      {"one.PNG", "\xFF", "data:image/png;base64,/w==", "image/png"},
      {"two.gif", "\xFB\xEF", "data:image/gif;base64,++8=", "image/gif"},
      {"three.jpg", "GIF", "data:image/jpeg;base64,R0lG", "image/jpeg"},
      {"blob", "\x89PNG", "data:application/octet-stream;base64,iVBORw==", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    auto file = read_file_base64(path(c.name));
    // Stops the test here on failure, because the lines below use the value, which an error result
    // does not have.
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->data_url, c.data_url);
    EXPECT_EQ(file->mime, c.mime);
    EXPECT_EQ(file->size, c.bytes.size());
  }
}

TEST_F(FileCommands, ReadFileBase64OfALargerFileHasFourCharactersPerThreeBytes) {
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) {
    // 7 is odd, so each run of 256 bytes holds every byte value once.
    bytes.push_back(static_cast<char>(i * 7 % 256));
  }
  put("big.bmp", bytes);
  auto file = read_file_base64(path("big.bmp"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size, bytes.size());
  const std::string prefix = "data:image/bmp;base64,";
  ASSERT_TRUE(file->data_url.starts_with(prefix));
  // Rounds up to whole groups of three: 100,000 bytes make 33,334 groups, so 133,336 characters
  // including the padding.
  EXPECT_EQ(file->data_url.size() - prefix.size(), 4 * ((bytes.size() + 2) / 3));
}

TEST(Base64FileJson, KeysComeInTheirFixedOrder) {
  const Base64File file{"data:image/png;base64,Zg==", "image/png", 1};
  // Compared as dumped text, since the order of keys would not show in a comparison of parsed
  // objects.
  EXPECT_EQ(to_json(file).dump(), R"({"data_url":"data:image/png;base64,Zg==","mime":"image/png","size":1})");
}

TEST_F(FileCommands, ReadTextFileReturnsTheBytesUnchanged) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The byte-order mark and the CR LF endings must come back too. The literal is split before
  // "fung" because a hex escape takes in every hex digit that follows, and f is one.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"bom and crlf", "\xEF\xBB\xBF{\"schemaVersion\":1}\r\nnext\r\n"},
      {"multibyte", "Pr\xC3\xBC" "fung \xE2\x82\xAC \xF0\x9F\x94\x91\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.bytes);
    auto text = read_text_file(path(c.name));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.bytes);
  }
}

TEST_F(FileCommands, ReadFailuresGiveTheirTexts) {
  // The last byte can never occur in UTF-8, so the file can be read but is refused as text.
  put("binary", std::string("ok\xFF", 3));
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"binary", "stream did not contain valid UTF-8"},
      {"missing", NOT_FOUND},
  };
  for (const auto& c : cases) {
    auto text = read_text_file(path(c.name));
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error(), c.text) << c.name;
  }
  auto picture = read_file_base64(path("missing.png"));
  ASSERT_FALSE(picture.has_value());
  EXPECT_EQ(picture.error(), NOT_FOUND);
}

// Runs `work` in a child that cannot hang the suite or eat the machine: it
// is ended after a few seconds, and its memory is capped.
std::string in_guarded_child(const std::function<std::string()>& work) {
  return in_child(
      [] {
        ::alarm(10);
        // 4 GiB: the 4 is an rlim_t before the shift because 4 << 30 does not fit in an int. With
        // the address space capped, an endless read runs out of memory; with the alarm, a blocked
        // one is ended by SIGALRM.
        const rlimit memory{rlim_t{4} << 30, rlim_t{4} << 30};
        return ::setrlimit(RLIMIT_AS, &memory) == 0;
      },
      work);
}

TEST_F(FileCommands, ReadsTakeRegularFilesOnly) {
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);  // nobody ever writes to it
  // Each path would do harm or mislead if simply opened and read: the pipe waits for a writer,
  // /dev/zero never ends, and /dev/null looks like an empty file.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {path("folder"), "not a regular file (a folder)"},
      {path("pipe"), "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a device)"},
      {"/dev/null", "not a regular file (a device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A read that wrongly succeeds comes back as "read N bytes", which matches no refusal and
    // shows how far it got.
    EXPECT_EQ(in_guarded_child([&] {
                auto text = read_text_file(c.path);
                return text ? "read " + std::to_string(text->size()) + " bytes" : text.error();
              }),
              c.text);
    EXPECT_EQ(in_guarded_child([&] {
                auto file = read_file_base64(c.path);
                return file ? "read " + std::to_string(file->size) + " bytes" : file.error();
              }),
              c.text);
  }
}

TEST_F(FileCommands, ReadsRefuseAFileAboveTheLimit) {
  put("huge.png", "");
  // One byte above the limit, since a file of exactly the limit is still accepted.
  fs::resize_file(dir_ / "huge.png", MAX_READ_SIZE + 1);  // sparse: no disk needed
  const std::string refused = "the file is larger than 256 MiB, the most that is read";
  const auto text = read_text_file(path("huge.png"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), refused);
  const auto picture = read_file_base64(path("huge.png"));
  ASSERT_FALSE(picture.has_value());
  EXPECT_EQ(picture.error(), refused);

  // At the limit a file is read whole; a byte more is refused.
  put("sixteen", std::string(16, 'x'));
  put("seventeen", std::string(17, 'x'));
  // The limit is a parameter here, so the exact boundary can be tried with 16 and 17 bytes instead
  // of huge files. An error result compares unequal to the string.
  EXPECT_EQ(detail::read_regular_file(path("sixteen"), 16), std::string(16, 'x'));
  const auto over = detail::read_regular_file(path("seventeen"), 16);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the file is larger than 16 bytes, the most that is read");
}

TEST_F(FileCommands, WritesRefuseANamedPipe) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const std::string refused = "not a regular file (a named pipe)";
  // Without a reader the open itself would wait for one.
  EXPECT_EQ(in_guarded_child([&] { return outcome(save_text_file(path("pipe"), "row\n")); }), refused);
  EXPECT_EQ(in_guarded_child([&] { return outcome(append_text_file(path("pipe"), "row\n")); }), refused);
  // With a reader that never reads, the write could wait for ever.
  const int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the reading side open at once although no writer is there.
  ASSERT_GE(reader, 0);
  EXPECT_EQ(in_guarded_child([&] { return outcome(append_text_file(path("pipe"), "row\n")); }), refused);
  char byte;
  // The child has ended, so no writer is left: read gives 0 if the pipe is empty, but 1 if the
  // append had put anything in it.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // the end, nothing before it: nothing was written
  ::close(reader);
}

TEST_F(FileCommands, SaveLeavesExactlyTheNewContents) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string contents;
  };
  // The longer old file shows that no tail of it survives; empty contents must empty the file, not
  // leave it alone.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, "first\n"},
      {"over a longer file", "a much longer old text\nwith two lines\n", "short"},
      {"over a shorter file", "x", "longer than before"},
      {"empty contents", "something", ""},
      {"text with bom, crlf and multibyte", "old", "\xEF\xBB\xBFkey;\xC3\xA9\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "project.json";
    // The cases share one name, so each starts by clearing the last one's file; removing a file
    // that is not there is no error.
    fs::remove(dir_ / name);
    if (c.before) {
      put(name, *c.before);
    }
    EXPECT_EQ(outcome(save_text_file(path(name), c.contents)), "ok");
    EXPECT_EQ(bytes_of(name), c.contents);
    auto back = read_text_file(path(name));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.contents);
    EXPECT_EQ(entries(), std::set<std::string>{name});  // no temporary file left
  }
}

TEST_F(FileCommands, SaveKeepsThePermissionsOfAnExistingFile) {
  put("results.csv", "old");
  // chmod sets the mode exactly, without the umask. 0640 here and 0604 below differ in the group
  // and other bits, so a fixed mode for saved files could not satisfy both.
  ASSERT_EQ(::chmod(path("results.csv").c_str(), 0640), 0);
  ASSERT_EQ(outcome(save_text_file(path("results.csv"), "new")), "ok");
  EXPECT_EQ(mode_of(path("results.csv")), 0640u);

  ASSERT_EQ(::chmod(path("results.csv").c_str(), 0604), 0);
  ASSERT_EQ(outcome(save_text_file(path("results.csv"), "newer")), "ok");
  EXPECT_EQ(mode_of(path("results.csv")), 0604u);
  EXPECT_EQ(bytes_of("results.csv"), "newer");
}

TEST_F(FileCommands, SaveRefusesAFileThatMayNotBeWritten) {
  // The folder is open to everyone, the file is read-only: replacing it by a
  // rename would work, but the file is not to be written.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  put("locked.json", "old");
  ASSERT_EQ(::chmod(path("locked.json").c_str(), 0444), 0);
  // The whole save runs in the child; the parent then checks the contents and the listing, where a
  // temporary file left by the refused save would show.
  const std::string text = without_root([&] { return outcome(save_text_file(path("locked.json"), "new")); });
  EXPECT_EQ(text, "Permission denied (os error 13)");
  EXPECT_EQ(bytes_of("locked.json"), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"locked.json"});
}

TEST_F(FileCommands, SaveCreatesANewFileWithTheUsualModeForTheUmask) {
  ASSERT_EQ(outcome(save_text_file(path("fresh.json"), "{}")), "ok");
  // With a umask of 022, for example, this is 0644.
  EXPECT_EQ(mode_of(path("fresh.json")), 0666u & ~current_umask());
}

TEST_F(FileCommands, SaveKeepsTheOwnerWhenRunningAsRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner needs root";
  }
  put("owned", "old");
  // A file newly created by root would belong to root, so finding 65534 after the save shows that
  // the owner was kept.
  ASSERT_EQ(::chown(path("owned").c_str(), 65534, 65534), 0);
  ASSERT_EQ(outcome(save_text_file(path("owned"), "new")), "ok");
  struct stat info {};
  ASSERT_EQ(::stat(path("owned").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
}

TEST_F(FileCommands, SaveThroughASymlinkWritesItsTargetAndKeepsTheLink) {
  fs::create_directory(dir_ / "real");
  put("real/project.json", "old");
  struct Case {
    std::string link;
    fs::path points_to;
    std::string target;  // relative to the test folder
  };
  // The order matters: "link-to-link" points to "relative-link", which the first case creates. The
  // dangling link's target does not exist yet, and the save has to create it in the folder the
  // link names.
  const std::vector<Case> cases = {
      {"relative-link", "real/project.json", "real/project.json"},
      {"absolute-link", dir_ / "real/project.json", "real/project.json"},
      {"link-to-link", "relative-link", "real/project.json"},
      {"dangling-link", "real/not-yet.json", "real/not-yet.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.points_to, dir_ / c.link);
    // Differs for each link, so the contents left by an earlier case cannot pass for this one's.
    const std::string contents = "saved through " + c.link;
    ASSERT_EQ(outcome(save_text_file(path(c.link), contents)), "ok");
    // symlink_status looks at the link itself; status would follow it and describe the target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / c.link)));
    EXPECT_EQ(fs::read_symlink(dir_ / c.link), c.points_to);
    EXPECT_EQ(bytes_of(c.target), contents);
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"real", "relative-link", "absolute-link", "link-to-link",
                                              "dangling-link"}));
}

TEST_F(FileCommands, ASaveThatFailsWhileWritingLeavesTheOldFileWhole) {
  const std::string old = "old contents that must survive\n";
  put("project.json", old);
  const std::string contents(4096, 'n');
  // 4096 bytes against a limit of 64: the save gets started and then fails with data already
  // written, the moment at which writing straight over the old file would have lost it.
  const std::string text = in_child_with_file_size_limit(64, [&] {
    return outcome(save_text_file(path("project.json"), contents));
  });
  EXPECT_EQ(text, TOO_LARGE);
  EXPECT_EQ(bytes_of("project.json"), old);
  EXPECT_EQ(entries(), std::set<std::string>{"project.json"});  // the temporary file is gone
}

TEST_F(FileCommands, SaveFailuresGiveTheSystemTextAndLeaveNothingBehind) {
  fs::create_directory(dir_ / "occupied");
  put("occupied/inside", "x");
  struct Case {
    std::string name;
    std::string text;
  };
  // Neither target can be saved to: the first has no parent folder, the second is itself a folder.
  // That folder holds a file, so the checks below also show that it was not emptied or replaced.
  const std::vector<Case> cases = {
      {"no-such-folder/file.json", NOT_FOUND},
      {"occupied", IS_A_DIRECTORY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(save_text_file(path(c.name), "data")), c.text) << c.name;
  }
  EXPECT_EQ(entries(), std::set<std::string>{"occupied"});
  EXPECT_EQ(bytes_of("occupied/inside"), "x");
}

TEST_F(FileCommands, AppendCreatesTheFileAndAddsAtTheEnd) {
  const std::string log = path("live.csv");
  ASSERT_EQ(outcome(append_text_file(log, "serial;verdict\r\n")), "ok");
  EXPECT_EQ(bytes_of("live.csv"), "serial;verdict\r\n");
  EXPECT_EQ(mode_of(log), 0666u & ~current_umask());
  ASSERT_EQ(outcome(append_text_file(log, "1;PASS\r\n")), "ok");
  // An empty append succeeds and adds nothing, not even a line end; callers supply their own.
  ASSERT_EQ(outcome(append_text_file(log, "")), "ok");
  ASSERT_EQ(outcome(append_text_file(log, "2;FAIL\r\n")), "ok");
  EXPECT_EQ(bytes_of("live.csv"), "serial;verdict\r\n1;PASS\r\n2;FAIL\r\n");
}

TEST_F(FileCommands, AppendReportsAFailedWrite) {
  put("live.csv", "header\n");
  // The header takes 7 of the 16 bytes, so at most 9 of the 100 fit. Those may stay in the file,
  // which is why only its start is checked below.
  const std::string text = in_child_with_file_size_limit(16, [&] {
    return outcome(append_text_file(path("live.csv"), std::string(100, 'r')));
  });
  EXPECT_EQ(text, TOO_LARGE);
  EXPECT_TRUE(bytes_of("live.csv").starts_with("header\n"));

  // Every write to this device fails with ENOSPC. It is not a regular file, so append has to let
  // it through to the write, unlike a named pipe.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(outcome(append_text_file("/dev/full", "row\n")), "No space left on device (os error 28)");
  }
  EXPECT_EQ(outcome(append_text_file(path("missing-folder/live.csv"), "row\n")), NOT_FOUND);
}

// A scripted write(2): each step accepts that many bytes, or fails with the
// given errno when negative.
struct Step {
  // Zero is a write that took nothing, which is different from a failure.
  std::ptrdiff_t accepts;
  // Used only when `accepts` is negative.
  int error = 0;
};

TEST(WriteAll, RepeatsUntilEveryByteIsWritten) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string outcome;
    std::string written;
  };
  const std::string data = "0123456789";
  // The partial writes take 3, 4 and 3 bytes, so each call must go on where the last one stopped.
  // EINTR is tried again, but a write of nothing ends with an error, as repeating it might never
  // finish. Bytes written before a failure stay written: "01" before the i/o error.
  const std::vector<Case> cases = {
      {"one write", {{10}}, "ok", data},
      {"partial writes", {{3}, {4}, {3}}, "ok", data},
      {"interrupted then written", {{-1, EINTR}, {-1, EINTR}, {10}}, "ok", data},
      {"a write of nothing", {{4}, {0}}, "failed to write whole buffer", "0123"},
      {"an i/o error", {{2}, {-1, EIO}}, "Input/output error (os error 5)", "01"},
      {"disk full", {{-1, ENOSPC}}, "No space left on device (os error 28)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    std::string written;
    const detail::WriteCall fake = [&](int, const char* bytes, std::size_t size) -> std::ptrdiff_t {
      // Fails the test and returns an error, so a loop that goes on too long ends here instead of
      // reading past the script.
      if (next >= c.steps.size()) {
        ADD_FAILURE() << "more writes than scripted";
        errno = EIO;
        return -1;
      }
      const Step step = c.steps[next++];
      if (step.accepts < 0) {
        errno = step.error;
        return -1;
      }
      // Never takes more than was offered, so a step larger than the remaining data cannot read
      // beyond it.
      const auto n = std::min(static_cast<std::size_t>(step.accepts), size);
      written.append(bytes, n);
      return static_cast<std::ptrdiff_t>(n);
    };
    // The descriptor 3 is only a number here; the fake ignores it.
    EXPECT_EQ(outcome(detail::write_all(3, data, fake)), c.outcome);
    EXPECT_EQ(written, c.written);
    // Every step must have been used, which catches a loop that gives up early, for instance at
    // the first EINTR.
    EXPECT_EQ(next, c.steps.size());
  }
}

}  // namespace
}  // namespace vx40b::factory
