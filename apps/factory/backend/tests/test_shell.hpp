// The back end on the shell's headless backend: the state and dispatcher as
// the application registers them, a page's calls through the real bridge,
// and every event the page would receive. No window, no display. The page
// listens to every event of the back end unless told otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "appshell/app.hpp"
#include "appshell/headless.hpp"
#include "appshell/json.hpp"
#include "commands.hpp"
#include "firmware_update.hpp"

namespace vx40b::factory::testing {

using appshell::Json;

struct Reply {
  bool ok = false;
  Json value;  // the result, or the rejection
};

struct Event {
  std::string name;
  Json payload;
};

// Every event the back end sends.
std::vector<std::string> all_events();

class TestShell {
 public:
  explicit TestShell(SystemAccess system = platform_system_access(), FirmwareUpdateOptions firmware_update = {},
                     std::vector<std::string> listen_to = all_events());
  ~TestShell();

  // Calls a command as the page does and waits for its answer, running the
  // main thread's queue meanwhile.
  Reply invoke(const std::string& command, Json args = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The same in two steps, so that calls can overlap.
  using Pending = std::shared_ptr<std::optional<Json>>;
  Pending send(const std::string& command, Json args = Json::object());
  Reply await(const Pending& pending, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The events delivered to the page so far, in order.
  std::vector<Event> events();
  // The events named `name`.
  std::vector<Json> events(const std::string& name);
  // Waits until `pred` holds for the delivered events.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void clear_events();

  std::shared_ptr<AppState> state();
  appshell::AppHandle handle();
  appshell::headless::Shell& shell();

 private:
  void pump();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx40b::factory::testing
