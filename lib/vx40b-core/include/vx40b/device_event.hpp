// Tester events decoded from received frames, and the pin records carried in
// measurement payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vx40b/device_error.hpp"
#include "vx40b/frame.hpp"

namespace vx40b {

enum class PinState : std::uint8_t {
  NOT_CONNECTED = 0x00,
  LED_A = 0x01,
  LED_C = 0x02,
  LED_AC = 0x03,
  SHORT = 0x04,
  COM = 0x05,
  BUT0 = 0x10,
  BUT1 = 0x11,
  TCH0 = 0x20,
  TCH1 = 0x21,
};

std::optional<PinState> pin_state_from_byte(std::uint8_t byte);
std::string_view pin_state_name(PinState state);

struct PinPair {
  std::int8_t pin_a;
  PinState state_a;
  std::int8_t pin_b;
  PinState state_b;
  std::int8_t vdrop_ab;
  std::int8_t vdrop_ba;
  friend bool operator==(const PinPair&, const PinPair&) = default;
};

struct PinReading {
  std::int8_t pin;
  PinState state;
  friend bool operator==(const PinReading&, const PinReading&) = default;
};

namespace event {
struct Insert { friend bool operator==(const Insert&, const Insert&) = default; };
struct Remove { friend bool operator==(const Remove&, const Remove&) = default; };
struct CalibDone { friend bool operator==(const CalibDone&, const CalibDone&) = default; };
struct StaticMeasure {
  std::vector<PinPair> pairs;
  friend bool operator==(const StaticMeasure&, const StaticMeasure&) = default;
};
struct ButtonMech {
  std::vector<PinPair> pairs;
  friend bool operator==(const ButtonMech&, const ButtonMech&) = default;
};
struct ButtonCap {
  std::vector<PinReading> pins;
  friend bool operator==(const ButtonCap&, const ButtonCap&) = default;
};
struct Ack {
  Endpoint endpoint;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Unknown {
  std::uint8_t endpoint;  // the raw, unnamed code
  Bytes data;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace event

using DeviceEvent = std::variant<event::Insert,
                                 event::Remove,
                                 event::CalibDone,
                                 event::StaticMeasure,
                                 event::ButtonMech,
                                 event::ButtonCap,
                                 event::Ack,
                                 event::Unknown>;

// "insert", "remove", "calib_done", "static_measure", "button_mech",
// "button_cap", "ack", "unknown".
std::string_view event_kind(const DeviceEvent& event);

// Fails only with device_error::InvalidPayload; the acknowledge byte is not
// looked at.
DeviceResult<DeviceEvent> decode_event(const Frame& frame);

// Payload = count byte n, then n records of 6 bytes.
DeviceResult<std::vector<PinPair>> parse_pairs(Endpoint endpoint, ByteView payload);

// Payload = count byte n, then n records of 2 bytes.
DeviceResult<std::vector<PinReading>> parse_readings(Endpoint endpoint, ByteView payload);

}  // namespace vx40b
