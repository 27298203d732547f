/*
 * Installs a signed Debian package over an older installed version of the same package. The
 * package is copied into a private staging folder, the copy's signature is verified, its name,
 * architecture and version are checked with the dpkg tools, and apt-get installs it. The order
 * matters: each step after the copy uses the staged file, so the bytes that were verified are the
 * bytes that get installed. The first failure ends the sequence with a text.
 */
#include "update_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "appshell/updater/minisign.hpp"
#include "factory_config.hpp"

namespace vx40b::factory::update_helper {
namespace fs = std::filesystem;
namespace {

using appshell::updater::last_line;
using appshell::updater::ProgramResult;
namespace minisign = appshell::updater::minisign;

constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;
constexpr const char* STAGED_NAME = "update.deb";

std::string errno_text() { return std::strerror(errno); }

// What apt-get and dpkg see: nothing of the caller's environment.
const std::vector<std::string> TOOL_ENV = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                           "LANG=C.UTF-8"};

// Owns one descriptor and closes it on every return path; a negative value means there is nothing
// to close. Copying is disabled because two owners would close the same number twice, and
// release() hands the descriptor on.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a file given by the caller: a regular file, not through a final
// symbolic link, not a device or pipe that could block or never end.
tl::expected<int, std::string> open_given(const fs::path& path, std::uint64_t max_bytes, const char* what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(std::string("cannot open the ") + what + " " + path.string() + ": " + errno_text());
  Fd guard(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read
  // later even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return tl::unexpected(std::string("cannot read the ") + what + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("the ") + what + " " + path.string() + " is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return tl::unexpected(std::string("the ") + what + " is larger than the limit of " + std::to_string(max_bytes) +
                          " bytes");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Ownership passes to the caller, which wraps the number in its own Fd.
  return guard.release();
}

tl::expected<void, std::string> prepare_staging(const Settings& s) {
  std::error_code ec;
  fs::create_directories(s.staging.parent_path(), ec);
  if (ec) return tl::unexpected("cannot create " + s.staging.parent_path().string() + ": " + ec.message());
  // An existing folder is accepted here and examined below, since mkdir says nothing about who
  // owns it or who can enter it.
  if (::mkdir(s.staging.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected("cannot create " + s.staging.string() + ": " + errno_text());
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test.
  if (::lstat(s.staging.c_str(), &st) != 0) return tl::unexpected(s.staging.string() + ": " + errno_text());
  // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, while 0750 leaves
  // 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != s.owner || (st.st_mode & 077) != 0) {
    return tl::unexpected("the staging folder " + s.staging.string() +
                          " is not a folder that only its owner can use; remove it and try again");
  }
  // Clears what an interrupted run left; an old update.deb would make the exclusive create in
  // copy_package fail.
  for (const auto& entry : fs::directory_iterator(s.staging, ec)) fs::remove_all(entry.path(), ec);
  return {};
}

tl::expected<void, std::string> copy_package(const Settings& s, const fs::path& from, const fs::path& to) {
  auto in = open_given(from, s.max_bytes, "package");
  if (!in) return tl::unexpected(in.error());
  Fd source(*in);
  // O_EXCL insists on creating a new file, so the copy never goes into an existing one.
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (target.get() < 0) return tl::unexpected("cannot copy the package to " + to.string() + ": " + errno_text());
  std::vector<char> block(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected("cannot read the package: " + errno_text());
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // It may grow while it is read.
    if (total > s.max_bytes) {
      return tl::unexpected("the package is larger than the limit of " + std::to_string(s.max_bytes) + " bytes");
    }
    // A write may take only part of the block: if 1000000 of 1048576 bytes are written, the next
    // round sends the remaining 48576 from that offset.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(target.get(), block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return tl::unexpected("cannot copy the package to " + to.string() + ": " + errno_text());
      done += w;
    }
  }
  // close can report a late write error, so its result counts. release() comes first so that the
  // destructor does not close the descriptor again; if fsync fails, release() is not reached and
  // the destructor closes it.
  if (::fsync(target.get()) != 0 || ::close(target.release()) != 0) {
    return tl::unexpected("cannot copy the package to " + to.string() + ": " + errno_text());
  }
  return {};
}

tl::expected<std::string, std::string> read_signature(const fs::path& path) {
  auto in = open_given(path, MAX_SIGNATURE_BYTES, "signature");
  if (!in) return tl::unexpected(in.error());
  Fd fd(*in);
  // The extra byte tells a full file from an oversized one: 4096 bytes leave room for a read that
  // returns 0, while a 4097th byte trips the limit. It also avoids a zero-length read, which would
  // look like the end of the file.
  std::string text(MAX_SIGNATURE_BYTES + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected("cannot read the signature: " + errno_text());
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > MAX_SIGNATURE_BYTES) return tl::unexpected(std::string("the signature file is too large"));
  }
  text.resize(size);
  return text;
}

// An error means the program could not be run at all; a non-zero exit status comes back as a
// normal result for the caller to judge.
tl::expected<ProgramResult, std::string> run(const Settings& s, std::vector<std::string> argv) {
  auto result = s.run(argv, TOOL_ENV);
  if (!result) return tl::unexpected(result.error());
  return result;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and empty text gives none. The line
// counts checked in install_update rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Deletes the path at scope end. The error code keeps the destructor from throwing, and a file
// that was never created is no error.
struct Removes {
  fs::path path;
  ~Removes() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

// Settings for the real system: owner 0 is root, and members not set here keep their defaults.
Settings installed_settings() {
  Settings s;
  s.package = build::PACKAGE_NAME;
  s.architecture = build::DEB_ARCHITECTURE;
  s.pubkey_base64 = build::UPDATE_PUBKEY;
  s.staging = fs::path("/var/cache") / build::PACKAGE_NAME / "update";
  s.owner = 0;
  return s;
}

tl::expected<std::string, std::string> install_update(const Settings& s, const fs::path& package,
                                                      const fs::path& signature) {
  // The key and signature are parsed before staging is touched, so unusable ones leave the disk
  // unchanged.
  auto key = minisign::PublicKey::from_base64_file(s.pubkey_base64);
  if (!key) return tl::unexpected("the compiled-in update key is unusable: " + key.error());
  auto signature_text = read_signature(signature);
  if (!signature_text) return tl::unexpected(signature_text.error());
  auto sig = minisign::Signature::parse(*signature_text);
  if (!sig) return tl::unexpected(sig.error());

  if (auto ready = prepare_staging(s); !ready) return tl::unexpected(ready.error());
  const fs::path staged = s.staging / STAGED_NAME;
  // Declared before the copy, so a partial copy is removed too.
  const Removes cleanup{staged};
  if (auto copied = copy_package(s, package, staged); !copied) return tl::unexpected(copied.error());

  // From here on only the copy counts: nobody but root can change it.
  if (auto verified = minisign::verify_file(*key, *sig, staged); !verified) {
    return tl::unexpected("the package was refused: " + verified.error());
  }

  // The doubled backslash passes a literal \n to dpkg-deb, which turns it into a line break,
  // giving one field per line.
  auto fields = run(s, {s.dpkg_deb.string(), "--show", "--showformat=${Package}\\n${Version}\\n${Architecture}\\n",
                        staged.string()});
  if (!fields) return tl::unexpected(fields.error());
  const auto info = lines_of(fields->out);
  if (fields->status != 0 || info.size() != 3) {
    return tl::unexpected("the package cannot be read as a Debian package: " + last_line(fields->err));
  }
  const std::string& name = info[0];
  const std::string& version = info[1];
  const std::string& arch = info[2];
  if (name != s.package) return tl::unexpected("the package is " + name + ", not " + s.package);
  // "all" marks a package that is independent of the architecture.
  if (arch != s.architecture && arch != "all") {
    return tl::unexpected("the package is built for " + arch + ", not for " + s.architecture);
  }

  auto installed = run(s, {s.dpkg_query.string(), "--show", "--showformat=${db:Status-Status}\\n${Version}\\n", s.package});
  if (!installed) return tl::unexpected(installed.error());
  const auto state = lines_of(installed->out);
  // A removed package whose configuration files remain is still known to dpkg, but its state is
  // "config-files", so it is refused here.
  if (installed->status != 0 || state.size() != 2 || state[0] != "installed") {
    return tl::unexpected(s.package + " is not installed from its package, so it is not updated here");
  }
  const std::string& current = state[1];

  // dpkg answers by exit status: 0 when the relation holds, 1 when it does not, anything else for
  // an error. It compares digit runs as numbers, so 1.10 is newer than 1.9; an equal version gives
  // 1 and is refused.
  auto newer = run(s, {s.dpkg.string(), "--compare-versions", version, "gt", current});
  if (!newer) return tl::unexpected(newer.error());
  if (newer->status == 1) return tl::unexpected("the package's version " + version + " is not newer than the installed " + current);
  if (newer->status != 0) return tl::unexpected("cannot compare the versions " + version + " and " + current);

  // The slash in the staged path makes apt-get take it as a local file instead of a package name.
  // The lock option waits up to 300 seconds for another package tool to finish.
  auto apt = run(s, {s.apt_get.string(), "install", "--yes", "--quiet", "--no-install-recommends", "-o",
                     "DPkg::Lock::Timeout=300", staged.string()});
  if (!apt) return tl::unexpected(apt.error());
  if (apt->status != 0) {
    // Only the last line of the error output is passed on; when there is none, the text ends
    // without a colon.
    const auto why = last_line(apt->err);
    return tl::unexpected("apt-get could not install the package" + (why.empty() ? std::string() : ": " + why));
  }
  return version;
}

}  // namespace vx40b::factory::update_helper
