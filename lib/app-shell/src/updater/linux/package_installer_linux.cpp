// Debian packages: the program updates itself only when it runs from the
// package's own installed copy; the package goes to a privileged helper
// that pkexec starts after the administrator's password prompt.
#include <unistd.h>

#include <system_error>

#include "appshell/updater.hpp"

namespace appshell::updater {
namespace fs = std::filesystem;
namespace {

// pkexec's own exit statuses.
constexpr int PKEXEC_DISMISSED = 126;
constexpr int PKEXEC_NOT_AUTHORIZED = 127;

// Drops the leading slash first, because joining an absolute path with / would throw root away:
// "/usr/bin/pkexec" under "/tmp/r" becomes "/tmp/r/usr/bin/pkexec".
fs::path under(const fs::path& root, const fs::path& absolute) { return root / absolute.relative_path(); }

// The root setting shifts the access checks but not the commands: run receives the paths without
// it.
class DebInstaller : public Installer {
 public:
  explicit DebInstaller(PackageInstallerSettings settings) : s_(std::move(settings)) {}

  tl::expected<void, std::string> can_install(const std::string& package_file) const override {
    std::error_code ec;
    // A configured self wins over the /proc link; ec can be set only by reading that link.
    fs::path self = s_.self.empty() ? fs::read_symlink("/proc/self/exe", ec) : s_.self;
    if (ec) self = "this program";
    // The path is compared first, so dpkg-query runs only for a copy in the expected place.
    if (self != s_.program || !listed_by_package()) {
      return tl::unexpected(s_.product_name + " runs from " + self.string() +
                            ", not from its installed package, so it cannot update itself. Build the new version "
                            "from its sources, or install its package by hand: sudo apt-get install ./" +
                            package_file);
    }
    if (!pkexec()) {
      return tl::unexpected(std::string(
          "cannot ask for the administrator password: pkexec is not installed (Debian package pkexec)"));
    }
    // install does not repeat this test; it looks for pkexec again but takes the helper as
    // present.
    if (::access(under(s_.root, s_.helper).c_str(), X_OK) != 0) {
      return tl::unexpected("the update helper " + s_.helper.string() + " is missing; reinstall " + s_.package);
    }
    return {};
  }

  tl::expected<void, std::string> install(const fs::path& package, const fs::path& signature) override {
    const auto tool = pkexec();
    if (!tool) {
      return tl::unexpected(std::string(
          "cannot ask for the administrator password: pkexec is not installed (Debian package pkexec)"));
    }
    // The paths travel as separate list items, not as one command line, so spaces in them need no
    // quoting here.
    auto result = s_.run({tool->string(), s_.helper.string(), package.string(), signature.string()}, std::nullopt);
    if (!result) return tl::unexpected("the update could not be installed: " + result.error());
    switch (result->status) {
      case 0:
        return {};
      case PKEXEC_DISMISSED:
        return tl::unexpected(std::string("the update was cancelled at the password prompt"));
      case PKEXEC_NOT_AUTHORIZED:
        return tl::unexpected(std::string("installing the update was not authorized"));
      default: {
        // The last line of the helper's error output is taken as the reason; blank output falls
        // back to the number, as in "the helper ended with status 2".
        const auto why = last_line(result->err);
        return tl::unexpected("the update could not be installed: " +
                              (why.empty() ? "the helper ended with status " + std::to_string(result->status) : why));
      }
    }
  }

 private:
  // The package manager's own word on who owns the program file.
  bool listed_by_package() const {
    const fs::path tool = "/usr/bin/dpkg-query";
    // Without dpkg-query the program counts as not installed from a package, so can_install
    // refuses.
    if (::access(under(s_.root, tool).c_str(), X_OK) != 0) return false;
    auto owner = s_.run({tool.string(), "--search", s_.program.string()}, std::nullopt);
    // The whole output must match: for package demo and program /opt/demo it is "demo: /opt/demo"
    // plus a line end. A second owner or other extra text makes this false.
    return owner && owner->status == 0 && owner->out == s_.package + ": " + s_.program.string() + "\n";
  }

  std::optional<fs::path> pkexec() const {
    // /usr/bin is tried first; the returned path lacks root because it goes into the command.
    for (const char* dir : {"/usr/bin", "/bin"}) {
      const fs::path candidate = fs::path(dir) / "pkexec";
      if (::access(under(s_.root, candidate).c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  PackageInstallerSettings s_;
};

}  // namespace

std::shared_ptr<Installer> package_installer(PackageInstallerSettings settings) {
  return std::make_shared<DebInstaller>(std::move(settings));
}

}  // namespace appshell::updater
