#include "file_commands.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace vx40b::factory {

namespace {

using Result = tl::expected<void, std::string>;

constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";
constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";
// As many links as the kernel itself follows before ELOOP.
constexpr int MAX_SYMLINKS = 40;
constexpr int TEMP_NAME_ATTEMPTS = 100;

tl::unexpected<std::string> os_error(int code) { return tl::unexpected(detail::os_error_text(code)); }

// "256 MiB", "16 bytes"
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  if (bytes >= MIB && bytes % MIB == 0) {
    return std::to_string(bytes / MIB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}
tl::unexpected<std::string> last_os_error() { return os_error(errno); }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Owns a descriptor; close() reports the error that a plain destructor
// would have to swallow.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int fd() const { return fd_; }
  Result close() {
    // Linux frees the descriptor even when close fails: never retry it.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) {
      return last_os_error();
    }
    return {};
  }

 private:
  int fd_;
};

const detail::WriteCall& system_write() {
  static const detail::WriteCall call = [](int fd, const char* data, std::size_t size) {
    return static_cast<std::ptrdiff_t>(::write(fd, data, size));
  };
  return call;
}

Result write_and_close(File& file, std::string_view contents) {
  if (auto written = detail::write_all(file.fd(), contents, system_write()); !written) {
    return written;
  }
  return file.close();
}

// What a path names when it is not a regular file, for the refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

tl::unexpected<std::string> not_regular(mode_t mode) {
  return tl::unexpected("not a regular file (" + std::string(kind_of(mode)) + ")");
}

tl::unexpected<std::string> too_large(std::uint64_t limit) {
  return tl::unexpected("the file is larger than " + size_text(limit) + ", the most that is read");
}

// Opening a FIFO for reading waits for a writer: the open must not block.
// Clears O_NONBLOCK again once the descriptor is known to be a regular file.
Result make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return last_os_error();
  }
  return {};
}

// Writes into the file itself (opened as `flags`); used where a rename
// cannot replace it. The open does not wait (a FIFO without a reader fails
// at once), and a FIFO or socket is refused: its reader could hold the
// write for ever. Devices are written as the system writes them.
Result write_in_place(const std::string& path, int flags, std::string_view contents) {
  File file(open_retrying(path.c_str(), flags | O_NONBLOCK, 0666));
  if (file.fd() < 0) {
    const int error = errno;
    struct stat info {};
    if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
      return not_regular(info.st_mode);  // a FIFO nobody reads
    }
    return os_error(error);
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    return last_os_error();
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    return not_regular(info.st_mode);
  }
  if (auto blocking = make_blocking(file.fd()); !blocking) {
    return blocking;
  }
  return write_and_close(file, contents);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the symbolic links at the end of `path`, so that a save replaces
// the file a link points to and keeps the link. A dangling link gives the
// path the file will be created at.
tl::expected<std::string, std::string> resolve_final_links(std::string path) {
  for (int depth = 0; depth <= MAX_SYMLINKS; ++depth) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;  // not a link; a missing file or another error shows when it is opened
    }
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        return last_os_error();
      }
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed meanwhile
    }
    if (target.empty() || target.front() == '/' || path.find('/') == std::string::npos) {
      path = target;
    } else {
      path = parent_of(path) + "/" + target;
    }
  }
  return os_error(ELOOP);
}

std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string suffix(6, '\0');
  for (char& c : suffix) {
    c = alphabet[pick(generator)];
  }
  return suffix;
}

// Creates ".{name}.XXXXXX" beside the target. Mode 0666 lets the kernel
// apply the umask and default ACLs exactly as for a plain new file.
int create_temp_beside(const std::string& target, std::string& temp_path) {
  const std::string stem = parent_of(target) + "/." + name_of(target) + ".";
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    temp_path = stem + random_suffix();
    const int fd = open_retrying(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

void sync_directory(const std::string& dir) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);  // best effort: the rename itself has already happened
    ::close(fd);
  }
}

// Removes the temporary file of a save unless it was renamed into place.
struct TempFileGuard {
  const std::string& path;
  bool keep = false;
  ~TempFileGuard() {
    if (!keep) {
      ::unlink(path.c_str());
    }
  }
};

bool replace_cannot_work(int error) {
  // The folder refuses new entries (or the longer name) although the file
  // itself may still be writable: write it in place instead.
  return error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

}  // namespace

namespace detail {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

tl::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_size) {
  File file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (file.fd() < 0) {
    return last_os_error();
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    return last_os_error();
  }
  if (!S_ISREG(info.st_mode)) {
    return not_regular(info.st_mode);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_size) {
    return too_large(max_size);
  }
  if (auto blocking = make_blocking(file.fd()); !blocking) {
    return tl::unexpected(std::move(blocking.error()));
  }
  // One byte more than the file holds, so that the read that sees the end
  // needs no growth; a file that grows meanwhile is read up to the limit.
  std::string data(static_cast<std::size_t>(std::max<std::uint64_t>(size + 1, 8192)), '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == data.size()) {
      if (length > max_size) {
        return too_large(max_size);
      }
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data.size() * 2, max_size + 1)));
    }
    const ssize_t n = ::read(file.fd(), data.data() + length, data.size() - length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    if (n == 0) {
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  if (length > max_size) {
    return too_large(max_size);
  }
  data.resize(length);
  return data;
}

tl::expected<void, std::string> write_all(int fd, std::string_view bytes, const WriteCall& write_call) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = write_call(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    if (n == 0) {
      return tl::unexpected(std::string(WRITE_ZERO));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace detail

appshell::Json to_json(const Base64File& file) {
  appshell::Json json = appshell::Json::object();
  json["data_url"] = file.data_url;
  json["mime"] = file.mime;
  json["size"] = file.size;
  return json;
}

tl::expected<void, std::string> save_text_file(const std::string& path, std::string_view contents) {
  auto resolved = resolve_final_links(path);
  if (!resolved) {
    return tl::unexpected(std::move(resolved.error()));
  }
  const std::string& target = *resolved;

  struct stat old {};
  bool exists = false;
  if (::stat(target.c_str(), &old) == 0) {
    exists = true;
    if (!S_ISREG(old.st_mode)) {
      // A device is written into, a pipe refused; a folder fails as it should.
      return write_in_place(target, O_WRONLY | O_CREAT | O_TRUNC, contents);
    }
  } else if (errno != ENOENT) {
    return last_os_error();
  }
  if (name_of(target).empty()) {
    return write_in_place(target, O_WRONLY | O_CREAT | O_TRUNC, contents);
  }

  if (exists) {
    // A rename needs only the folder's permission: make sure the file itself
    // may be written, as a save in place would. Opening without O_TRUNC
    // leaves it untouched.
    File probe(open_retrying(target.c_str(), O_WRONLY));
    if (probe.fd() < 0) {
      return last_os_error();
    }
  }

  std::string temp_path;
  File temp(create_temp_beside(target, temp_path));
  if (temp.fd() < 0) {
    const int error = errno;
    if (replace_cannot_work(error)) {
      return write_in_place(target, O_WRONLY | O_CREAT | O_TRUNC, contents);
    }
    return os_error(error);
  }

  TempFileGuard guard{temp_path};
  if (exists) {
    // Keep who owns the file and its permission bits. Changing the owner
    // needs privileges and is best effort; it comes first because it
    // clears the set-id bits that fchmod then restores.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(temp.fd(), old.st_uid, old.st_gid);
    }
    if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) {
      return last_os_error();
    }
  }
  if (auto written = detail::write_all(temp.fd(), contents, system_write()); !written) {
    return written;
  }
  if (::fsync(temp.fd()) != 0) {
    return last_os_error();
  }
  if (auto closed = temp.close(); !closed) {
    return closed;
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return last_os_error();
  }
  guard.keep = true;
  sync_directory(parent_of(target));
  return {};
}

tl::expected<void, std::string> append_text_file(const std::string& path, std::string_view contents) {
  return write_in_place(path, O_WRONLY | O_APPEND | O_CREAT, contents);
}

tl::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto bytes = detail::read_regular_file(path, MAX_READ_SIZE);
  if (!bytes) {
    return bytes;
  }
  if (!is_valid_utf8(*bytes)) {
    return tl::unexpected(std::string(INVALID_UTF8));
  }
  return bytes;
}

tl::expected<Base64File, std::string> read_file_base64(const std::string& path) {
  auto bytes = detail::read_regular_file(path, MAX_READ_SIZE);
  if (!bytes) {
    return tl::unexpected(std::move(bytes.error()));
  }
  Base64File file;
  file.mime = mime_for_path(path);
  file.size = bytes->size();
  const std::string text = base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  bytes->clear();
  bytes->shrink_to_fit();  // the picture can be large: hold one copy less
  file.data_url.reserve(5 + file.mime.size() + 8 + text.size());
  file.data_url.append("data:").append(file.mime).append(";base64,").append(text);
  return file;
}

std::string mime_for_path(std::string_view path) {
  // The last component that names something; "." and empty components
  // (doubled or trailing separators) are skipped as the platform does.
  std::string_view name;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    const bool drive = first && part.size() == 2 && part[1] == ':' &&
                       ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (drive) {
      name = {};  // "C:" alone is a drive, not a file
    } else if (!part.empty() && part != ".") {
      name = part;
    }
    first = false;
    start = end + 1;
  }
  if (name.empty() || name == "..") {
    return std::string(OCTET_STREAM);
  }
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::string(OCTET_STREAM);
  }
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
  }};
  for (const auto& [key, mime] : table) {
    if (extension == key) {
      return std::string(mime);
    }
  }
  return std::string(OCTET_STREAM);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;  // the codec works without it; initialising keeps libsodium's contract
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts the terminating NUL.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  static constexpr std::uint8_t nothing = 0;
  sodium_bin2base64(text.data(), text.size(), bytes.empty() ? &nothing : bytes.data(), bytes.size(), variant);
  text.pop_back();
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte excludes overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      return false;  // a continuation byte, C0/C1, or F5..FF
    }
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace vx40b::factory
