#include "test_shell.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/core.hpp"
#include "fake_platform.hpp"

appshell::AssetTable blank_page_assets();

namespace vx40b::factory::testing {

namespace {

constexpr std::string_view DELIVERY_PREFIX = "window.__VX40B_SHELL__.__deliver(";

appshell::Config config() {
  appshell::Config config;
  config.product_name = "VX40B Factory";
  config.package_name = "vx40b-factory-test";
  config.version = "0.0.0";
  appshell::WindowConfig window;
  window.label = "main";
  window.title = "VX40B Factory";
  window.url = "index.html";
  config.windows = {window};
  config.csp = {{"default-src", {"'self'"}}};
  config.ephemeral_storage = true;
  return config;
}

}  // namespace

struct TestShell::Impl {
  std::optional<appshell::App> app;
  appshell::testing::FakePlatform* platform = nullptr;
  appshell::detail::Core* core = nullptr;
  std::size_t scripts_seen = 0;
  std::vector<Event> events;
};

TestShell::TestShell(SystemAccess system, FirmwareUpdateOptions firmware_update) : impl_(std::make_unique<Impl>()) {
  appshell::Builder builder;
  builder.manage(std::make_shared<AppState>())
      .manage(std::make_shared<SystemAccess>(std::move(system)))
      .manage(std::make_shared<FirmwareUpdateOptions>(firmware_update))
      .invoke_handler(dispatch);
  auto context = appshell::make_context(config(), blank_page_assets());
  if (!context) throw std::runtime_error(context.error());
  auto app = builder.build(std::move(*context));
  if (!app) throw std::runtime_error(app.error());
  impl_->app.emplace(std::move(*app));
  impl_->platform = appshell::testing::FakePlatform::current;
  impl_->core = &appshell::detail::AppHandleAccess::core(impl_->app->handle());
}

TestShell::~TestShell() {
  // Whatever a test left connected is closed, as the window's end would.
  if (auto session = state()->take()) session->close();
}

void TestShell::pump() {
  impl_->platform->run_pending();
  auto& scripts = impl_->platform->delivered;
  for (; impl_->scripts_seen < scripts.size(); ++impl_->scripts_seen) {
    const std::string& script = scripts[impl_->scripts_seen];
    const auto start = script.find(DELIVERY_PREFIX);
    const auto end = script.rfind(')');
    if (start == std::string::npos || end == std::string::npos) continue;
    const auto begin = start + DELIVERY_PREFIX.size();
    for (const auto& item : Json::parse(script.substr(begin, end - begin))) {
      impl_->events.push_back({item.at(0).get<std::string>(), item.at(1)});
    }
  }
}

TestShell::Pending TestShell::send(const std::string& command, Json args) {
  auto answer = std::make_shared<std::optional<Json>>();
  const Json message = {{"cmd", command}, {"args", std::move(args)}};
  impl_->core->on_message("main", "vx40b://app/index.html", appshell::to_text(message),
                          [answer](std::string text) { *answer = Json::parse(text); });
  return answer;
}

Reply TestShell::await(const Pending& answer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();  // answers are handed over on the main thread, which is this one
    if (*answer) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no answer in time");
    impl_->platform->wait_for_task(10ms);
  }
  const Json& reply = **answer;
  Reply out;
  out.ok = reply.value("ok", false);
  out.value = out.ok ? reply.value("value", Json()) : reply.value("error", Json());
  return out;
}

Reply TestShell::invoke(const std::string& command, Json args, std::chrono::milliseconds timeout) {
  return await(send(command, std::move(args)), timeout);
}

std::vector<Event> TestShell::events() {
  pump();
  return impl_->events;
}

std::vector<Json> TestShell::events(const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

bool TestShell::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred(impl_->events)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    impl_->platform->wait_for_task(10ms);
  }
}

void TestShell::clear_events() {
  pump();
  impl_->events.clear();
}

std::shared_ptr<AppState> TestShell::state() { return impl_->app->handle().state<AppState>(); }

appshell::AppHandle TestShell::handle() { return impl_->app->handle(); }

}  // namespace vx40b::factory::testing
