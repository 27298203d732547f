/*
 * Runs the application's command dispatcher and managed state on a headless shell, so tests can
 * send commands and watch events without a display. Nothing advances by itself: pump() runs the
 * pending main-thread tasks and copies new deliveries into a list of events, and the waiting
 * methods call it in a loop. Tests must therefore use one thread for construction and waiting.
 * Events are gathered until clear_events() empties the list.
 */
#include "test_shell.hpp"

#include <stdexcept>

#include "events.hpp"

appshell::AssetTable blank_page_assets();

namespace vx40b::factory::testing {

namespace {

// The capability is granted to "main", which has to match the window's label for the page to get
// its permissions.
appshell::Config config() {
  appshell::Config config;
  config.page_scheme = "vx40b";
  config.ipc_scheme = "vx40b-ipc";
  config.bridge_global = "__VX40B_SHELL__";
  config.message_handler = "vx40b";
  config.product_name = "VX40B Factory";
  config.package_name = "vx40b-factory-test";
  config.version = "0.0.0";
  appshell::WindowConfig window;
  window.label = "main";
  window.title = "VX40B Factory";
  window.url = "index.html";
  config.windows = {window};
  config.csp = {{"default-src", {"'self'"}}};
  config.capabilities = {{"test-capability", {"main"}, {{"core:default", {}}}}};
  config.events.droppable = DROPPABLE_EVENTS;
  config.ephemeral_storage = true;
  return config;
}

}  // namespace

std::vector<std::string> all_events() {
  return {CONNECTION_STATE_EVENT, DEVICE_EVENT, RAW_FRAME_EVENT, DEVICE_ERROR_EVENT, FW_UPDATE_EVENT};
}

struct TestShell::Impl {
  std::unique_ptr<appshell::headless::Shell> shell;
  std::size_t seen = 0;  // deliveries of the shell's record taken over
  std::vector<Event> events;
};

// State and handlers are registered before the shell is built, and listening needs the built
// shell. If a step throws, the destructor does not run, so it never meets a missing shell.
TestShell::TestShell(SystemAccess system, FirmwareUpdateOptions firmware_update, std::vector<std::string> listen_to)
    : impl_(std::make_unique<Impl>()) {
  appshell::Builder builder;
  builder.manage(std::make_shared<AppState>())
      .manage(std::make_shared<SystemAccess>(std::move(system)))
      .manage(std::make_shared<FirmwareUpdateOptions>(firmware_update))
      .invoke_handler(dispatch)
      .on_events_lost(report_lost_events);
  auto context = appshell::headless::make_context(config(), blank_page_assets());
  if (!context) throw std::runtime_error(context.error());
  auto shell = appshell::headless::Shell::build(std::move(builder), std::move(*context));
  if (!shell) throw std::runtime_error(shell.error());
  impl_->shell = std::move(*shell);
  for (const auto& name : listen_to) {
    if (!impl_->shell->listen(name)) throw std::runtime_error("the page could not listen to " + name);
  }
}

// take() hands the session over before it is closed; with nothing connected it yields null and
// there is nothing to do.
TestShell::~TestShell() {
  // Whatever a test left connected is closed, as the window's end would.
  if (auto session = state()->take()) session->close();
}

// `seen` counts deliveries, not events, since one delivery can carry several. With seen at 2 and
// three deliveries recorded, only the third is copied.
void TestShell::pump() {
  impl_->shell->run_pending();
  for (const auto& delivery : impl_->shell->deliveries(impl_->seen)) {
    ++impl_->seen;
    for (const auto& event : delivery.events) impl_->events.push_back({event.name, event.payload});
  }
}

TestShell::Pending TestShell::send(const std::string& command, Json args) {
  return impl_->shell->send(command, std::move(args));
}

// The answer is looked for before the deadline, so one that is already there is returned even with
// a zero timeout. The 10 ms wait keeps the loop from spinning.
Reply TestShell::await(const Pending& answer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();  // answers are handed over on the main thread, which is this one
    if (*answer) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no answer in time");
    impl_->shell->wait_for_task(std::chrono::milliseconds(10));
  }
  const Json& reply = **answer;
  Reply out;
  // A reply without "ok" counts as a failure, and value then holds the "error" entry, or null if
  // there is none.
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

// The predicate gets the whole list since the last clear, so an event that came before the call
// can satisfy it.
bool TestShell::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred(impl_->events)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    impl_->shell->wait_for_task(std::chrono::milliseconds(10));
  }
}

// Pumping first means events already waiting are dropped too, instead of turning up after the
// clear. The delivery count stays, so old deliveries are not copied again.
void TestShell::clear_events() {
  pump();
  impl_->events.clear();
}

std::shared_ptr<AppState> TestShell::state() { return impl_->shell->handle().state<AppState>(); }

appshell::AppHandle TestShell::handle() { return impl_->shell->handle(); }

appshell::headless::Shell& TestShell::shell() { return *impl_->shell; }

}  // namespace vx40b::factory::testing
