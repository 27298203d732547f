// One tester command from the page through the application's real window to
// the tester simulator and back, next to its two parts measured alone in the
// same window and run: a bare page -> native -> page call (answered at once
// on the main thread) and a bare DeviceSession::request to the same
// simulator on the same session. The command's ratio is its time over the
// sum of the two. Every sample is a fresh child process; the calls are timed
// on the native side (one clock), each round trip as the gap between two
// successive calls of the page, which awaits each answer before the next.
//
//   vx40b-command-window-bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  std::vector<double> echo_us, command_us, bare_us;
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
  auto tester = vx40b::sim::TesterSimulator::start(options);
  if (!tester) {
    std::fprintf(stderr, "%s\n", tester.error().c_str());
    std::_Exit(1);
  }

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
      call.resolver.resolve(Json{{"port", (*tester)->port_path()}, {"calls", CALLS}, {"rounds", ROUNDS}, {"listen", listen}});
    } else if (call.command == "bench_bare") {
      add_gaps(std::exchange(commands, {}), samples.command_us);
      if (bare.joinable()) bare.join();
      auto session = call.app.state<vx40b::factory::AppState>()->device();
      if (!session) {
        std::fprintf(stderr, "not connected\n");
        std::_Exit(1);
      }
      // Off the main thread, as a blocking worker would; the page waits meanwhile.
      bare = std::thread([session, resolver = call.resolver, out = &samples.bare_us] {
        std::vector<double> times;
        for (int i = 0; i < CALLS; ++i) {
          const long long start = now_ns();
          if (!session->request(vx40b::Endpoint::BuzOk)) {
            std::fprintf(stderr, "bare request failed\n");
            std::_Exit(1);
          }
          if (i >= WARM_UP) times.push_back(static_cast<double>(now_ns() - start) / 1e3);
        }
        // The main thread reads these only after the page's next call.
        out->insert(out->end(), times.begin(), times.end());
        resolver.resolve(nullptr);
      });
    } else if (call.command == "bench_done") {
      if (bare.joinable()) bare.join();
      std::printf("echo_us %.3f\ncommand_us %.3f\nbare_us %.3f\nevents %.0f\n", median(samples.echo_us),
                  median(samples.command_us), median(samples.bare_us), call.arg<double>("events"));
      std::fflush(stdout);
      call.resolver.resolve(nullptr);
      call.app.exit(0);
    } else {
      return vx40b::factory::dispatch(call);
    }
    return appshell::Dispatch::handled;
  });

  auto config = vx40b::factory::app_config();
  config.ephemeral_storage = true;
  auto context = appshell::make_context(config, command_bench_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::_Exit(1);
  }
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    std::_Exit(1);
  }
  vx40b::factory::end_process(app->run());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) child(std::strcmp(argv[2], "listen") == 0);
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  vx40b::bench::ensure_display(argc, argv, "1600x1000x24");
  const auto state = std::filesystem::temp_directory_path() / ("vx40b-command-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);

  std::map<std::string, std::map<std::string, std::vector<double>>> all;
  for (int run = 0; run < runs; ++run) {
    for (const char* mode : {"quiet", "listen"}) {
      for (const auto& [key, value] : vx40b::bench::figures(vx40b::bench::run_self({"--child", mode}).out)) {
        all[mode][key].push_back(value);
      }
    }
  }
  std::filesystem::remove_all(state);

  std::printf("%d runs, medians of %d calls per kind in each (%d rounds)\n\n", runs, (CALLS - WARM_UP) * ROUNDS,
              ROUNDS);
  std::printf("| page | buz_ok through the window | bare call page -> native -> page | bare DeviceSession::request | "
              "sum | ratio |\n|---|---|---|---|---|---|\n");
  bool complete = true;
  for (const char* mode : {"quiet", "listen"}) {
    auto& m = all[mode];
    complete = complete && m["command_us"].size() == static_cast<std::size_t>(runs);
    const double command = median(m["command_us"]), echo = median(m["echo_us"]), bare = median(m["bare_us"]);
    std::printf("| %s | %.0f us | %.0f us | %.0f us | %.0f us | %.2f |\n",
                std::strcmp(mode, "listen") == 0 ? "listens to device-event" : "listens to nothing", command, echo,
                bare, echo + bare, echo + bare > 0 ? command / (echo + bare) : 0.0);
  }
  return complete ? 0 : 1;
}
