// Plugin "updater": checks the release manifest at the configured
// endpoints, downloads a newer version's package into the user's cache
// folder, verifies its minisign signature with the compiled-in key, and
// hands it to the platform's installer. The page restarts the program
// afterwards through the process plugin.
//
// Commands (each needs its permission): check (null, or {version,
// current_version, date?, body?}), download, install, download_and_install
// (progress as "updater-progress" events: {"event":"Started","data":
// {"contentLength"?}}, {"event":"Progress","data":{"chunkLength"}},
// {"event":"Finished"}), and close (forgets the update found; allowed with
// check). They run one after another on the plugin's own thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "appshell/config.hpp"
#include "appshell/plugin.hpp"
#include "appshell/updater/program.hpp"

namespace appshell::updater {

inline constexpr std::string_view PROGRESS_EVENT = "updater-progress";

// The settings the plugin was set up with (from the context).
UpdaterSettings settings(const AppHandle& app);

// Replaces the running program with a verified package.
class Installer {
 public:
  virtual ~Installer() = default;
  // Whether this copy of the program can replace itself; the error tells the
  // operator how to update it instead. `package_file` names the package.
  virtual tl::expected<void, std::string> can_install(const std::string& package_file) const = 0;
  // Blocking; `signature` is the package's .minisig file.
  virtual tl::expected<void, std::string> install(const std::filesystem::path& package,
                                                  const std::filesystem::path& signature) = 0;
};

struct PackageInstallerSettings {
  std::string product_name;       // in messages
  std::string package;            // the system package that holds the program
  std::filesystem::path program;  // where that package installs it
  std::filesystem::path helper;   // the privileged helper that installs a package
  // Tests: a fake file-system root and running program, and a fake runner.
  std::filesystem::path root = "/";
  std::filesystem::path self;  // empty: this process's executable
  ProgramRunner run = run_program;
};

// The platform's package installer. On Linux: a Debian package, handed to
// `helper` through pkexec with the fixed arguments (package, signature);
// only a program installed from `package` at `program` can update itself.
std::shared_ptr<Installer> package_installer(PackageInstallerSettings settings);

struct Options {
  // None: install refuses, saying the program cannot update itself.
  std::shared_ptr<Installer> installer;
  // Where packages are downloaded; empty: "<user cache>/<package>/updates".
  std::filesystem::path download_dir;
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  // Extra trust anchors (PEM) for the update server, besides the system's:
  // test programs set their throwaway certificate authority here. The
  // certificate checks themselves cannot be switched off.
  std::string extra_ca_pem;
};

std::unique_ptr<Plugin> plugin(Options options = {});

}  // namespace appshell::updater
