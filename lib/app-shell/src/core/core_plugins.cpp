/*
 * Builds the three built-in plugins, through which a page reads app details, controls its window
 * and exchanges events. Each plugin pairs a command name with the permission it needs and a
 * function that does the work, then answers through call.resolver. Window commands go to the
 * platform and event commands to the core, while app commands only read the configuration. A
 * permission is spelled out in the command, in permissions() and, where granted by default, in a
 * set, so a renamed one must change in each place.
 */
#include "core/core_plugins.hpp"

#include "appshell/config.hpp"
#include "core/core.hpp"

namespace appshell::detail {
namespace {

// Commands of the core modules reach the platform through the core.
Platform& platform_of(const AppHandle& app) { return AppHandleAccess::core(app).platform(); }

class AppModule : public Plugin {
 public:
  std::string name() const override { return "app"; }
  std::vector<Command> commands() override {
    return {
        {"version", "core:app:allow-version",
         [](CommandCall& call) { call.resolver.resolve(call.app.context().config.version); }},
        {"name", "core:app:allow-name",
         [](CommandCall& call) { call.resolver.resolve(call.app.context().config.product_name); }},
    };
  }
  std::vector<std::string> permissions() const override {
    return {"core:app:allow-version", "core:app:allow-name"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    return {{"core:app:default", {"core:app:allow-version", "core:app:allow-name"}}};
  }
};

class WindowModule : public Plugin {
 public:
  std::string name() const override { return "window"; }
  std::vector<Command> commands() override {
    return {
        {"close", "core:window:allow-close",
         [](CommandCall& call) {
           // The target is call.window and never an argument, so a page cannot name another window
           // to close. The same holds for the other commands of this module.
           platform_of(call.app).close_window(call.window);
           call.resolver.resolve(nullptr);
         }},
        {"set_title", "core:window:allow-set-title",
         [](CommandCall& call) {
           auto title = argument<std::string>(call.args, call.command, "title");
           platform_of(call.app).set_window_title(call.window, title);
           call.resolver.resolve(nullptr);
         }},
        {"title", "core:window:allow-title",
         [](CommandCall& call) {
           auto title = platform_of(call.app).window_title(call.window);
           // A missing title is answered with null and not with a rejection, unlike inner_size,
           // which has no value to give for a missing window.
           call.resolver.resolve(title ? Json(*title) : Json(nullptr));
         }},
        {"inner_size", "core:window:allow-inner-size",
         [](CommandCall& call) {
           auto size = platform_of(call.app).window_inner_size(call.window);
           if (!size) {
             call.resolver.reject("window " + call.window + " not found");
             return;
           }
           call.resolver.resolve(Json{{"width", size->first}, {"height", size->second}});
         }},
        {"toggle_maximize", "core:window:allow-toggle-maximize",
         [](CommandCall& call) {
           platform_of(call.app).toggle_maximize(call.window);
           call.resolver.resolve(nullptr);
         }},
    };
  }
  std::vector<std::string> permissions() const override {
    // All five permissions are listed here, also the two that the default set leaves out, so that
    // they can be granted by name.
    return {"core:window:allow-close", "core:window:allow-set-title", "core:window:allow-title",
            "core:window:allow-inner-size", "core:window:allow-toggle-maximize"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    // Queries and the maximise toggle only: closing and retitling are
    // granted one by one.
    return {{"core:window:default",
             {"core:window:allow-title", "core:window:allow-inner-size", "core:window:allow-toggle-maximize"}}};
  }
};

class EventModule : public Plugin {
 public:
  std::string name() const override { return "event"; }
  std::vector<Command> commands() override {
    return {
        {"emit", "core:event:allow-emit",
         [](CommandCall& call) {
           auto event = argument<std::string>(call.args, call.command, "event");
           // The payload is optional: {"event":"saved"} emits null. The test comes first because
           // indexing a missing key would add it to the arguments.
           Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
           call.app.emit(event, payload);
           call.resolver.resolve(nullptr);
         }},
        // The page's registry says which names it listens to; the core
        // sends a view nothing else.
        {"listen", "core:event:allow-listen",
         [](CommandCall& call) {
           // Listeners belong to the view, not to the window label. The reply follows the
           // registration, so a page that awaits it knows its name has been handed to the core.
           AppHandleAccess::core(call.app).listen(call.view, argument<std::string>(call.args, call.command, "event"));
           call.resolver.resolve(nullptr);
         }},
        {"unlisten", "core:event:allow-unlisten",
         [](CommandCall& call) {
           AppHandleAccess::core(call.app).unlisten(call.view,
                                                    argument<std::string>(call.args, call.command, "event"));
           call.resolver.resolve(nullptr);
         }},
    };
  }
  std::vector<std::string> permissions() const override {
    return {"core:event:allow-emit", "core:event:allow-listen", "core:event:allow-unlisten"};
  }
  std::vector<PermissionSet> permission_sets() const override {
    // The second set names other sets, two of them from the other modules. Expanded, it grants 2
    // app, 3 window and 3 event permissions, which is 8 of the 10; closing and retitling stay out.
    return {{"core:event:default", {"core:event:allow-listen", "core:event:allow-unlisten", "core:event:allow-emit"}},
            {"core:default", {"core:app:default", "core:window:default", "core:event:default"}}};
  }
};

}  // namespace

// The caller owns the plugins. They belong together: without the app or window module,
// core:default would name a set that nobody defines.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> list;
  list.push_back(std::make_unique<AppModule>());
  list.push_back(std::make_unique<WindowModule>());
  list.push_back(std::make_unique<EventModule>());
  return list;
}

}  // namespace appshell::detail
