// Building and running an application on the shell. The application registers
// plugins, managed state, a set-up hook, an invoke handler and window
// listeners; the shell owns the window, the web view and the message loop.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/app_handle.hpp"
#include "appshell/config.hpp"
#include "appshell/invoke.hpp"
#include "appshell/plugin.hpp"

namespace appshell {

// Sent to the page of a window whose WindowConfig::page_confirms_close is set
// when its frame asks to close it; the payload is null.
inline constexpr const char* CLOSE_REQUESTED_EVENT = "close-requested";

struct WindowEvent {
  enum class Kind { destroyed, close_requested, resized, moved, focused };
  Kind kind;
  int x = 0;  // moved
  int y = 0;
  int width = 0;  // resized
  int height = 0;
  bool focused = false;  // focused
};

class Window {
 public:
  Window(std::string label, AppHandle app) : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }

 private:
  std::string label_;
  AppHandle app_;
};

using WindowListener = std::function<void(const Window&, const WindowEvent&)>;
using SetupHook = std::function<tl::expected<void, std::string>(const AppHandle&)>;

// An event as the page receives it.
struct PageEvent {
  std::string name;
  Json payload;
};
// Words the report a page gets where `lost` events meant for it were lost
// because it fell behind for longer than its queue holds (the loss is logged
// either way). Called on the main thread; nothing is sent when it gives
// none or the page does not listen to its name. It must not emit.
using EventLossReport = std::function<std::optional<PageEvent>(std::uint64_t lost)>;

class App;

namespace detail {
class Platform;
}

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);

  // One value per type; a second value of the same type fails the build.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowListener listener);
  Builder& on_events_lost(EventLossReport report);

  // Initialises the platform, sets up the plugins, creates the windows of
  // the context and calls the set-up hook. Defined by the platform backend.
  tl::expected<App, std::string> build(Context context);

  // The same on a given platform.
  tl::expected<App, std::string> build_with(Context context, std::unique_ptr<detail::Platform> platform);

  struct Parts;

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Parts> parts_;
};

// True in builds that a driver can run with --automation (test and
// development builds); defined by the platform backend.
bool automation_available();

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // Runs the message loop on this thread until the application exits;
  // returns the exit code. A requested restart re-executes the program
  // instead of returning.
  int run();
  AppHandle handle() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace appshell
