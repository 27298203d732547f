/*
 * Builds the context on the calling thread, assembles the plugins, state and handlers into an
 * application, and runs it until it ends. Start-up failures leave through fail_startup with status
 * 101, a finished run through end_process with the application's own code. The managed AppState is
 * where the window handler finds the session to close.
 */
#include "startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app_context.hpp"
#include "app_updater.hpp"
#include "app_state.hpp"
#include "appshell/dialog.hpp"
#include "appshell/log.hpp"
#include "appshell/opener.hpp"
#include "appshell/process.hpp"
#include "appshell/updater.hpp"
#include "commands.hpp"
#include "events.hpp"

namespace vx40b::factory {

namespace {

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(STARTUP_FAILURE_EXIT);
}

appshell::log::Settings log_settings() {
  appshell::log::Settings settings;
  settings.level = appshell::log::Level::info;
  settings.to_stdout = true;
  settings.to_file = true;
  settings.max_file_size = 40000;
  return settings;
}

}  // namespace

tl::expected<void, std::string> setup_hook(const appshell::AppHandle&) { return {}; }

void on_window_destroyed(const appshell::Window& window, const appshell::WindowEvent& event) {
  // Both conditions matter: closing a secondary window must not cut the tester connection.
  if (event.kind != appshell::WindowEvent::Kind::destroyed || window.label() != MAIN_WINDOW) {
    return;
  }
  auto state = window.app().state<AppState>();
  if (auto session = state->take()) {
    session->close();
  }
}

appshell::Builder make_builder(std::shared_ptr<appshell::opener::Launcher> launcher) {
  appshell::Builder builder;
  builder.plugin(appshell::log::plugin(log_settings()))
      .plugin(appshell::opener::plugin(std::move(launcher)))
      .plugin(appshell::dialog::plugin())
      .plugin(appshell::updater::plugin(updater_options()))
      .plugin(appshell::process::plugin())
      .manage(std::make_shared<AppState>())
      .setup(setup_hook)
      .invoke_handler(dispatch)
      .on_window_event(on_window_destroyed)
      .on_events_lost(report_lost_events);
  return builder;
}

void end_process(int code) {
  // The log writes through at every line; standard output may hold some.
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips exit handlers and static destructors, so tasks still running do not see globals
  // destroyed under them. It need not flush the standard streams either, hence the explicit
  // flushes before it.
  std::_Exit(code);
}

void run() {
  appshell::Builder builder = make_builder();

  // Starts out as an error, so only a successful build_app_context() leads on to the builder.
  tl::expected<appshell::Context, std::string> context = tl::unexpected(std::string("no context"));
  try {
    context = build_app_context();
  } catch (const std::exception& e) {
    // Exceptions become the same kind of error as a returned one, so both reach the single check
    // below.
    context = tl::unexpected(std::string(e.what()));
  }
  if (!context) {
    fail_startup("creating the generated application context failed: " + context.error());
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    fail_startup("error while running VX40B Factory: " + app.error());
  }
  end_process(app->run());
}

}  // namespace vx40b::factory
