// The seam between the platform-free core and a windowing backend. A port to
// another platform implements this interface and its two entry points
// (Builder::build, make_context) in a folder of its own.
#pragma once

#include <chrono>
#include <cstdint>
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
using ViewId = std::uint64_t;

class Platform {
 public:
  virtual ~Platform() = default;

  // Opens the display; fails when there is none.
  virtual tl::expected<void, std::string> init() = 0;
  // Creates the windows of the core's context (main thread). The backend
  // tells the core about every web view it opens or closes and every new
  // document in one (Core::view_opened, view_closed, document_started).
  virtual tl::expected<void, std::string> start(Core& core) = 0;
  // Runs the message loop; returns the exit code.
  virtual int run_loop() = 0;

  // Any thread: run `task` on the main thread; tasks run in posting order.
  virtual void post(std::function<void()> task) = 0;
  // Main thread: run `task` on the main thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // Main thread. Hands `batch` (the JSON text of an array of ["name",payload])
  // to the page's event registry in the top-level document of `view` and
  // calls `done` on the main thread once the page has run it, or cannot run
  // it (navigated away, view gone).
  virtual void deliver_events(ViewId view, const std::string& batch, std::function<void()> done) = 0;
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

// What backends build their two entry points on. `transport` is the script
// expression of the bridge's post function (see bridge_script).
tl::expected<Context, std::string> make_context_for(Config config, AssetTable assets, std::string_view transport);

}  // namespace appshell::detail
