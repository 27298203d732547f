/*
 * Builds the application context on a helper thread with a large stack, registers the plugins,
 * state and handlers on a builder, then runs the application and exits with its code. The context
 * has to exist before the builder can build, and a failure in either step ends the process through
 * fail_startup. The builder manages one AppState, from which the window handler takes the session
 * it closes.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app_context.hpp"
#include "app_updater.hpp"
#include "app_state.hpp"
#include "appshell/dialog.hpp"
#include "appshell/log.hpp"
#include "appshell/opener.hpp"
#include "appshell/process.hpp"
#include "appshell/updater.hpp"
#include "commands.hpp"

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

int run_on_thread(std::size_t stack_size, const char* name, const std::function<void()>& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return the error number instead of setting errno, so the caller can hand the
  // result to strerror.
  if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
    pthread_attr_destroy(&attr);
    return rc;
  }
  // The new thread reads this through a pointer into the present stack frame, which stays valid
  // because the function joins before it returns.
  struct Start {
    const std::function<void()>* job;
    const char* name;
  } start{&job, name};
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* s = static_cast<Start*>(data);
        pthread_setname_np(pthread_self(), s->name);
        (*s->job)();
        return nullptr;
      },
      &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return rc;
  }
  // After the join the job's writes are visible to the caller, so run() can read the context its
  // job stored by reference.
  pthread_join(thread, nullptr);
  return 0;
}

tl::expected<void, std::string> setup_hook(const appshell::AppHandle&) { return {}; }

void on_window_destroyed(const appshell::Window& window, const appshell::WindowEvent& event) {
  if (event.kind != appshell::WindowEvent::Kind::destroyed) {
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
      .on_window_event(on_window_destroyed);
  return builder;
}

void run() {
  appshell::Builder builder = make_builder();

  // Two levels: an empty optional means the job stored nothing, an error inside it means building
  // the context failed.
  std::optional<tl::expected<appshell::Context, std::string>> context;
  int rc = run_on_thread(CONTEXT_STACK_SIZE, "gen-context", [&context] {
    try {
      context = build_app_context();
    } catch (const std::exception& e) {
      // An exception that left the thread's start function would terminate the process without the
      // start-up message.
      context = tl::unexpected(std::string(e.what()));
    }
  });
  if (rc != 0) {
    fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  if (!context || !*context) {
    fail_startup("creating the generated application context failed: " +
                 (context ? context->error() : std::string("no context")));
  }

  auto app = builder.build(std::move(**context));
  if (!app) {
    fail_startup("error while running VX40B Factory: " + app.error());
  }
  int code = app->run();
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace vx40b::factory
