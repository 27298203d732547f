// A plugin: a named group of commands, each with the permission that allows
// it. Commands are called as "plugin:<plugin>|<command>"; whether the calling
// window may call them is decided by the core, never by the plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appshell/app_handle.hpp"
#include "appshell/invoke.hpp"
#include "appshell/json.hpp"

namespace appshell {

namespace dialog {
class Service;
}
namespace opener {
class Launcher;
}

// What the platform offers plugins; filled in by the backend.
struct Services {
  std::shared_ptr<dialog::Service> dialogs;
  std::shared_ptr<opener::Launcher> launcher;
};

struct CommandCall {
  const Json& args;  // always an object
  Resolver resolver;
  AppHandle app;
  std::string window;  // label of the calling window
  std::uint64_t view = 0;  // the calling web view
  std::string command;  // full name, for messages
  // The scope entries of the grants that allowed this call.
  std::vector<std::string> scope;
};

struct Command {
  std::string name;        // "log"
  std::string permission;  // "log:allow-log"
  std::function<void(CommandCall&)> run;  // main thread; may throw
};

// A named set of permissions, e.g. "log:default".
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::vector<Command> commands() = 0;
  // Every permission identifier this plugin defines, sets included.
  virtual std::vector<std::string> permissions() const = 0;
  virtual std::vector<PermissionSet> permission_sets() const { return {}; }
  // Main thread, while the application is built.
  virtual void setup(const AppHandle& app, Services& services) {
    (void)app;
    (void)services;
  }
};

}  // namespace appshell
