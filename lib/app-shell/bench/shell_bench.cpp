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

appshell::AssetTable bench_assets();

namespace {

constexpr int ROUND_TRIPS = 2000;
constexpr int WARM_UP = 200;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The parent's clock reading just before it started this process.
long long started_ns() {
  const char* t0 = std::getenv("BENCH_T0");
  return t0 ? std::atoll(t0) : now_ns();
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  int processes = 0;
};

long field_kb(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::atol(text.c_str() + at + name.size() + 2);
}

// This process and all its descendants (the web, network and other helper
// processes of WebKit).
Memory memory_of_tree() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<int> tree{static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  Memory memory;
  for (int pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::stringstream text;
    text << "\n" << in.rdbuf();
    memory.rss_kb += field_kb(text.str(), "Rss");
    memory.pss_kb += field_kb(text.str(), "Pss");
    ++memory.processes;
  }
  return memory;
}

struct Sampler {
  long long first_call_ns = 0;
  std::vector<long long> arrivals;

  // Returns true once every round trip has arrived.
  bool arrive() {
    long long t = now_ns();
    if (arrivals.empty()) first_call_ns = t;
    arrivals.push_back(t);
    return static_cast<int>(arrivals.size()) > ROUND_TRIPS;
  }

  void print() const {
    // The gap between two calls is one reply to the page plus the next call
    // to native code: one round trip, timed on the native side.
    std::vector<long long> gaps;
    for (std::size_t i = WARM_UP + 1; i < arrivals.size(); ++i) gaps.push_back(arrivals[i] - arrivals[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    auto memory = memory_of_tree();
    std::printf("startup_ns %lld\nrtt_median_ns %lld\nrtt_p99_ns %lld\nrss_kb %ld\npss_kb %ld\nprocesses %d\n",
                first_call_ns - started_ns(), gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], memory.rss_kb,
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
  config.ephemeral_storage = true;
  auto context = appshell::make_context(config, bench_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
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
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}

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
  g_main_loop_run(bare.loop);
  return 0;
}

std::map<std::string, double> sample(const std::string& self, const std::string& mode) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("BENCH_T0", std::to_string(now_ns()).c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--child", mode.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::map<std::string, double> figures;
  std::istringstream in(out);
  for (std::string key; in >> key;) in >> figures[key];
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    return std::strcmp(argv[2], "shell") == 0 ? shell_child() : bare_child();
  }
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("BENCH_UNDER_XVFB")) {
    ::setenv("BENCH_UNDER_XVFB", "1", 1);
    std::string count = std::to_string(runs);
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", self.c_str(), "--runs",
             count.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "no display and no xvfb-run\n");
    return 1;
  }
  ::setenv("GSETTINGS_BACKEND", "memory", 0);

  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (int run = 0; run < runs; ++run) {
    // Alternate the two so that a slow phase of the machine hits both.
    for (const char* mode : {"shell", "bare"}) {
      for (const auto& [key, value] : sample(self, mode)) all[mode][key].push_back(value);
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
