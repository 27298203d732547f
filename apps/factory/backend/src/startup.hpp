// Start-up and shut-down of the application.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/app.hpp"
#include "appshell/opener.hpp"

namespace vx40b::factory {

inline constexpr int STARTUP_FAILURE_EXIT = 101;
// A command line the program does not take, as the GNU tools answer it.
inline constexpr int USAGE_EXIT = 2;

// What the command line asks for. The program takes options only: --help,
// --version, and --automation in builds a driver can run.
struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  std::string problem;  // refuse: what was wrong, for standard error
};
CommandLine parse_command_line(const std::vector<std::string>& args, bool automation_available);
std::string usage_text(bool automation_available);
std::string version_text();

// Answers --help and --version, or assembles the application and runs it;
// ends the process either way.
[[noreturn]] void run(int argc, char** argv);

// The builder with every registration of run(), in run()'s order; tests pass
// a launcher so that nothing is opened for real.
appshell::Builder make_builder(std::shared_ptr<appshell::opener::Launcher> launcher = nullptr);

tl::expected<void, std::string> setup_hook(const appshell::AppHandle& app);
// Closes the tester connection when the window that owns it, "main", is
// destroyed; every other window event leaves it alone.
void on_window_destroyed(const appshell::Window& window, const appshell::WindowEvent& event);

// Ends the process with `code` once the last window has gone, without
// waiting for tasks that still run (a firmware update, a blocked read):
// what they hold ends with the process.
[[noreturn]] void end_process(int code);

}  // namespace vx40b::factory
