// The application in its real window while the tester simulator streams key
// reports: memory of the program and of its web processes at the end of the
// stream against the start, the delay from the stream's end until the page
// has seen everything (against the same after a short stream), the longest
// wait for a page's call meanwhile (against the calls before the stream), and
// what was lost at the rates a page must keep up with. Then the time from the
// window's close request to the end of the process while a firmware update
// runs, against the same with nothing running. Every figure comes from a
// fresh child process; without a display the program runs itself under
// xvfb-run.
//
//   vx40b-window-bench [--long SECONDS]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "appshell/app.hpp"
#include "appshell/json.hpp"
#include "commands.hpp"
#include "startup.hpp"
#include "vx40b/sim/tester_simulator.hpp"

appshell::AssetTable window_bench_assets();

namespace {

using appshell::Json;
using Clock = std::chrono::steady_clock;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long rss_kb_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return 0;
}

// The RSS of this process, and of all its descendants (WebKit's web,
// network and helper processes).
std::pair<long, long> memory_kb() {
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
  long children = 0;
  for (std::size_t i = 1; i < tree.size(); ++i) children += rss_kb_of(tree[i]);
  return {rss_kb_of(tree[0]), children};
}

struct Plan {
  std::string mode;       // "stream" or "close"
  double seconds = 0;     // stream: how long
  long rate = 0;          // stream: reports per second, 0 for as fast as the pty takes them
  double work_ms = 0;     // stream: the page's time per event
  bool update = false;    // close: while a firmware update runs
};

void say(const std::string& key, double value) {
  std::printf("%s %.6f\n", key.c_str(), value);
  std::fflush(stdout);
}

// One run of the application with the bench page.
[[noreturn]] void child(const Plan& plan) {
  vx40b::sim::Options options;
  options.keypad.mech_keys = {{"K1", 0, 12}};
  auto tester = vx40b::sim::TesterSimulator::start(options);
  if (!tester) {
    std::fprintf(stderr, "%s\n", tester.error().c_str());
    std::_Exit(1);
  }
  (*tester)->insert_keypad();

  std::mutex mutex;
  std::optional<long long> stream_end_ns;
  std::size_t streamed = 0;
  std::vector<double> idle_calls_ms;
  bool reported = false;
  std::thread streamer;

  auto builder = vx40b::factory::make_builder();
  builder.on_window_event([](const appshell::Window&, const appshell::WindowEvent& event) {
    if (event.kind == appshell::WindowEvent::Kind::close_requested) say("close_requested_ns", static_cast<double>(now_ns()));
  });
  builder.invoke_handler([&](appshell::Invoke& call) {
    if (call.command == "bench_plan") {
      call.resolver.resolve(Json{{"mode", plan.mode},
                                 {"port", (*tester)->port_path()},
                                 {"work_ms", plan.work_ms},
                                 {"update", plan.update}});
    } else if (call.command == "bench_go") {
      const auto [program, web] = memory_kb();
      say("program_start_kb", static_cast<double>(program));
      say("web_start_kb", static_cast<double>(web));
      streamer = std::thread([&, tester = tester->get()] {
        const auto until = Clock::now() + std::chrono::duration<double>(plan.seconds);
        std::size_t total = 0;
        if (plan.rate > 0) {
          const auto count = static_cast<std::size_t>(plan.rate * plan.seconds);
          tester->stream_key_reports(std::chrono::microseconds(1'000'000 / plan.rate), count);
          tester->wait_streamed(std::chrono::milliseconds(static_cast<long>(plan.seconds * 1000) + 600'000));
          total = tester->streamed_count();
        } else {
          while (Clock::now() < until) {
            tester->stream_key_reports(std::chrono::microseconds(0), 10'000);
            tester->wait_streamed(std::chrono::minutes(10));
            total += tester->streamed_count();
          }
        }
        const auto [program, web] = memory_kb();
        std::lock_guard lock(mutex);
        stream_end_ns = now_ns();
        streamed = total;
        say("program_end_kb", static_cast<double>(program));
        say("web_end_kb", static_cast<double>(web));
        say("streamed", static_cast<double>(total));
      });
      call.resolver.resolve(nullptr);
    } else if (call.command == "bench_seen") {
      const auto seen = call.arg<double>("seen");
      const auto lost = call.arg<double>("lost");
      call.resolver.resolve(nullptr);
      std::lock_guard lock(mutex);
      if (!stream_end_ns) {
        return appshell::Dispatch::handled;
      }
      if (!reported && seen + lost >= static_cast<double>(streamed)) {
        reported = true;
        say("delay_ms", static_cast<double>(now_ns() - *stream_end_ns) / 1e6);
        say("seen", seen);
        say("lost", lost);
        say("longest_call_ms", call.arg<double>("longest"));
        call.app.exit(0);
      }
    } else {
      return vx40b::factory::dispatch(call);
    }
    return appshell::Dispatch::handled;
  });

  auto config = vx40b::factory::app_config();
  config.ephemeral_storage = true;
  auto context = appshell::make_context(config, window_bench_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::_Exit(1);
  }
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    std::_Exit(1);
  }
  // A streamer still running when the window goes ends with the process.
  vx40b::factory::end_process(app->run());
}

std::map<std::string, double> sample(const std::string& self, const std::vector<std::string>& args,
                                     double* ended_ns = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--child")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ended_ns) *ended_ns = static_cast<double>(now_ns());
  std::map<std::string, double> figures;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double value;
    if (fields >> key >> value) figures[key] = value;
  }
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Plan plan_from(int argc, char** argv) {
  Plan plan;
  plan.mode = argv[2];
  if (plan.mode == "stream" && argc == 6) {
    plan.seconds = std::atof(argv[3]);
    plan.rate = std::atol(argv[4]);
    plan.work_ms = std::atof(argv[5]);
  } else if (plan.mode == "close" && argc == 4) {
    plan.update = std::strcmp(argv[3], "update") == 0;
  }
  return plan;
}

void row(const char* label, double measured, const char* baseline_label, double baseline, const char* unit) {
  std::printf("| %s | %.1f %s | %s, %.1f %s | %.2f |\n", label, measured, unit, baseline_label, baseline, unit,
              baseline > 0 ? measured / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) child(plan_from(argc, argv));
  double long_seconds = 60;
  if (argc == 3 && std::strcmp(argv[1], "--long") == 0) long_seconds = std::max(1.0, std::atof(argv[2]));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("BENCH_UNDER_XVFB")) {
    ::setenv("BENCH_UNDER_XVFB", "1", 1);
    const std::string seconds = std::to_string(long_seconds);
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", self.c_str(), "--long",
             seconds.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "no display and no xvfb-run\n");
    return 1;
  }
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  // The children's log files go to a folder of this run.
  const auto state = std::filesystem::temp_directory_path() / ("vx40b-window-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);

  auto full = sample(self, {"stream", std::to_string(long_seconds), "0", "0"});
  auto short_full = sample(self, {"stream", "1", "0", "0"});
  auto counted = sample(self, {"stream", "10", "20000", "0"});
  auto slow = sample(self, {"stream", "10", "2000", "0.1"});
  std::vector<double> close_update, close_idle;
  for (int run = 0; run < 3; ++run) {
    for (bool update : {true, false}) {
      double ended = 0;
      auto figures = sample(self, {"close", update ? "update" : "idle"}, &ended);
      if (figures.contains("close_requested_ns")) {
        (update ? close_update : close_idle).push_back((ended - figures["close_requested_ns"]) / 1e6);
      }
    }
  }
  std::filesystem::remove_all(state);

  std::printf("\nThe simulator streams key reports at full speed for %.0f s to the real window; the page counts.\n",
              long_seconds);
  std::printf("Reports streamed: %.0f, seen by the page: %.0f, reported lost to it: %.0f\n\n", full["streamed"],
              full["seen"], full["lost"]);
  std::printf("| figure | measured | baseline | ratio |\n|---|---|---|---|\n");
  row("program RSS at the stream's end", full["program_end_kb"] / 1024, "at its start", full["program_start_kb"] / 1024,
      "MiB");
  row("web processes' RSS at the stream's end", full["web_end_kb"] / 1024, "at its start", full["web_start_kb"] / 1024,
      "MiB");
  row("stream's end to the page having seen everything", full["delay_ms"], "after a 1 s stream",
      short_full["delay_ms"], "ms");
  row("longest wait for a page's call during the stream", full["longest_call_ms"], "during a 1 s stream",
      short_full["longest_call_ms"], "ms");
  row("window's close request to the process's end, firmware update running", median(close_update),
      "nothing running", median(close_idle), "ms");
  std::printf("\nKept up with (nothing may be lost):\n");
  std::printf("  20,000 reports/s for 10 s, a page that counts: %.0f streamed, %.0f seen, %.0f lost\n",
              counted["streamed"], counted["seen"], counted["lost"]);
  std::printf("  2,000 reports/s for 10 s, a page taking 0.1 ms per event: %.0f streamed, %.0f seen, %.0f lost\n",
              slow["streamed"], slow["seen"], slow["lost"]);
  const bool complete = full.contains("delay_ms") && short_full.contains("delay_ms") && counted.contains("delay_ms") &&
                        slow.contains("delay_ms") && !close_update.empty() && !close_idle.empty();
  return complete ? 0 : 1;
}
