// How long the window takes from its start to the operator interface being
// interactive and painted, and the memory it then holds at rest, next to the
// bare WebKitGTK window of the shell's own benchmark (and the start next to
// the earlier start page), measured in the same run. The pages run in the
// real application (configuration, plugins, commands) with only the embedded
// page changed; every sample is a fresh process. Interactive is the page's
// first native call, made from the first effect after the first commit;
// painted is the page's own mark two animation frames after that commit.
// The page's marks are read from its performance timeline and put on the
// wall clock, as is the exec, so both sides share one clock. The bare window
// loads an empty page whose script posts its first message at once; its
// memory is the shell benchmark's figure after its round trips.
//
//   vx40b-page-start-bench [--runs N]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "commands.hpp"
#include "startup.hpp"
#include "window_bench_support.hpp"
#include "window_view.hpp"

appshell::AssetTable start_page_assets();

namespace {

// The child's result goes to this descriptor; its standard output carries the log.
constexpr int RESULT_FD = 3;
// How long the interface rests after it is complete before its memory is read.
constexpr guint REST_MS = 2000;

void say(const std::string& key, double value) {
  const std::string line = key + " " + std::to_string(value) + "\n";
  [[maybe_unused]] auto written = ::write(RESULT_FD, line.data(), line.size());
}

double wall_ms() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) /
         1e3;
}

// Waits in the page for its last start-up mark, then hands back the page's
// start-up moments on the wall clock (milliseconds since 1970), one
// "name value" line each.
constexpr const char* READ_MARKS =
    "return new Promise(function (done) {"
    "  function mark(name) { return performance.getEntriesByName(name)[0]; }"
    "  function look() {"
    "    if (!mark('vx40b:complete')) { setTimeout(look, 5); return; }"
    "    var nav = performance.getEntriesByType('navigation')[0];"
    "    var painted = mark('vx40b:painted');"
    "    var moments = [['page_response_end', nav.responseEnd], ['page_script_done', nav.domContentLoadedEventStart],"
    "      ['page_first_commit', mark('vx40b:first-commit').startTime],"
    "      ['page_painted', painted ? painted.startTime : -1], ['page_complete', mark('vx40b:complete').startTime]];"
    "    done(moments.filter(function (m) { return m[1] >= 0; })"
    "      .map(function (m) { return m[0] + ' ' + (performance.timeOrigin + m[1]); }).join('\\n'));"
    "  }"
    "  look();"
    "});";

struct Child {
  appshell::AppHandle app;
  double exec_wall_ms = 0;
};

void read_memory_and_exit(Child* self) {
  const auto memory = vx40b::bench::memory_of_tree(static_cast<int>(::getpid()));
  say("pss_kb", static_cast<double>(memory.pss_kb));
  say("rss_kb", static_cast<double>(memory.rss_kb));
  self->app.exit(0);
}

void on_marks(GObject* view, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Child*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "reading the page's marks: %s\n", error->message);
    g_error_free(error);
    self->app.exit(1);
    return;
  }
  char* text = jsc_value_to_string(value);
  for (const auto& [key, wall] : vx40b::bench::figures(text)) say(key + "_ns", (wall - self->exec_wall_ms) * 1e6);
  g_free(text);
  g_object_unref(value);
  g_timeout_add(REST_MS, +[](gpointer data) -> gboolean {
    read_memory_and_exit(static_cast<Child*>(data));
    return G_SOURCE_REMOVE;
  }, self);
}

int child(const std::string& page) {
  const long long started = vx40b::bench::started_ns();
  Child self;
  // The exec on the wall clock, which the page's marks are on too.
  self.exec_wall_ms = wall_ms() - static_cast<double>(vx40b::bench::now_ns() - started) / 1e6;
  say("main_ns", static_cast<double>(vx40b::bench::now_ns() - started));
  appshell::Builder builder = vx40b::factory::make_builder();
  bool first = true;
  builder.invoke_handler([&](appshell::Invoke& call) {
    if (first) {
      first = false;
      say("startup_ns", static_cast<double>(vx40b::bench::now_ns() - started));
      self.app = call.app;
      WebKitWebView* view = page == "operator" ? vx40b::bench::the_view() : nullptr;
      if (view == nullptr) {
        call.app.exit(0);
      } else {
        webkit_web_view_call_async_javascript_function(view, READ_MARKS, -1, nullptr, nullptr, nullptr, nullptr,
                                                       on_marks, &self);
      }
    }
    return vx40b::factory::dispatch(call);
  });
  auto app = vx40b::bench::open_window(builder, vx40b::factory::app_config(),
                                       page == "operator" ? vx40b::factory::factory_assets() : start_page_assets());
  say("window_built_ns", static_cast<double>(vx40b::bench::now_ns() - started));
  return app.run();
}

using Figures = std::map<std::string, double>;

// One fresh process; its figures, empty when it made no first call.
Figures sample(const char* page) {
  const auto child = vx40b::bench::run_self({"--child", page}, RESULT_FD);
  auto figures = vx40b::bench::figures(child.out);
  if (!figures.contains("startup_ns") || (std::strcmp(page, "operator") == 0 && !figures.contains("pss_kb"))) {
    std::fprintf(stderr, "%s: no start-up figure (status %d): %s\n", page, child.status, child.out.c_str());
    return {};
  }
  return figures;
}

// The bare window of the shell's benchmark, started as that benchmark starts
// it; its figures, empty when it failed.
Figures sample_bare() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("BENCH_T0", std::to_string(vx40b::bench::now_ns()).c_str(), 1);
    ::execl(BARE_WINDOW_BENCH, BARE_WINDOW_BENCH, "--child", "bare", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto figures = vx40b::bench::figures(out);
  if (!figures.contains("startup_ns")) {
    std::fprintf(stderr, "bare window: no start-up figure (status %d)\n", status);
    return {};
  }
  return figures;
}

// The median of one figure over the samples that have it.
double median_of(const std::vector<Figures>& samples, const std::string& key) {
  std::vector<double> values;
  for (const auto& figures : samples) {
    if (auto it = figures.find(key); it != figures.end()) values.push_back(it->second);
  }
  return vx40b::bench::median(values);
}

// The later of two moments of each sample: interactive and painted.
double median_of_later(const std::vector<Figures>& samples, const std::string& a, const std::string& b) {
  std::vector<double> values;
  for (const auto& figures : samples) {
    if (figures.contains(a) && figures.contains(b)) values.push_back(std::max(figures.at(a), figures.at(b)));
  }
  return vx40b::bench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  int runs = 7;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  vx40b::bench::ensure_display(argc, argv, "1400x900x24");
  const vx40b::bench::StateFolder state("vx40b-page-start-bench");

  std::vector<Figures> operator_page, start_page, bare;
  for (int run = 0; run < runs; ++run) {
    // Alternate them so that a slow phase of the machine hits each.
    if (auto f = sample("operator"); !f.empty()) operator_page.push_back(f);
    if (auto f = sample("start-page"); !f.empty()) start_page.push_back(f);
    if (auto f = sample_bare(); !f.empty()) bare.push_back(f);
  }
  if (operator_page.empty() || start_page.empty() || bare.empty()) {
    std::fprintf(stderr, "a page never made its first call\n");
    return 1;
  }
  const double ms = 1e6;
  const double ui = median_of(operator_page, "startup_ns") / ms;
  const double painted = median_of_later(operator_page, "startup_ns", "page_painted_ns") / ms;
  const double start = median_of(start_page, "startup_ns") / ms;
  const double window = median_of(bare, "startup_ns") / ms;
  const double ui_pss = median_of(operator_page, "pss_kb") / 1024;
  const double bare_pss = median_of(bare, "pss_kb") / 1024;
  std::printf("%d runs each, medians; from just before exec (the bare window: to its first call)\n\n", runs);
  std::printf("| figure | operator interface | baseline | ratio |\n|---|---|---|---|\n");
  std::printf("| window start to interactive (first native call) | %.1f ms | earlier start page, %.1f ms | %.2f |\n", ui,
              start, ui / start);
  std::printf("| window start to interactive | %.1f ms | bare WebKitGTK window, %.1f ms | %.2f |\n", ui, window,
              ui / window);
  std::printf("| window start to interactive and painted | %.1f ms | bare WebKitGTK window, %.1f ms | %.2f |\n", painted,
              window, painted / window);
  std::printf("| PSS of all processes, %.0f s at rest | %.1f MiB | bare WebKitGTK window, %.1f MiB | %.2f |\n",
              REST_MS / 1e3, ui_pss, bare_pss, ui_pss / bare_pss);
  std::printf("\nWhere the operator interface's start goes (medians, ms from exec):\n");
  for (const auto& [key, label] : std::vector<std::pair<std::string, std::string>>{
           {"main_ns", "main()"},
           {"window_built_ns", "window and web view built"},
           {"page_response_end_ns", "page's document received"},
           {"page_script_done_ns", "page's script run (DOMContentLoaded)"},
           {"page_first_commit_ns", "interface's first commit (current tab)"},
           {"startup_ns", "first native call (interactive)"},
           {"page_painted_ns", "painted (two frames after the first commit)"},
           {"page_complete_ns", "the other tabs mounted"}}) {
    std::printf("  %-45s %7.1f\n", label.c_str(), median_of(operator_page, key) / ms);
  }
  std::printf("  %-45s %7.1f\n", "bare window: main()", median_of(bare, "main_ns") / ms);
  std::printf("  %-45s %7.1f\n", "bare window: window and web view built", median_of(bare, "window_built_ns") / ms);
  std::printf("  %-45s %7.1f\n", "bare window: first call (its script run)", median_of(bare, "startup_ns") / ms);
  return 0;
}
