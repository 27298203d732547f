// A built application on the headless backend, and a way to call its bridge
// as a page would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appshell/app.hpp"
#include "appshell/headless.hpp"
#include "core/core.hpp"

appshell::AssetTable fixture_assets();

namespace appshell::testing {

// The names every test configuration gives the shell.
void name_shell(Config& config);
// Window "main" on the fixture page, granted `permissions`.
Config test_config(std::vector<PermissionGrant> permissions);
// `config` with its pages loaded from a development server at `origin`.
Config with_dev_server(Config config, const std::string& origin = "http://127.0.0.1:1430");

struct Built {
  std::unique_ptr<headless::Shell> app;
  std::string error;
  detail::Core* core = nullptr;
};

Built build(Builder builder, Config config);

// Sends one message from the top-level page at `uri` in window `label` (a
// view is opened for a label that has none), runs the main thread's queue
// and returns the parsed reply (nullopt when none came). A JSON object gets
// the bridge's key unless `as_bridge` is false (a frame's message).
std::optional<Json> call(Built& built, const std::string& message, const std::string& label = "main",
                         const std::string& uri = "vx40b://app/index.html", bool as_bridge = true);
std::optional<Json> invoke(Built& built, const std::string& command, const Json& args = Json::object());

}  // namespace appshell::testing
