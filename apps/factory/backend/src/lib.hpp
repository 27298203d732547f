// Start-up and shut-down of the application.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "appshell/app.hpp"
#include "appshell/opener.hpp"

namespace vx40b::factory {

inline constexpr int STARTUP_FAILURE_EXIT = 101;
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Assembles the application and runs it; ends the process.
[[noreturn]] void run();

// The builder with every registration of run(), in run()'s order; tests pass
// a launcher so that nothing is opened for real.
appshell::Builder make_builder(std::shared_ptr<appshell::opener::Launcher> launcher = nullptr);

tl::expected<void, std::string> setup_hook(const appshell::AppHandle& app);
void on_window_destroyed(const appshell::Window& window, const appshell::WindowEvent& event);

// Runs `job` on a new thread named `name` with a stack of `stack_size` bytes
// and waits for it; returns the error number when the thread cannot start.
int run_on_thread(std::size_t stack_size, const char* name, const std::function<void()>& job);

}  // namespace vx40b::factory
