// The round trip of one DeviceSession::request to the tester simulator over a
// pseudo-terminal, next to a bare write-and-read round trip of the same frame
// sizes over a pseudo-terminal pair with a plain echo thread on the other end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ratio_reporter.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/sim/tester_simulator.hpp"

namespace {

using namespace vx40b;

// The calling thread plays the host on the slave end, while the echo thread answers on the master
// end without decoding anything.
void BM_BarePtyRoundTrip(benchmark::State& state) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  termios tio{};
  tcgetattr(slave, &tio);
  // Without raw mode the terminal would hold bytes back until a newline, echo them and translate
  // some of them.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);

  const Bytes request = encode_frame({code_of(Endpoint::BuzOk), ACK_REQUEST, {}});
  const Bytes confirmation = encode_frame({code_of(Endpoint::BuzOk), ACK_CONFIRMATION, {}});
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::uint8_t buf[64];
    pollfd p{master, POLLIN, 0};
    while (!stop) {
      // The 50 ms limit lets the thread notice stop when no more requests come.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(master, buf, sizeof buf) > 0) (void)!::write(master, confirmation.data(), confirmation.size());
    }
  });

  std::uint8_t buf[64];
  for (auto _ : state) {
    (void)!::write(slave, request.data(), request.size());
    tcdrain(slave);
    std::size_t got = 0;
    pollfd p{slave, POLLIN, 0};
    // A read may return part of the confirmation, so bytes are counted until it is complete.
    while (got < confirmation.size()) {
      ::poll(&p, 1, 50);
      auto n = ::read(slave, buf, sizeof buf);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  // The thread must have ended before the descriptors are closed, since it still polls master.
  stop = true;
  echo.join();
  ::close(slave);
  ::close(master);
}

void BM_SessionRequest(benchmark::State& state) {
  auto sim = sim::TesterSimulator::start({});
  if (!sim) {
    state.SkipWithError(sim.error().c_str());
    return;
  }
  // Session events are ignored; just the replies matter here.
  auto opened = DeviceSession::open((*sim)->port_path(), [](SessionEvent) {});
  if (!opened) {
    state.SkipWithError(device_error_text(opened.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = opened->session->request(Endpoint::BuzOk);
    if (!reply) {
      state.SkipWithError(device_error_text(reply.error()).c_str());
      // SkipWithError does not leave a range-based loop by itself, so the break is needed. The
      // session is still closed below.
      break;
    }
  }
  opened->session->close();
}

// Much of a round trip is spent waiting for another thread, which CPU time would miss. UseRealTime
// also appends "/real_time" to the names, and main has to spell them that way.
BENCHMARK(BM_BarePtyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SessionRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vx40b::bench::run_with_ratios(argc, argv, {{"BM_SessionRequest/real_time", "BM_BarePtyRoundTrip/real_time"}});
}
