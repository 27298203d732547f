// The udev rule that gives the workstation's user access to the tester, and
// installing it through the administrator's password prompt (pkexec).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vx40b::factory::udev {

inline constexpr std::string_view RULE_FILE_NAME = "70-vx40b.rules";
inline constexpr std::string_view NOT_LINUX_TEXT = "installing a udev rule only makes sense on Linux";

// The rule file's text (docs/udev/70-vx40b.rules, compiled in).
std::string_view rule_text();

// Where the system is looked at; tests point `root` at a fake tree.
struct System {
  std::filesystem::path root = "/";
  // PATH-like list of directories searched for pkexec and udevadm.
  std::vector<std::filesystem::path> bin_dirs = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
};

// udev runs on this system (its run-time directory exists).
bool udev_present(const System& system);
// The rule is installed already, by us or by the system's packages.
bool rule_installed(const System& system);
std::optional<std::filesystem::path> find_program(const System& system, std::string_view name);

// Whether installing the rule could repair a refused open: udev runs, the
// rule is not there yet and pkexec can ask for the administrator.
bool can_fix_permission(const System& system);

// Runs a program with an argument list (no shell); returns its exit status.
using ProgramRunner = std::function<tl::expected<int, std::string>(const std::vector<std::string>& argv)>;
tl::expected<int, std::string> run_program(const std::vector<std::string>& argv);

// Installs the rule: pkexec runs the helper program, which takes no
// arguments. Fails with a clear text when udev is absent, when the
// administrator cancels or refuses, or when the helper fails.
tl::expected<void, std::string> install_rule(const System& system, const std::filesystem::path& helper,
                                             const ProgramRunner& run = run_program);

// The helper's own work, as root: writes the rule under `system.root`
// (atomically, mode 0644), then reloads udev and re-triggers the tester's
// devices so that the rule applies without replugging.
tl::expected<void, std::string> write_rule_and_reload(const System& system,
                                                      const ProgramRunner& run = run_program);

// The helper program next to this executable (a build tree) or in the
// installed libexec folder.
std::optional<std::filesystem::path> find_helper();

}  // namespace vx40b::factory::udev
