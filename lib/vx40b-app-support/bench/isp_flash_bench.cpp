// Flashing a 76,080-byte image through IspClient (bootloader wait,
// get-property, erase, write-memory in 56-byte reports, reset) next to a
// bare loop of the very same HID writes, both against the simulated
// bootloader of the tests' fake HID library. The ratio is the client's own
// cost per flash on top of the writes it cannot avoid.
#include <benchmark/benchmark.h>

#include <hidapi.h>

#include "fake_hidapi.h"
#include "ratio_reporter.hpp"
#include "vx40b/isp_client.hpp"

namespace {

using namespace vx40b;

constexpr std::size_t IMAGE_SIZE = 76080;

std::vector<std::uint8_t> image() {
  std::vector<std::uint8_t> out(IMAGE_SIZE);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  return out;
}

bool flash(const std::vector<std::uint8_t>& data) {
  auto client = isp::IspClient::wait_for_bootloader();
  if (!client) return false;
  const auto chunk = isp::chunk_size_for(client->get_property(isp::MaxPacketSize));
  std::size_t last = 0;
  return client->flash_erase_region(0, isp::erase_length_for(data.size())) &&
         client->write_memory(0, data, chunk, [&](std::size_t sent) { last = sent; }) && client->reset() &&
         last == data.size();
}

void BM_IspClientFlash(benchmark::State& state) {
  const auto data = image();
  for (auto _ : state) {
    state.PauseTiming();
    fakehid::reset();
    state.ResumeTiming();
    if (!flash(data)) return state.SkipWithError("flashing failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

// The reports one flash writes, replayed with hid_write alone (the reset
// is left out: it would take the simulated device away).
void BM_BareHidWrites(benchmark::State& state) {
  fakehid::reset();
  if (!flash(image())) return state.SkipWithError("flashing failed");
  auto reports = fakehid::observed().reports;
  reports.pop_back();
  for (auto _ : state) {
    state.PauseTiming();
    fakehid::reset();
    hid_device* device = hid_open(0x1FC9, 0x0021, nullptr);
    state.ResumeTiming();
    if (!device) return state.SkipWithError("open failed");
    for (const auto& r : reports) {
      if (hid_write(device, r.data(), r.size()) != static_cast<int>(r.size())) return state.SkipWithError("write");
    }
    state.PauseTiming();
    hid_close(device);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

BENCHMARK(BM_IspClientFlash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHidWrites)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vx40b::bench::run_with_ratios(argc, argv, {{"BM_IspClientFlash", "BM_BareHidWrites"}});
}
