// Decode throughput on a stream of mixed frames, fed in reads of 512 bytes
// as the reader thread does. The baseline is a plain pass over the same
// bytes computing only the CRC, so the ratio shows the decoder's own cost.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <random>

#include "vx40b/device_event.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/frame.hpp"

namespace {

using namespace vx40b;

// The fixed seed gives the same stream on every run, so results can be compared between runs.
// Frames are added whole, so the stream may end slightly above 1 MiB.
Bytes mixed_stream() {
  std::mt19937 rng(7);
  Bytes stream;
  auto append = [&](const Frame& f) {
    auto wire = encode_frame(f);
    stream.insert(stream.end(), wire.begin(), wire.end());
  };
  // A count byte of 20 and 20 records of 6 bytes: a payload of 121 bytes.
  Bytes pairs = {20};
  for (int i = 0; i < 20; ++i) {
    // Pin, state, pin, state, then the two voltage drops as signed bytes: 20 and 0xEC, which is
    // -20.
    Bytes rec = {static_cast<std::uint8_t>(i), 0x01, static_cast<std::uint8_t>(i + 1), 0x02, 20, 0xEC};
    pairs.insert(pairs.end(), rec.begin(), rec.end());
  }
  while (stream.size() < (1u << 20)) {
    switch (rng() % 6) {
      case 0: append({0xFF, ACK_CONFIRMATION, {}}); break;
      case 1: append({0x03, NO_ACK, {}}); break;
      case 2: append({0x05, NO_ACK, pairs}); break;
      // One 6-byte pair record after the count; the next case has two 2-byte readings, (5, 0x21)
      // and (6, 0x20).
      case 3: append({0x07, NO_ACK, {1, 0, 0x11, 12, 0x11, 0, 0}}); break;
      case 4: append({0x09, NO_ACK, {2, 5, 0x21, 6, 0x20}}); break;
      case 5: stream.push_back(static_cast<std::uint8_t>(rng())); break;  // line noise
    }
  }
  return stream;
}

// Built on first use and then shared. The benchmarks call it before their timed loops, so
// generating the stream is not measured.
const Bytes& stream() {
  static const Bytes s = mixed_stream();
  return s;
}

void BM_CrcBaseline(benchmark::State& state) {
  const Bytes& s = stream();
  for (auto _ : state) {
    // The checksums are folded into one value and handed to DoNotOptimize, so the compiler cannot
    // drop the work.
    std::uint16_t acc = 0;
    for (std::size_t pos = 0; pos < s.size(); pos += READ_CHUNK) {
      acc ^= crc16(ByteView(s).subspan(pos, std::min(READ_CHUNK, s.size() - pos)));
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_DecodeFrames(benchmark::State& state) {
  const Bytes& s = stream();
  for (auto _ : state) {
    // Lives across the reads of one pass, because decode_frames leaves an incomplete frame in it
    // for the next read to finish. A new pass starts empty, so no tail of the stream leaks into
    // it.
    Bytes buffer;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < s.size(); pos += READ_CHUNK) {
      const auto end = std::min(pos + READ_CHUNK, s.size());
      buffer.insert(buffer.end(), s.begin() + static_cast<std::ptrdiff_t>(pos),
                    s.begin() + static_cast<std::ptrdiff_t>(end));
      // Counts all results, including those that hold no Frame; the benchmark below filters them.
      frames += decode_frames(buffer).size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_DecodeFramesAndEvents(benchmark::State& state) {
  const Bytes& s = stream();
  for (auto _ : state) {
    Bytes buffer;
    std::size_t events = 0;
    for (std::size_t pos = 0; pos < s.size(); pos += READ_CHUNK) {
      const auto end = std::min(pos + READ_CHUNK, s.size());
      buffer.insert(buffer.end(), s.begin() + static_cast<std::ptrdiff_t>(pos),
                    s.begin() + static_cast<std::ptrdiff_t>(end));
      for (auto& r : decode_frames(buffer)) {
        if (auto* f = std::get_if<Frame>(&r)) events += decode_event(*f).has_value();
      }
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_CrcBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFramesAndEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names a benchmark and its baseline, spelled as registered above.
  return vx40b::bench::run_with_ratios(argc, argv,
                                       {{"BM_DecodeFrames", "BM_CrcBaseline"},
                                        {"BM_DecodeFramesAndEvents", "BM_CrcBaseline"}});
}
