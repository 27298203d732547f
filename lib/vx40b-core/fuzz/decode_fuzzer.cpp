// Feeds arbitrary bytes through the receive path of the reader thread: the
// frame decoder in chunks of up to one read, then the event decoder on every
// frame. Checks the buffer bound and that good frames re-encode exactly.
#include <cstdint>
#include <cstdlib>

#include "vx40b/device_event.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/frame.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx40b;
  Bytes buffer;
  std::size_t pos = 0;
  while (pos < size) {
    // The first byte of each step chooses the chunk length, as reads of
    // varying size would.
    const std::size_t want = 1 + (data[pos] * 2) % READ_CHUNK;
    ++pos;
    const std::size_t take = std::min(want, size - pos);
    buffer.insert(buffer.end(), data + pos, data + pos + take);
    pos += take;
    check(buffer.size() <= MAX_FRAME_LEN - 1 + READ_CHUNK);

    for (const auto& result : decode_frames(buffer)) {
      const auto* frame = std::get_if<Frame>(&result);
      if (!frame) continue;
      check(frame->payload.size() <= MAX_PAYLOAD);
      check(frame->ack <= ACK_CONFIRMATION);
      Bytes wire = encode_frame(*frame);
      auto again = decode_frames(wire);
      check(again.size() == 1 && std::get<Frame>(again[0]) == *frame && wire.empty());

      auto event = decode_event(*frame);
      if (event) {
        if (const auto* pairs = std::get_if<event::StaticMeasure>(&*event)) {
          check(pairs->pairs.size() == frame->payload[0]);
        }
        if (const auto* pins = std::get_if<event::ButtonCap>(&*event)) {
          check(pins->pins.size() == frame->payload[0]);
        }
      } else {
        check(holds<device_error::InvalidPayload>(event.error()));
      }
    }
    // At most one incomplete frame stays behind.
    check(buffer.size() < MAX_FRAME_LEN);
  }
  return 0;
}
