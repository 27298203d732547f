// Start-up time, command round trip and memory of a shell application,
// each next to the same figure of a bare WebKitGTK window with an empty page
// measured in the same run. Every sample is a fresh child process.
//
//   appshell-bench [--runs N]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appshell/app.hpp"
#include "appshell/log.hpp"
#include "window_bench_support.hpp"

// Declared outside the unnamed namespace to keep external linkage; inside it, the name would mean
// a different function, local to this translation unit.
appshell::AssetTable bench_assets();

namespace {

using vx40b::bench::figures;
using vx40b::bench::median;
using vx40b::bench::now_ns;
using vx40b::bench::run_self;
using vx40b::bench::started_ns;

constexpr int ROUND_TRIPS = 2000;
constexpr int WARM_UP = 200;

// When main() began: from the exec to it goes loading the program and its libraries.
long long main_reached_ns = 0;
// When the window and its web view had been made.
long long window_built_ns = 0;

struct Sampler {
  long long first_call_ns = 0;
  std::vector<long long> arrivals;

  // Returns true once every round trip has arrived.
  bool arrive() {
    long long t = now_ns();
    if (arrivals.empty()) first_call_ns = t;
    arrivals.push_back(t);
    // 2000 round trips need 2001 arrivals, because each gap lies between two of them: the 2000th
    // arrival still gives false, the 2001st gives true.
    return static_cast<int>(arrivals.size()) > ROUND_TRIPS;
  }

  void print() const {
    // The gap between two calls is one reply to the page plus the next call
    // to native code: one round trip, timed on the native side.
    std::vector<long long> gaps;
    for (std::size_t i = WARM_UP + 1; i < arrivals.size(); ++i) gaps.push_back(arrivals[i] - arrivals[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    auto memory = vx40b::bench::memory_of_tree(static_cast<int>(::getpid()));
    std::printf("main_ns %lld\nwindow_built_ns %lld\nstartup_ns %lld\nrtt_median_ns %lld\nrtt_p99_ns %lld\nrss_kb %ld\npss_kb %ld\nprocesses %d\n",
                main_reached_ns - started_ns(), window_built_ns - started_ns(), first_call_ns - started_ns(), gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], memory.rss_kb,
                memory.pss_kb, memory.processes);
    std::fflush(stdout);
  }
};

int shell_child() {
  appshell::Config config;
  config.page_scheme = "shellbench";
  config.ipc_scheme = "shellbench-ipc";
  config.bridge_global = "__SHELL__";
  config.message_handler = "shell";
  config.product_name = "Shell Bench";
  config.package_name = "appshell-bench";
  config.version = "1.0.0";
  config.windows = {{"main", "Shell Bench", "index.html", 800, 600, 0, 0, true}};
  config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  appshell::log::Settings quiet;
  quiet.to_stdout = false;
  quiet.to_file = false;
  appshell::log::configure(quiet, "appshell-bench");
  Sampler sampler;
  appshell::Builder builder;
  builder.invoke_handler([&sampler](appshell::Invoke& call) {
    if (call.command == "count") {
      sampler.arrive();
      call.resolver.resolve(ROUND_TRIPS);
    } else if (call.command == "ping") {
      bool done = sampler.arrive();
      call.resolver.resolve(nullptr);
      if (done) {
        sampler.print();
        call.app.exit(0);
      }
    } else {
      return appshell::Dispatch::not_handled;
    }
    return appshell::Dispatch::handled;
  });
  auto app = vx40b::bench::open_window(builder, std::move(config), bench_assets());
  window_built_ns = now_ns();
  return app.run();
}

// What the script message callback needs, passed to it as its user data pointer. It lives on the
// stack of bare_child, which stays in the main loop for as long as messages arrive.
struct Bare {
  Sampler sampler;
  GMainLoop* loop = nullptr;
};

int bare_child() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::b",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<Bare*>(data);
                     bool done = self->sampler.arrive();
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{}");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     if (done) {
                       self->sampler.print();
                       g_main_loop_quit(self->loop);
                     }
                     return TRUE;
                   }),
                   &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "b", nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string page = "<!doctype html><script>(async () => { for (let i = 0; i <= " +
                           std::to_string(ROUND_TRIPS) +
                           "; i++) await webkit.messageHandlers.b.postMessage('x'); })();</script>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  window_built_ns = now_ns();
  g_main_loop_run(bare.loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  main_reached_ns = now_ns();
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    return std::strcmp(argv[2], "shell") == 0 ? shell_child() : bare_child();
  }
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  vx40b::bench::ensure_display(argc, argv, "1280x800x24");

  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (int run = 0; run < runs; ++run) {
    // Alternate the two so that a slow phase of the machine hits both.
    for (const char* mode : {"shell", "bare"}) {
      for (const auto& [key, value] : figures(run_self({"--child", mode}).out)) all[mode][key].push_back(value);
    }
  }
  struct Row {
    const char* label;
    const char* key;
    double scale;
    const char* unit;
  };
  std::printf("%d runs each, medians; round trips over %d sequential calls\n\n", runs, ROUND_TRIPS - WARM_UP);
  std::printf("| figure | shell | bare WebKitGTK | shell / bare |\n|---|---|---|---|\n");
  for (const auto& row : {Row{"start-up to the page's first call", "startup_ns", 1e6, "ms"},
                          Row{"round trip page -> native -> page, median", "rtt_median_ns", 1e3, "us"},
                          Row{"round trip, 99th percentile", "rtt_p99_ns", 1e3, "us"},
                          Row{"RSS of all processes", "rss_kb", 1024, "MiB"},
                          Row{"PSS of all processes", "pss_kb", 1024, "MiB"},
                          Row{"processes", "processes", 1, ""}}) {
    double shell = median(all["shell"][row.key]) / row.scale;
    double bare = median(all["bare"][row.key]) / row.scale;
    std::printf("| %s | %.1f %s | %.1f %s | %.2f |\n", row.label, shell, row.unit, bare, row.unit,
                bare > 0 ? shell / bare : 0.0);
  }
  return all["shell"]["startup_ns"].empty() || all["bare"]["startup_ns"].empty() ? 1 : 0;
}
