// The platform-free heart of the shell: managed state, the command table with
// its permission check, the message bridge and the event queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "appshell/app.hpp"
#include "appshell/config.hpp"
#include "core/event_hub.hpp"
#include "core/platform.hpp"

namespace appshell::detail {

class AppHandleAccess {
 public:
  static Core& core(const AppHandle& app) { return *app.core_; }
};

struct Reply {
  std::string command;
  std::function<void(std::string)> send;  // thread-safe; delivers the reply text
  std::atomic<bool> done{false};

  bool answer(bool ok, Json value);
  ~Reply();
};

// The text the page's promise receives.
std::string reply_text(bool ok, const Json& value);

// The bridge script for `transport`, a script expression giving the function
// that posts one text and returns a promise of the reply text.
std::string bridge_script(std::string_view transport, std::string_view global, std::string_view key,
                          std::string_view version);
// The body of the function that hands one batch to the page's event
// registry: it takes the batch's JSON text (an array of ["name",payload]) as
// its argument `batch`. The body is the same for every batch, so the engine
// compiles it once; a script with the batch written into it would be a new
// source each time, and the web process keeps about a kilobyte for each.
std::string delivery_function(std::string_view global);

// The result of a decision on whether a window may go to a URL.
enum class Navigation { allow, external, block };
// Pages stay on the trusted origins; a person's click on an http, https,
// mailto or tel link goes to the URL opener.
Navigation classify_navigation(const Context& context, std::string_view uri, bool new_window, bool user_gesture);

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Answers a request for `uri` on the page scheme.
AssetResponse serve_asset(const Context& context, std::string_view uri);

struct Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::string> errors;
  SetupHook setup;
  InvokeHandler invoke;
  std::vector<WindowListener> listeners;
  EventLossReport lost_events;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, Parts parts, std::unique_ptr<Platform> platform);
  ~Core();

  // Sets up plugins and checks the capabilities; main thread.
  tl::expected<void, std::string> prepare();

  const Context& context() const { return context_; }
  // The services after the plugins' set-up (an injected launcher included).
  const Services& services() const { return services_; }
  Platform& platform() { return *platform_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }
  std::shared_ptr<void> state(std::type_index type) const;

  // The platform's web views, main thread. A new document in a view starts
  // without listeners.
  void view_opened(ViewId view, const std::string& label);
  void view_closed(ViewId view);
  void document_started(ViewId view);
  std::optional<std::string> label_of(ViewId view) const;

  // A message from web view `view` showing `page_uri` as its top-level
  // document; `send` gets the reply text on the main thread. Main thread.
  void on_message(ViewId view, std::string_view page_uri, std::string_view text,
                  std::function<void(std::string)> send);

  void emit(const std::string& event, const Json& payload);  // any thread
  bool listening(const std::string& event) const;            // any thread
  void listen(ViewId view, const std::string& event);
  void unlisten(ViewId view, const std::string& event);
  EventHub& events() { return events_; }

  void window_event(const std::string& label, const WindowEvent& event);  // main thread

  // Main thread. The frame of `view`'s window asks to close it: true when it
  // may close now. Otherwise its page was sent CLOSE_REQUESTED_EVENT, and the
  // window closes when the page closes it, or when the page does not hold
  // the request within the window's close_hold_timeout.
  bool close_requested(ViewId view);
  // The page of `view` keeps the window open while it decides.
  void hold_close(ViewId view);
  // Closes the windows labelled `label` at once: their pages said yes.
  void close_window(const std::string& label);
  // Queues an event for the page of `view` alone, when it listens to it.
  void emit_to(ViewId view, const std::string& event, const Json& payload);
  void request_exit(int code, bool restart);  // any thread
  bool restart_requested() const { return restart_.load(); }

  // Which capabilities let window `label` use `permission`; empty when none.
  // The scope entries of the matching grants are appended to `scope`.
  bool allowed(const std::string& label, const std::string& permission,
               std::vector<std::string>& scope) const;
  // Names of the capabilities that apply to window `label`.
  std::string capability_names(const std::string& label) const;

  // For tests of the bridge.
  const std::map<std::string, Command>& commands() const { return commands_; }

 private:
  void run_shell_command(const Command& command, ViewId view, const std::string& label, const Json& args,
                         Resolver resolver, const std::string& full_name);
  // Hands every idle view its next batch; main thread.
  void pump();
  void schedule_pump();  // any thread
  void deliver(Batch batch);
  void run_app_command(const std::string& label, const std::string& name, Json args,
                       Resolver resolver);
  // Expands permission sets; false when an identifier is unknown.
  bool expand(const std::string& id, std::set<std::string>& out, int depth) const;

  Context context_;
  Parts parts_;
  std::unique_ptr<Platform> platform_;
  std::map<std::string, Command> commands_;  // "plugin:log|log"
  std::set<std::string> permissions_;
  std::map<std::string, std::vector<std::string>> sets_;
  Services services_;
  EventHub events_;
  std::map<ViewId, std::string> views_;  // main thread
  // Close requests of the windows' frames, by view; main thread.
  struct CloseRequest {
    bool confirmed = false;  // the next close passes
    bool held = false;       // the page holds the open request
    std::uint64_t serial = 0;  // of the open request; 0: none
  };
  std::map<ViewId, CloseRequest> closes_;
  std::uint64_t next_close_serial_ = 1;
  std::atomic<bool> restart_{false};
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace appshell::detail
