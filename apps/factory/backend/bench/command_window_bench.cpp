// One tester command from the page through the application's real window to
// the tester simulator and back, next to its two parts measured alone in the
// same window and run: a bare page -> native -> page call (answered at once
// on the main thread) and a bare DeviceSession::request to the same
// simulator on the same session. The command's ratio is its time over the
// sum of the two. Every sample is a fresh child process; the calls are timed
// on the native side (one clock), each round trip as the gap between two
// successive calls of the page, which awaits each answer before the next.
//
// The bare request is timed twice: back to back, as a loop of requests
// runs, and each one after the link has idled as long as a bare call takes
// (the median of the round), as it has in the window between two commands.
// The second shows what a request costs when the simulator's and the
// reader's threads wake from a longer sleep; the difference is no thread hop
// of the application.
//
//   vx40b-command-window-bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "app_state.hpp"
#include "appshell/app.hpp"
#include "appshell/json.hpp"
#include "commands.hpp"
#include "startup.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "window_bench_support.hpp"

appshell::AssetTable command_bench_assets();

namespace {

using appshell::Json;
using vx40b::bench::median;
using vx40b::bench::now_ns;

constexpr int CALLS = 400;   // per kind and round
constexpr int ROUNDS = 5;
constexpr int WARM_UP = 20;  // first calls of each sequence left out

struct Samples {
  std::vector<double> echo_us, command_us, bare_us, spaced_us;
};

// The gaps between successive arrivals of one sequence of calls.
void add_gaps(const std::vector<long long>& arrivals, std::vector<double>& out) {
  for (std::size_t i = WARM_UP + 1; i < arrivals.size(); ++i) {
    out.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]) / 1e3);
  }
}

[[noreturn]] void child(bool listen) {
  vx40b::sim::Options options;
  options.keypad.mech_keys = {{"K1", 0, 12}};
  const auto tester = vx40b::bench::or_exit(vx40b::sim::TesterSimulator::start(options));

  Samples samples;
  std::vector<long long> echoes, commands;  // arrivals of the current sequence, main thread
  std::thread bare;

  auto builder = vx40b::factory::make_builder();
  builder.invoke_handler([&](appshell::Invoke& call) {
    const long long arrived = now_ns();
    if (call.command == "buz_ok") {
      if (!echoes.empty()) add_gaps(std::exchange(echoes, {}), samples.echo_us);
      commands.push_back(arrived);
      return vx40b::factory::dispatch(call);
    }
    if (call.command == "bench_echo") {
      echoes.push_back(arrived);
      call.resolver.resolve(nullptr);
    } else if (call.command == "bench_plan") {
      call.resolver.resolve(Json{{"port", tester->port_path()}, {"calls", CALLS}, {"rounds", ROUNDS}, {"listen", listen}});
    } else if (call.command == "bench_bare") {
      add_gaps(std::exchange(commands, {}), samples.command_us);
      if (bare.joinable()) bare.join();
      auto session = call.app.state<vx40b::factory::AppState>()->device();
      if (!session) {
        std::fprintf(stderr, "not connected\n");
        std::_Exit(1);
      }
      const auto gap = std::chrono::nanoseconds(static_cast<long long>(median(samples.echo_us) * 1e3));
      // Off the main thread, as a blocking worker would; the page waits meanwhile.
      bare = std::thread([session, gap, resolver = call.resolver, out = &samples] {
        auto run = [&](std::chrono::nanoseconds idle, std::vector<double>& into) {
          for (int i = 0; i < CALLS; ++i) {
            if (idle.count() > 0) std::this_thread::sleep_for(idle);
            const long long start = now_ns();
            if (!session->request(vx40b::Endpoint::BuzOk)) {
              std::fprintf(stderr, "bare request failed\n");
              std::_Exit(1);
            }
            if (i >= WARM_UP) into.push_back(static_cast<double>(now_ns() - start) / 1e3);
          }
        };
        // The main thread reads these only after the page's next call.
        run(std::chrono::nanoseconds(0), out->bare_us);
        run(gap, out->spaced_us);
        resolver.resolve(nullptr);
      });
    } else if (call.command == "bench_done") {
      if (bare.joinable()) bare.join();
      std::printf("echo_us %.3f\ncommand_us %.3f\nbare_us %.3f\nspaced_us %.3f\nevents %.0f\n",
                  median(samples.echo_us), median(samples.command_us), median(samples.bare_us),
                  median(samples.spaced_us), call.arg<double>("events"));
      std::fflush(stdout);
      call.resolver.resolve(nullptr);
      call.app.exit(0);
    } else {
      return vx40b::factory::dispatch(call);
    }
    return appshell::Dispatch::handled;
  });

  auto app = vx40b::bench::open_window(builder, vx40b::factory::app_config(), command_bench_assets());
  vx40b::factory::end_process(app.run());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) child(std::strcmp(argv[2], "listen") == 0);
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  vx40b::bench::ensure_display(argc, argv, "1600x1000x24");
  const vx40b::bench::StateFolder state("vx40b-command-bench");

  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (int run = 0; run < runs; ++run) {
    for (const char* mode : {"quiet", "listen"}) {
      for (const auto& [key, value] : vx40b::bench::figures(vx40b::bench::run_self({"--child", mode}).out)) {
        all[mode][key].push_back(value);
      }
    }
  }

  std::printf("%d runs, medians of %d calls per kind in each (%d rounds)\n\n", runs, (CALLS - WARM_UP) * ROUNDS,
              ROUNDS);
  bool complete = true;
  std::map<std::string, double> f[2];
  const char* modes[] = {"quiet", "listen"};
  for (int i = 0; i < 2; ++i) {
    auto& m = all[modes[i]];
    complete = complete && m["command_us"].size() == static_cast<std::size_t>(runs);
    for (const char* key : {"command_us", "echo_us", "bare_us", "spaced_us"}) f[i][key] = median(m[key]);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("| figure | page listens to nothing | page listens to device-event |\n|---|---|---|\n");
  auto row = [&](const char* label, const char* key) {
    std::printf("| %s | %.0f us | %.0f us |\n", label, f[0][key], f[1][key]);
  };
  row("buz_ok from the page through the window and back", "command_us");
  row("bare call page -> native -> page", "echo_us");
  row("bare DeviceSession::request, back to back", "bare_us");
  row("bare DeviceSession::request, each after the link idled as long as a bare call", "spaced_us");
  for (const auto& [label, key] : {std::pair{"buz_ok / (bare call + request back to back)", "bare_us"},
                                   std::pair{"buz_ok / (bare call + request after the idle gap)", "spaced_us"}}) {
    std::printf("| ratio %s | %.2f | %.2f |\n", label,
                ratio(f[0]["command_us"], f[0]["echo_us"] + f[0][key]),
                ratio(f[1]["command_us"], f[1]["echo_us"] + f[1][key]));
  }
  return complete ? 0 : 1;
}
