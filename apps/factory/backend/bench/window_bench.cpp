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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "appshell/app.hpp"
#include "appshell/json.hpp"
#include "commands.hpp"
#include "startup.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "window_bench_support.hpp"

appshell::AssetTable window_bench_assets();

namespace {

using appshell::Json;
using Clock = std::chrono::steady_clock;

using vx40b::bench::now_ns;

// The RSS of this process, and of all its descendants (WebKit's web,
// network and helper processes).
std::pair<long, long> memory_kb() {
  const int self = static_cast<int>(::getpid());
  return {vx40b::bench::memory_of(self).rss_kb, vx40b::bench::memory_of_descendants(self).rss_kb};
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
  const auto tester = vx40b::bench::or_exit(vx40b::sim::TesterSimulator::start(options));
  tester->insert_keypad();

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
                                 {"port", tester->port_path()},
                                 {"work_ms", plan.work_ms},
                                 {"update", plan.update}});
    } else if (call.command == "bench_go") {
      const auto [program, web] = memory_kb();
      say("program_start_kb", static_cast<double>(program));
      say("web_start_kb", static_cast<double>(web));
      streamer = std::thread([&, tester = tester.get()] {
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

  auto app = vx40b::bench::open_window(builder, vx40b::factory::app_config(), window_bench_assets());
  // A streamer still running when the window goes ends with the process.
  vx40b::factory::end_process(app.run());
}

std::map<std::string, double> sample(std::vector<std::string> args, double* ended_ns = nullptr) {
  args.insert(args.begin(), "--child");
  const auto child = vx40b::bench::run_self(args);
  if (ended_ns) *ended_ns = static_cast<double>(child.ended_ns);
  return vx40b::bench::figures(child.out);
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

  vx40b::bench::ensure_display(argc, argv, "1600x1000x24");
  const vx40b::bench::StateFolder state("vx40b-window-bench");

  auto full = sample({"stream", std::to_string(long_seconds), "0", "0"});
  auto short_full = sample({"stream", "1", "0", "0"});
  auto counted = sample({"stream", "10", "20000", "0"});
  auto slow = sample({"stream", "10", "2000", "0.1"});
  std::vector<double> close_update, close_idle;
  for (int run = 0; run < 3; ++run) {
    for (bool update : {true, false}) {
      double ended = 0;
      auto figures = sample({"close", update ? "update" : "idle"}, &ended);
      if (figures.contains("close_requested_ns")) {
        (update ? close_update : close_idle).push_back((ended - figures["close_requested_ns"]) / 1e6);
      }
    }
  }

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
  row("window's close request to the process's end, firmware update running", vx40b::bench::median(close_update),
      "nothing running", vx40b::bench::median(close_idle), "ms");
  std::printf("\nKept up with (nothing may be lost):\n");
  std::printf("  20,000 reports/s for 10 s, a page that counts: %.0f streamed, %.0f seen, %.0f lost\n",
              counted["streamed"], counted["seen"], counted["lost"]);
  std::printf("  2,000 reports/s for 10 s, a page taking 0.1 ms per event: %.0f streamed, %.0f seen, %.0f lost\n",
              slow["streamed"], slow["seen"], slow["lost"]);
  const bool complete = full.contains("delay_ms") && short_full.contains("delay_ms") && counted.contains("delay_ms") &&
                        slow.contains("delay_ms") && !close_update.empty() && !close_idle.empty();
  return complete ? 0 : 1;
}
