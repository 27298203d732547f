// The seam between the platform-free core and a windowing backend. A port to
// another platform implements this interface and make_platform().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "appshell/config.hpp"
#include "appshell/plugin.hpp"

namespace appshell::detail {

class Core;

class Platform {
 public:
  virtual ~Platform() = default;

  // Opens the display; fails when there is none.
  virtual tl::expected<void, std::string> init() = 0;
  // Creates the windows of the core's context (main thread).
  virtual tl::expected<void, std::string> start(Core& core) = 0;
  // Runs the message loop; returns the exit code.
  virtual int run_loop() = 0;

  // Any thread: run `task` on the main thread; tasks run in posting order.
  virtual void post(std::function<void()> task) = 0;

  // Main thread.
  virtual void deliver_events(const std::string& script) = 0;
  virtual void close_window(const std::string& label) = 0;
  virtual bool set_window_title(const std::string& label, const std::string& title) = 0;
  virtual std::optional<std::string> window_title(const std::string& label) = 0;
  virtual std::optional<std::pair<int, int>> window_inner_size(const std::string& label) = 0;
  virtual bool toggle_maximize(const std::string& label) = 0;
  // Destroys every window, then ends the loop with `code`.
  virtual void quit(int code) = 0;

  virtual Services services() = 0;

  // Replaces the process with a new start of the same program and
  // arguments; returns only on failure, with the reason.
  virtual std::string exec_again() = 0;
};

// Each backend defines Builder::build and make_context on these.
std::unique_ptr<Platform> make_platform();
std::string_view bridge_transport();
tl::expected<Context, std::string> make_context_for(Config config, AssetTable assets, std::string_view transport);

}  // namespace appshell::detail
