/*
 * Builds the shell that the tests run against and speaks to its bridge in a page's place. A
 * configuration starts in test_config, may be altered by the test and goes through build, which
 * makes a context and then a shell, and on failure leaves the error text in Built with no app.
 * Tests must check app before using call or invoke, since both rely on it.
 */
#include "core_fixture.hpp"

namespace appshell::testing {

void name_shell(Config& config) {
  config.page_scheme = "vx40b";
  config.ipc_scheme = "vx40b-ipc";
  config.bridge_global = "__VX40B_SHELL__";
  config.message_handler = "vx40b";
}

Config test_config(std::vector<PermissionGrant> permissions) {
  Config config;
  name_shell(config);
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
  auto context = headless::make_context(std::move(config), fixture_assets());
  if (!context) {
    built.error = context.error();
    return built;
  }
  auto shell = headless::Shell::build(std::move(builder), std::move(*context));
  if (!shell) {
    built.error = shell.error();
    return built;
  }
  built.app = std::move(*shell);
  // Points to an object reached through the app's handle, so it must not be used once built.app is
  // gone.
  built.core = &detail::AppHandleAccess::core(built.app->handle());
  return built;
}

std::optional<Json> call(Built& built, const std::string& message, const std::string& label, const std::string& uri,
                         bool as_bridge) {
  auto& shell = *built.app;
  auto view = shell.view(label);
  if (!view) {
    view = shell.open_view(label);
  }
  if (shell.uri(*view) != uri) {
    shell.navigate(*view, uri);
  }
  std::string text = message;
  // Parsing without exceptions lets malformed text through: it is not an object, gets no key and
  // is posted exactly as the test wrote it.
  Json parsed = Json::parse(message, nullptr, false);
  if (as_bridge && parsed.is_object()) {
    parsed["key"] = shell.context().bridge_key;
    text = to_text(parsed);
  }
  // The callback shares ownership of the holder, so an answer that arrives after this function has
  // returned still has somewhere to go.
  auto reply = std::make_shared<std::optional<Json>>();
  shell.post(*view, text, [reply](std::string answer) { *reply = Json::parse(answer); });
  shell.run_pending();
  return *reply;
}

std::optional<Json> invoke(Built& built, const std::string& command, const Json& args) {
  return call(built, to_text(Json{{"cmd", command}, {"args", args}}));
}

}  // namespace appshell::testing
