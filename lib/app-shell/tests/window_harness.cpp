/*
 * Runs one application from configuration to exit on the calling thread and returns what its page
 * and window did. The caller's hooks are applied on top of the defaults, and a command handler
 * answers the page, partly through worker threads. Page reports and window events are gathered in
 * one result under a mutex, which also guards the flag that tells the watchdog the loop has ended.
 * The watchdog and the workers are joined before the result is returned; a failure to build
 * returns early with the error text and exit code -1.
 */
#include "window_harness.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "appshell/log.hpp"
#include "appshell/process.hpp"

namespace appshell::testing {

WindowRun run_page(const RunOptions& options) {
  WindowRun run;
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  std::vector<std::thread> workers;
  // Created outside the handler because "flood" and "stop" arrive as separate calls and must share
  // the same flag and counter.
  auto flood_stop = std::make_shared<std::atomic<bool>>(false);
  auto flood_count = std::make_shared<std::atomic<long>>(0);

  Config config;
  config.page_scheme = "vx40b";
  config.ipc_scheme = "vx40b-ipc";
  config.bridge_global = "__VX40B_SHELL__";
  config.message_handler = "vx40b";
  config.product_name = "Shell Window Test";
  config.package_name = "appshell-window-test";
  config.version = "9.8.7";
  WindowConfig window;
  window.label = "main";
  window.title = "Shell Window Test";
  window.url = options.page;
  window.width = 1400;
  window.height = 900;
  window.min_width = 1100;
  window.min_height = 700;
  config.windows = {window};
  config.csp = {{"default-src", {"'self'"}},
                {"script-src", {"'self'"}},
                {"style-src", {"'self'", "'unsafe-inline'"}},
                {"img-src", {"'self'", "data:"}}};
  config.csp_hash_exempt = {"style-src"};
  config.capabilities = {{"test-capability",
                          {"main"},
                          {{"core:default", {}},
                           {"core:window:allow-close", {}},
                           {"log:allow-log", {}},
                           {"process:allow-exit", {}}}}};
  config.ephemeral_storage = true;
  // Runs after the defaults and before the configuration is moved away, so a test can change each
  // value set above.
  if (options.config) {
    options.config(config);
  }

  auto context = make_context(std::move(config), window_assets());
  if (!context) {
    run.error = context.error();
    return run;
  }

  log::Settings quiet;
  quiet.to_file = !options.log_folder.empty();
  quiet.folder = options.log_folder;
  Builder builder;
  builder.plugin(log::plugin(quiet)).plugin(process::plugin());
  if (options.plugins) {
    options.plugins(builder);
  }
  builder
      .invoke_handler([&](Invoke& call) {
        // Asked first, so a test can add commands or take over a built-in one; false falls through
        // to the list below.
        if (options.commands && options.commands(call)) {
          return Dispatch::handled;
        }
        if (call.command == "report") {
          std::lock_guard lock(mutex);
          run.reports.push_back(call.args);
          call.resolver.resolve(nullptr);
          // A report without "done" counts as false and leaves the loop running, so one page can
          // report several times.
          if (call.args.value("done", false)) {
            call.app.exit(0);
          }
        } else if (call.command == "echo") {
          call.resolver.resolve(call.args);
        } else if (call.command == "fail") {
          call.resolver.reject(Json{{"kind", "other"}, {"message", "boom"}});
        } else if (call.command == "late") {
          // The resolver moves into the thread because the answer is given after this handler has
          // returned.
          workers.emplace_back([resolver = std::move(call.resolver)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            resolver.resolve("from a worker");
          });
        } else if (call.command == "ticks") {
          int threads = call.arg<int>("threads");
          int count = call.arg<int>("count");
          for (int t = 0; t < threads; ++t) {
            // Captures copies, since the thread outlives this call. Each thread counts seq from 0,
            // so order holds within a thread and not between threads.
            workers.emplace_back([app = call.app, t, count] {
              for (int i = 0; i < count; ++i) {
                app.emit("tick", {{"thread", t}, {"seq", i}});
              }
            });
          }
          call.resolver.resolve(nullptr);
        } else if (call.command == "flood") {
          workers.emplace_back([app = call.app, flood_stop, flood_count] {
            // Ends the flood after 30 s even if the page sends no "stop"; otherwise the join after
            // the loop would wait forever.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!*flood_stop && std::chrono::steady_clock::now() < until) {
              app.emit("tick", {{"seq", flood_count->fetch_add(1)}});
            }
          });
          call.resolver.resolve(nullptr);
        } else if (call.command == "stop") {
          *flood_stop = true;
          call.resolver.resolve(flood_count->load());
        } else if (call.command == "shrink") {
          GList* windows = gtk_window_list_toplevels();
          for (GList* item = windows; item; item = item->next) {
            gtk_window_resize(GTK_WINDOW(item->data), 500, 300);
          }
          g_list_free(windows);
          call.resolver.resolve(nullptr);
        } else {
          return Dispatch::not_handled;
        }
        return Dispatch::handled;
      })
      .on_window_event([&](const Window&, const WindowEvent& event) {
        std::lock_guard lock(mutex);
        run.events.push_back(event);
      });

  auto app = builder.build(std::move(*context));
  if (!app) {
    run.error = app.error();
    return run;
  }
  auto handle = app->handle();
  if (options.started) {
    options.started(handle);
  }
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // False means 60 s passed with the loop still running. The predicate also covers a run that
    // finished before this thread began to wait.
    if (!finished_signal.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
      run.timed_out = true;
      handle.exit(99);
    }
  });
  int code = app->run();
  {
    // Setting the flag under the mutex keeps the notification from falling between the watchdog's
    // check and its sleep.
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_signal.notify_all();
  watchdog.join();
  // A std::thread destroyed while still joinable ends the process, so each worker is joined before
  // the vector goes.
  for (auto& worker : workers) {
    worker.join();
  }
  run.exit_code = code;
  return run;
}

}  // namespace appshell::testing
