// Log lines, levels and the size limit of the log file.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "appshell/log.hpp"
#include "vx40b/test_support.hpp"

namespace appshell::log {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  // The newline that ends the last line does not add an empty entry, so the size is the number of
  // lines.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class LogFileTest : public ::testing::Test {
 protected:
  // Turns both outputs off, so that later tests do not log into this test's folder.
  void TearDown() override { configure(Settings{Level::info, false, false, {}, {}, 40000}, "x"); }
  Settings file_only(Level level) { return Settings{level, false, true, folder, "test.log", 40000}; }
  // Declared ahead of `folder`, which is initialised from it.
  vx40b::test_support::TempDir dir{"appshell-log"};
  const fs::path folder = dir.path();
};

// Used with regex_match, so the whole line must fit: a line cut at its front or two headers run
// together in the wrong place fail.
const std::regex line_format(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[[^\]]+\] .*)");

TEST(LogFormat, MatchesTheDocumentedLine) {
  // 2026-12-14 11:11:29 UTC
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797246689));
  EXPECT_EQ(format_line(when, Level::warn, "vx40b_factory_lib::events", "[COM3] disconnected: gone"),
            "[2026-12-14][11:11:29][WARN][vx40b_factory_lib::events] [COM3] disconnected: gone");
}

TEST(LogFormat, LevelNamesAndParsing) {
  struct Case {
    Level level;
    std::string name, text;
  };
  for (const auto& c : std::vector<Case>{{Level::error, "ERROR", "error"},
                                         {Level::warn, "WARN", "warn"},
                                         {Level::info, "INFO", "info"},
                                         {Level::debug, "DEBUG", "debug"},
                                         {Level::trace, "TRACE", "trace"}}) {
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(parse_level(c.text), c.level);
  }
  // Only the exact lower-case names parse; other spellings give no level instead of a default.
  EXPECT_FALSE(parse_level("Info"));
  EXPECT_FALSE(parse_level("warning"));
}

TEST_F(LogFileTest, InfoLevelDropsDebugAndTrace) {
  configure(file_only(Level::info), "pkg");
  error("t", "e");
  warn("t", "w");
  info("t", "i");
  debug("t", "d");
  trace("t", "r");
  auto lines = lines_of(folder / "test.log");
  ASSERT_EQ(lines.size(), 3u);
  // Only the end of each line is compared, since the date and time in front vary.
  EXPECT_TRUE(lines[0].ends_with("[ERROR][t] e"));
  EXPECT_TRUE(lines[1].ends_with("[WARN][t] w"));
  EXPECT_TRUE(lines[2].ends_with("[INFO][t] i"));
}

TEST_F(LogFileTest, FileNeverPassesTheLimitAndKeepsWholeLines) {
  configure(file_only(Level::info), "pkg");
  const std::string message(90, 'x');
  // A line takes 129 to 132 bytes with its header and newline, so 1500 of them make about 197,000
  // bytes and the 40,000 limit is met several times.
  for (int i = 0; i < 1500; ++i) {
    info("target", message + std::to_string(i));
  }
  auto current = folder / "test.log";
  auto previous = folder / "test.log.1";
  ASSERT_TRUE(fs::exists(previous)) << "a full file is rotated";
  EXPECT_LE(fs::file_size(current), 40000u);
  EXPECT_LE(fs::file_size(previous), 40000u);
  // A file that is rotated when the next line no longer fits ends within 132 bytes of the limit,
  // so 39,000 leaves ample room.
  EXPECT_GT(fs::file_size(previous), 39000u) << "rotation should happen only near the limit";
  auto lines = lines_of(current);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(message + "1499")) << "the newest line is in the current file";
  for (const auto& line : lines_of(previous)) {
    ASSERT_TRUE(std::regex_match(line, line_format)) << line;
  }
}

TEST_F(LogFileTest, OverlongLineIsCutToTheLimit) {
  auto settings = file_only(Level::info);
  settings.max_file_size = 200;
  configure(settings, "pkg");
  // Header, text and newline would take 1033 bytes; the file must end at exactly 200, neither
  // skipping the line nor passing the limit.
  info("t", std::string(1000, 'y'));
  EXPECT_EQ(fs::file_size(folder / "test.log"), 200u);
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleave) {
  configure(file_only(Level::info), "pkg");
  std::vector<std::thread> writers;
  // The 1200 lines come to about 68,000 bytes, so the file also rotates while the threads are
  // writing.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        warn("thread" + std::to_string(t), "message number " + std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::size_t total = 0;
  for (const auto& file : {folder / "test.log", folder / "test.log.1"}) {
    if (!fs::exists(file)) continue;
    for (const auto& line : lines_of(file)) {
      ASSERT_TRUE(std::regex_match(line, line_format)) << line;
      ++total;
    }
  }
  // Without this the test would pass on empty files, as the loop above would check nothing.
  EXPECT_GT(total, 0u);
}

// The descriptors of this process open on `path`, with their FD_CLOEXEC flag.
std::vector<bool> close_on_exec_of(const fs::path& path) {
  // Holds one entry per descriptor, so comparing with a single `true` also demands that the file
  // is open exactly once.
  std::vector<bool> flags;
  for (const auto& descriptor : vx40b::test_support::open_descriptors()) {
    if (descriptor.target == path.string()) flags.push_back(descriptor.close_on_exec);
  }
  return flags;
}

// Children (the pkexec helper, the URL opener) and a restart's exec must
// not inherit the log file.
TEST_F(LogFileTest, TheFileIsClosedOnExecAlsoAfterRotation) {
  auto settings = file_only(Level::info);
  settings.max_file_size = 300;
  configure(settings, "pkg");
  info("t", "first");
  EXPECT_EQ(close_on_exec_of(folder / "test.log"), std::vector<bool>{true});
  // Each line is 65 bytes, so twenty of them pass the 300 limit more than once.
  for (int i = 0; i < 20; ++i) info("t", "filling the file up to its limit");
  ASSERT_TRUE(fs::exists(folder / "test.log.1")) << "no rotation happened";
  // Rotation opens a new test.log, and the flag belongs to the descriptor, so it has to be set
  // again.
  EXPECT_EQ(close_on_exec_of(folder / "test.log"), std::vector<bool>{true});
}

TEST_F(LogFileTest, DefaultFileNameIsThePackage) {
  Settings settings{Level::info, false, true, folder, "", 40000};
  configure(settings, "vx40b-factory");
  info("t", "hello");
  // The name comes from the second argument of configure(), with .log added.
  EXPECT_EQ(file_path(), folder / "vx40b-factory.log");
  EXPECT_TRUE(slurp(folder / "vx40b-factory.log").ends_with("[INFO][t] hello\n"));
}

TEST(LogFolder, FollowsXdgStateHomeThenTheHome) {
  struct Case {
    const char *state_home, *home, *account_home;
    fs::path folder;
  };
  const Case cases[] = {
      {"/var/state", "/home/op", "/home/acct", "/var/state/vx40b-factory/logs"},
      {"relative/dir", "/home/op", "/home/acct", "/home/op/.local/state/vx40b-factory/logs"},
      {nullptr, "/home/op", "/home/acct", "/home/op/.local/state/vx40b-factory/logs"},
      {nullptr, nullptr, "/home/acct", "/home/acct/.local/state/vx40b-factory/logs"},
      {"", "relative", "/home/acct", "/home/acct/.local/state/vx40b-factory/logs"},
      // No home at all: no folder, rather than a shared one another user
      // could have made first.
      {nullptr, nullptr, nullptr, ""},
      {"state", "home", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_folder_for("vx40b-factory", c.state_home, c.home, c.account_home), c.folder)
        << (c.state_home ? c.state_home : "-") << " " << (c.home ? c.home : "-") << " "
        << (c.account_home ? c.account_home : "-");
  }
}

TEST(LogFolder, TheEnvironmentComesFirst) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/op", 1);
  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  EXPECT_EQ(default_folder("vx40b-factory"), fs::path("/var/state/vx40b-factory/logs"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(default_folder("vx40b-factory"), fs::path("/home/op/.local/state/vx40b-factory/logs"));
  ::unsetenv("HOME");
  const fs::path without = default_folder("vx40b-factory");
  EXPECT_FALSE(without.string().starts_with(fs::temp_directory_path().string())) << without;
  old_state ? ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Whatever the umask, what the log creates is the user's alone; a log folder
// and file of the user's that others could read are made private.
TEST_F(LogFileTest, FoldersAndFileArePrivateToTheUser) {
  const mode_t umask_before = ::umask(022);
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case c : {Case{"created", false}, Case{"existing", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path state = folder / c.name / "state";
    const fs::path logs = state / "pkg" / "logs";
    if (c.exists) {
      fs::create_directories(logs);
      ::chmod(logs.c_str(), 0755);
      vx40b::test_support::write_file(logs / "test.log", "earlier\n");
      ::chmod((logs / "test.log").c_str(), 0644);
    }
    Settings settings = file_only(Level::info);
    settings.folder = logs;
    configure(settings, "pkg");
    info("t", "private");
    ASSERT_EQ(file_path(), logs / "test.log");
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "test.log"), 0600u);
    if (!c.exists) {
      EXPECT_EQ(mode_of(state), 0700u);
      EXPECT_EQ(mode_of(state / "pkg"), 0700u);
    }
    EXPECT_TRUE(slurp(logs / "test.log").ends_with("[INFO][t] private\n"));
  }
  ::umask(umask_before);
}

// A name in the log folder that is not a regular file of the user's is
// never written through: no link is followed, no FIFO waited on.
TEST_F(LogFileTest, WhatStandsInPlaceOfTheFileIsNotWrittenThrough) {
  const fs::path victim = folder / "someone-elses-file";
  vx40b::test_support::write_file(victim, "keep\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(folder / "nothing-yet", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = folder / "logs";
    fs::remove_all(logs);
    fs::create_directories(logs);
    c.place(logs / "test.log");
    Settings settings = file_only(Level::info);
    settings.folder = logs;
    configure(settings, "pkg");
    info("t", "must not land anywhere");
    EXPECT_EQ(file_path(), fs::path()) << "logging to standard output only";
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_FALSE(fs::exists(folder / "nothing-yet"));
  }
}

// A rotation renames the names themselves, also when the older one is a link.
TEST_F(LogFileTest, RotationReplacesALinkInPlaceOfTheOlderFile) {
  const fs::path victim = folder / "someone-elses-file";
  vx40b::test_support::write_file(victim, "keep\n");
  const fs::path logs = folder / "logs";
  fs::create_directories(logs);
  fs::create_symlink(victim, logs / "test.log.1");
  Settings settings = file_only(Level::info);
  settings.folder = logs;
  settings.max_file_size = 300;
  configure(settings, "pkg");
  for (int i = 0; i < 20; ++i) info("t", "filling the file up to its limit");
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(logs / "test.log.1"));
  EXPECT_EQ(mode_of(logs / "test.log"), 0600u);
}

// Run as root, the tests can be other users: a log folder that another user
// owns is not used, and without any home there is no log file at all.
TEST_F(LogFileTest, NoFolderOfAnotherUserAndNoSharedFallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  const uid_t stranger = 54321;
  if (::getpwuid(stranger)) GTEST_SKIP() << "uid " << stranger << " has an account here";

  const fs::path theirs = folder / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), stranger, stranger), 0);
  Settings settings = file_only(Level::info);
  settings.folder = theirs;
  configure(settings, "pkg");
  info("t", "not in their folder");
  EXPECT_EQ(file_path(), fs::path());
  EXPECT_FALSE(fs::exists(theirs / "test.log"));

  // A user without HOME, XDG_STATE_HOME or an account: the temporary folder
  // is the one a fallback would take.
  const fs::path shared = folder / "tmp";
  fs::create_directories(shared);
  ::chmod(folder.c_str(), 0755);  // the other user reaches it, as /tmp
  ::chmod(shared.c_str(), 01777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here may throw: the child must not go on as the test runner.
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("TMPDIR", shared.c_str(), 1);
    if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) ::_exit(3);
    try {
      Settings defaults{Level::info, false, true, {}, "", 40000};
      configure(defaults, "pkg");
      info("t", "where does this go?");
      ::_exit(file_path().empty() ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a log file was opened";
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(shared, ec)) ADD_FAILURE() << "made " << entry.path();
}

}  // namespace
}  // namespace appshell::log
