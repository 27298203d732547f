#include "core_fixture.hpp"

namespace appshell::testing {

Config test_config(std::vector<PermissionGrant> permissions) {
  Config config;
  config.product_name = "Shell Test";
  config.package_name = "appshell-test";
  config.version = "1.2.3";
  WindowConfig window;
  window.label = "main";
  window.title = "Shell Test";
  window.url = "index.html";
  config.windows = {window};
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}};
  config.csp_hash_exempt = {"style-src"};
  config.capabilities = {{"test-capability", {"main"}, std::move(permissions)}};
  config.ephemeral_storage = true;
  return config;
}

Config with_dev_server(Config config, const std::string& origin) {
  config.trusted_origins.push_back(origin);
  config.content_origin = origin;
  return config;
}

Built build(Builder builder, Config config) {
  Built built;
  auto context = make_context(std::move(config), fixture_assets());
  if (!context) {
    built.error = context.error();
    return built;
  }
  auto app = builder.build(std::move(*context));
  if (!app) {
    built.error = app.error();
    return built;
  }
  built.app.emplace(std::move(*app));
  built.platform = FakePlatform::current;
  built.core = &detail::AppHandleAccess::core(built.app->handle());
  return built;
}

std::optional<Json> call(Built& built, const std::string& message, const std::string& label, const std::string& uri) {
  auto reply = std::make_shared<std::optional<Json>>();
  built.core->on_message(label, uri, message, [reply](std::string text) { *reply = Json::parse(text); });
  built.platform->run_pending();
  return *reply;
}

std::optional<Json> invoke(Built& built, const std::string& command, const Json& args) {
  return call(built, to_text(Json{{"cmd", command}, {"args", args}}));
}

}  // namespace appshell::testing
