/*
 * Decides whether a udev rule could repair access to the tester, and installs it in two stages.
 * The application side runs the helper program through pkexec; the helper, as root, writes the
 * rule file and has udev reload and apply it. Apart from the helper's own location, paths are
 * looked up under System::root, and programs are started from argument lists through a
 * ProgramRunner. Failures come back as text.
 */
#include "linux/udev_rule.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "linux/udev_rule_text.hpp"

extern char** environ;

namespace vx40b::factory::udev {
namespace fs = std::filesystem;

namespace {

// pkexec's own exit statuses.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORIZED = 127;

// The leading slash must go, because joining an absolute path discards the left side: with root
// "/tmp/t", "/run/udev" becomes "/tmp/t/run/udev".
fs::path under(const System& system, const fs::path& absolute) {
  return system.root / absolute.relative_path();
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string_view rule_text() { return UDEV_RULE_TEXT; }

bool udev_present(const System& system) {
  std::error_code ec;
  // With an error code passed in, an unreadable path counts as absent instead of throwing.
  return fs::is_directory(under(system, "/run/udev"), ec);
}

bool rule_installed(const System& system) {
  std::error_code ec;
  for (const char* dir : {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    if (fs::exists(under(system, dir) / RULE_FILE_NAME, ec)) return true;
  }
  return false;
}

std::optional<fs::path> find_program(const System& system, std::string_view name) {
  for (const auto& dir : system.bin_dirs) {
    const fs::path candidate = under(system, dir) / name;
    // The test looks under the root, but the returned path leaves the root out:
    // "/tmp/t/usr/bin/pkexec" is checked and "/usr/bin/pkexec" returned. The first match in
    // bin_dirs order wins.
    if (::access(candidate.c_str(), X_OK) == 0) return dir / name;
  }
  return std::nullopt;
}

bool can_fix_permission(const System& system) {
  return udev_present(system) && !rule_installed(system) && find_program(system, "pkexec").has_value();
}

tl::expected<int, std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not change the strings; they point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns its error number directly, and takes args[0] as a path without searching PATH.
  if (int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return tl::unexpected(argv[0] + ": " + errno_text(rc));
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(argv[0] + ": " + errno_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return tl::unexpected(argv[0] + " ended abnormally");
}

tl::expected<void, std::string> install_rule(const System& system, const fs::path& helper,
                                             const ProgramRunner& run) {
  if (!udev_present(system)) return tl::unexpected(std::string(NOT_LINUX_TEXT));
  const auto pkexec = find_program(system, "pkexec");
  if (!pkexec) {
    return tl::unexpected(std::string(
        "cannot ask for the administrator password: pkexec is not installed (package polkitd/pkexec)"));
  }
  auto status = run({pkexec->string(), helper.string()});
  if (!status) return tl::unexpected("installing the udev rule failed: " + status.error());
  // 126 and 127 come from pkexec itself. Other non-zero values, such as the helper's 3 when it is
  // not root, end up in the default text.
  switch (*status) {
    case 0:
      return {};
    case PKEXEC_DISMISSED:
      return tl::unexpected(std::string("installing the udev rule was cancelled at the password prompt"));
    case PKEXEC_NOT_AUTHORIZED:
      return tl::unexpected(std::string("installing the udev rule was not authorized"));
    default:
      return tl::unexpected("installing the udev rule failed (exit status " + std::to_string(*status) + ")");
  }
}

tl::expected<void, std::string> write_rule_and_reload(const System& system, const ProgramRunner& run) {
  const fs::path dir = under(system, "/etc/udev/rules.d");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(dir.string() + ": " + ec.message());

  const fs::path target = dir / RULE_FILE_NAME;
  // The temporary file sits in the target's folder because rename is atomic only within one file
  // system. Its name does not end in ".rules", so udev ignores it.
  const fs::path temp = dir / (std::string(".") + std::string(RULE_FILE_NAME) + ".tmp");
  // O_TRUNC reuses a leftover from an interrupted run, and O_NOFOLLOW refuses a symbolic link
  // under that name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return tl::unexpected(temp.string() + ": " + errno_text(errno));
  const std::string_view text = rule_text();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return tl::unexpected(temp.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask must not narrow the rule's mode: udev reads it as any user.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(temp.string() + ": " + errno_text(err));
  }
  // The content is synced by now, so the swap replaces an older rule in one step and never exposes
  // a half-written one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(target.string() + ": " + errno_text(err));
  }

  const auto udevadm = find_program(system, "udevadm");
  // The rule file is in place from here on; a later failure leaves it there and concerns only its
  // activation.
  if (!udevadm) return tl::unexpected(std::string("udevadm not found: the rule applies after a replug"));
  // The reload comes first, so that the triggered add events are handled with the new rule.
  const std::vector<std::vector<std::string>> steps = {
      {udevadm->string(), "control", "--reload-rules"},
      {udevadm->string(), "trigger", "--action=add", "--subsystem-match=tty", "--subsystem-match=hidraw",
       "--subsystem-match=usb"},
  };
  for (const auto& step : steps) {
    auto status = run(step);
    if (!status) return tl::unexpected(status.error());
    if (*status != 0) {
      return tl::unexpected(step[0] + " " + step[1] + " failed (exit status " + std::to_string(*status) + ")");
    }
  }
  return {};
}

std::optional<fs::path> find_helper() {
  std::error_code ec;
  const fs::path installed = fs::path(VX40B_LIBEXEC_DIR) / "vx40b-udev-helper";
  if (::access(installed.c_str(), X_OK) == 0) return installed;
  // This link names the running executable whatever the working directory is.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path sibling = self.parent_path() / "vx40b-udev-helper";
    if (::access(sibling.c_str(), X_OK) == 0) return sibling;
  }
  return std::nullopt;
}

}  // namespace vx40b::factory::udev
