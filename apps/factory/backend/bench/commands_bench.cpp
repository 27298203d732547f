// One tester command through the whole back-end path (bridge, dispatcher,
// task, blocking request, confirmation, answer) next to a bare
// DeviceSession::request to the same kind of simulated tester; and the rate
// of "raw-frame" events handed to the page while the tester streams key
// reports, next to the rate at which a bare session's sink sees the frames.
// The shell runs on its headless backend: WebKit's own delivery is not in
// these figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ratio_reporter.hpp"
#include "test_shell.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace {

using namespace vx40b;
using factory::testing::Event;
using factory::testing::TestShell;

// Each pass of the two rate benchmarks streams this many reports and then waits for as many
// frames; with 5 iterations a run moves 5 * 20000 = 100000 reports.
constexpr std::size_t STREAMED_REPORTS = 20000;

// Each benchmark starts a simulator of its own, so no tester state carries over from one to the
// next. A failed start throws, because there is no benchmark State here to skip with.
std::unique_ptr<sim::TesterSimulator> start_sim() {
  sim::Options options;
  options.keypad.mech_keys = {{"K1", 0, 12}};
  auto s = sim::TesterSimulator::start(options);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// The baseline for BM_CommandThroughBridge. Opening and closing stay outside the loop, so only the
// request and its reply are timed.
void BM_BareSessionRequest(benchmark::State& state) {
  auto tester = start_sim();
  auto opened = DeviceSession::open(tester->port_path(), [](SessionEvent) {});
  if (!opened) return state.SkipWithError(device_error_text(opened.error()).c_str());
  for (auto _ : state) {
    if (!opened->session->request(Endpoint::BuzOk)) return state.SkipWithError("request failed");
  }
  opened->session->close();
}

// The buz_ok command ends in the same Endpoint::BuzOk request as the baseline, so the difference
// between the two is what the back end adds.
void BM_CommandThroughBridge(benchmark::State& state) {
  auto tester = start_sim();
  TestShell shell;
  if (!shell.invoke("connect", {{"port", tester->port_path()}}).ok) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    if (!shell.invoke("buz_ok").ok) return state.SkipWithError("buz_ok failed");
  }
  shell.invoke("disconnect");
}

void BM_SinkFrameRate(benchmark::State& state) {
  auto tester = start_sim();
  // Atomic, because the sink may run on another thread than the loop that reads it. It is declared
  // before the session, so it is destroyed after it; the sink holds a reference to it.
  std::atomic<std::size_t> frames{0};
  auto opened = DeviceSession::open(tester->port_path(), [&](SessionEvent e) {
    if (std::holds_alternative<session_event::RawFrame>(e)) ++frames;
  });
  if (!opened) return state.SkipWithError(device_error_text(opened.error()).c_str());
  tester->insert_keypad();
  if (!opened->session->request(Endpoint::MesButtonMech)) return state.SkipWithError("scan failed");
  for (auto _ : state) {
    // The counter is never reset, so each pass waits for growth from here: with 150 frames already
    // counted, it ends at 20150.
    const std::size_t start = frames;
    if (!tester->stream_key_reports(std::chrono::microseconds(0), STREAMED_REPORTS)) {
      return state.SkipWithError("the simulator does not stream");
    }
    // Bounds the wait, so that a missing report ends in an error and not in an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames - start < STREAMED_REPORTS) {
      if (std::chrono::steady_clock::now() > deadline) return state.SkipWithError("not every report arrived");
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * STREAMED_REPORTS));
  opened->session->close();
}

void BM_RawFrameEventsToThePage(benchmark::State& state) {
  auto tester = start_sim();
  TestShell shell;
  if (!shell.invoke("connect", {{"port", tester->port_path()}}).ok) return state.SkipWithError("connect failed");
  tester->insert_keypad();
  if (!shell.invoke("mes_button_mech").ok) return state.SkipWithError("scan failed");
  for (auto _ : state) {
    // Drops what the set-up or the last pass left behind, since the predicate below counts the
    // whole list.
    shell.clear_events();
    if (!tester->stream_key_reports(std::chrono::microseconds(0), STREAMED_REPORTS)) {
      return state.SkipWithError("the simulator does not stream");
    }
    const bool all = shell.wait_for(
        [](const std::vector<Event>& events) {
          std::size_t raw = 0;
          for (const auto& e : events) raw += e.name == "raw-frame";
          return raw >= STREAMED_REPORTS;
        },
        std::chrono::seconds(60));
    if (!all) return state.SkipWithError("not every report arrived");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * STREAMED_REPORTS));
  shell.invoke("disconnect");
}

// Real time, because much of the work happens on other threads, which the CPU time of the
// benchmark's own thread leaves out.
BENCHMARK(BM_BareSessionRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommandThroughBridge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SinkFrameRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawFrameEventsToThePage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// The names must match the registered ones, including the suffixes Google Benchmark appends:
// Iterations(5) adds "/iterations:5" and UseRealTime adds "/real_time". A changed registration
// needs its pair changed here.
int main(int argc, char** argv) {
  return vx40b::bench::run_with_ratios(
      argc, argv,
      {{"BM_CommandThroughBridge/real_time", "BM_BareSessionRequest/real_time"},
       {"BM_RawFrameEventsToThePage/iterations:5/real_time", "BM_SinkFrameRate/iterations:5/real_time"}});
}
