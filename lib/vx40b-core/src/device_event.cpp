/*
 * Turns decoded frames into typed device events. decode_event() picks the event from the frame's
 * code and, for the three measurement codes, passes the payload to parse_pairs() or
 * parse_readings(). Both rely on parse_records(), which checks the size before it reads a record
 * and gives up at the first unknown pin state. A malformed payload therefore ends in an
 * InvalidPayload error, never in a partial list.
 */
#include "vx40b/device_event.hpp"

#include <cstdio>

namespace vx40b {
namespace {

using device_error::InvalidPayload;

std::string hex_byte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

// Checks the count byte and the length, then hands each record to `make`,
// which returns nullopt (with the offending state byte) for an unknown state.
template <class Record, std::size_t RecordSize, class Make>
DeviceResult<std::vector<Record>> parse_records(Endpoint endpoint, ByteView payload, Make make) {
  if (payload.empty()) {
    return tl::unexpected(DeviceError{InvalidPayload{endpoint, "empty payload"}});
  }
  // The count byte is not part of the body it describes. Two records of 6 bytes need 12 body
  // bytes, so the whole payload is 13 bytes long. A count of 0 with nothing after it passes and
  // gives an empty list.
  const std::size_t count = payload[0];
  const std::size_t body = payload.size() - 1;
  if (body != count * RecordSize) {
    return tl::unexpected(DeviceError{InvalidPayload{
        endpoint, "count " + std::to_string(count) + " implies " +
                      std::to_string(count * RecordSize) + " bytes, got " + std::to_string(body)}});
  }
  std::vector<Record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t bad = 0;
    // The size check above keeps this slice inside the payload. With 6-byte records, record 1
    // starts at offset 7.
    auto record = make(payload.subspan(1 + i * RecordSize, RecordSize), bad);
    if (!record) {
      return tl::unexpected(DeviceError{InvalidPayload{endpoint, "unknown pin state " + hex_byte(bad)}});
    }
    records.push_back(*record);
  }
  return records;
}

// Reinterprets the byte as two's complement, so 0xFF becomes -1.
std::int8_t as_signed(std::uint8_t b) { return static_cast<std::int8_t>(b); }

}  // namespace

std::optional<PinState> pin_state_from_byte(std::uint8_t byte) {
  // The valid values have gaps (0x06 to 0x0F, for example), so they are listed one by one. A range
  // check would let the cast produce states that have no name.
  switch (byte) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x10: case 0x11: case 0x20: case 0x21:
      return static_cast<PinState>(byte);
    default:
      return std::nullopt;
  }
}

std::string_view pin_state_name(PinState state) {
  switch (state) {
    case PinState::NOT_CONNECTED: return "NOT_CONNECTED";
    case PinState::LED_A: return "LED_A";
    case PinState::LED_C: return "LED_C";
    case PinState::LED_AC: return "LED_AC";
    case PinState::SHORT: return "SHORT";
    case PinState::COM: return "COM";
    case PinState::BUT0: return "BUT0";
    case PinState::BUT1: return "BUT1";
    case PinState::TCH0: return "TCH0";
    case PinState::TCH1: return "TCH1";
  }
  return "?";
}

std::string_view event_kind(const DeviceEvent& event) {
  static constexpr std::string_view KINDS[] = {"insert",     "remove",      "calib_done",
                                               "static_measure", "button_mech", "button_cap",
                                               "ack",        "unknown"};
  static_assert(std::size(KINDS) == std::variant_size_v<DeviceEvent>);
  // The variant index selects the name, so KINDS must keep the order of DeviceEvent's
  // alternatives. The assertion compares only the number of entries.
  return KINDS[event.index()];
}

DeviceResult<std::vector<PinPair>> parse_pairs(Endpoint endpoint, ByteView payload) {
  return parse_records<PinPair, 6>(endpoint, payload,
                                   [](ByteView r, std::uint8_t& bad) -> std::optional<PinPair> {
                                     const auto a = pin_state_from_byte(r[1]);
                                     // The comma operator stores the offending byte for the error
                                     // text before nullopt is returned.
                                     if (!a) return bad = r[1], std::nullopt;
                                     const auto b = pin_state_from_byte(r[3]);
                                     if (!b) return bad = r[3], std::nullopt;
                                     // The layout is pin, state, pin, state, then two more signed
                                     // bytes.
                                     return PinPair{as_signed(r[0]), *a, as_signed(r[2]), *b,
                                                    as_signed(r[4]), as_signed(r[5])};
                                   });
}

DeviceResult<std::vector<PinReading>> parse_readings(Endpoint endpoint, ByteView payload) {
  return parse_records<PinReading, 2>(
      endpoint, payload, [](ByteView r, std::uint8_t& bad) -> std::optional<PinReading> {
        const auto state = pin_state_from_byte(r[1]);
        if (!state) return bad = r[1], std::nullopt;
        return PinReading{as_signed(r[0]), *state};
      });
}

DeviceResult<DeviceEvent> decode_event(const Frame& frame) {
  const auto endpoint = endpoint_from_code(frame.code);
  // A code without a name is not an error: the event keeps the code and the payload.
  if (!endpoint) return event::Unknown{frame.code, frame.payload};
  switch (*endpoint) {
    case Endpoint::OnInsert: return event::Insert{};
    case Endpoint::OnRemove: return event::Remove{};
    case Endpoint::OnCalibDone: return event::CalibDone{};
    case Endpoint::OnStaticMes:
      // map() runs the lambda only on success; a parse error passes through unchanged.
      return parse_pairs(*endpoint, frame.payload).map([](auto pairs) -> DeviceEvent {
        return event::StaticMeasure{std::move(pairs)};
      });
    case Endpoint::OnButtonMech:
      return parse_pairs(*endpoint, frame.payload).map([](auto pairs) -> DeviceEvent {
        return event::ButtonMech{std::move(pairs)};
      });
    case Endpoint::OnButtonCap:
      return parse_readings(*endpoint, frame.payload).map([](auto pins) -> DeviceEvent {
        return event::ButtonCap{std::move(pins)};
      });
    default:
      // Every other named code becomes an Ack, whatever the frame's ack byte says.
      return event::Ack{*endpoint};
  }
}

}  // namespace vx40b
