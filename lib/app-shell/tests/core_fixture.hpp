// A built application on the fake backend, and a way to call its bridge as
// a page would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appshell/app.hpp"
#include "core/core.hpp"
#include "fake_platform.hpp"

appshell::AssetTable fixture_assets();

namespace appshell::testing {

// Window "main" on the fixture page, granted `permissions`.
Config test_config(std::vector<PermissionGrant> permissions);
// `config` with its pages loaded from a development server at `origin`.
Config with_dev_server(Config config, const std::string& origin = "http://127.0.0.1:1430");

struct Built {
  std::optional<App> app;
  std::string error;
  FakePlatform* platform = nullptr;
  detail::Core* core = nullptr;
};

Built build(Builder builder, Config config);

// Sends one message from a page at `uri` in window `label`, runs the main
// thread's queue and returns the parsed reply (nullopt when none came).
std::optional<Json> call(Built& built, const std::string& message, const std::string& label = "main",
                         const std::string& uri = "vx40b://app/index.html");
std::optional<Json> invoke(Built& built, const std::string& command, const Json& args = Json::object());

}  // namespace appshell::testing
