/*
 * Checks how a received frame becomes a typed DeviceEvent or an error text. Each case hands
 * decode_event a frame built by hand from code, acknowledge byte and payload, then compares the
 * whole event or the exact message. No port or session is involved. The last test checks the set
 * of pin states the decoder can accept.
 */
#include "vx40b/device_event.hpp"

#include <gtest/gtest.h>

namespace vx40b {
namespace {

// Takes ints so that the tables can mix hex and decimal without narrowing errors. Each value is
// cut to its low eight bits.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A decode that unexpectedly succeeds yields its event kind as text, so the failed comparison
// shows what came out instead of reading a missing error.
std::string error_of(const DeviceResult<DeviceEvent>& r) {
  return r ? std::string("no error, kind ") + std::string(event_kind(*r)) : device_error_text(r.error());
}

// The first payload byte counts the records, which take 6 bytes for pin pairs and 2 for single
// readings. A count of 2 therefore needs 12 or 4 bytes after it, and the count byte itself is left
// out of the "got" figure.
TEST(DecodeEvent, PayloadErrors) {
  const struct {
    std::uint8_t code;
    Bytes payload;
    const char* message;
  } cases[] = {
      {0x05, {}, "invalid payload for OnStaticMes: empty payload"},
      {0x07, bytes_of({0x02, 1, 0x11, 2, 0x11, 0, 0}),
       "invalid payload for OnButtonMech: count 2 implies 12 bytes, got 6"},
      {0x05, bytes_of({0x01, 3, 0x01, 7, 0x06, 0, 0}), "invalid payload for OnStaticMes: unknown pin state 0x06"},
      {0x05, bytes_of({0x01, 3, 0x30, 7, 0x06, 0, 0}), "invalid payload for OnStaticMes: unknown pin state 0x30"},
      // only the first bad record is reported
      {0x05, bytes_of({0x02, 3, 0x01, 7, 0x02, 0, 0, 3, 0x12, 7, 0x13, 0, 0}),
       "invalid payload for OnStaticMes: unknown pin state 0x12"},
      {0x09, {}, "invalid payload for OnButtonCap: empty payload"},
      {0x09, bytes_of({0x01, 5, 0x22}), "invalid payload for OnButtonCap: unknown pin state 0x22"},
      {0x09, bytes_of({0x02, 5, 0x21}), "invalid payload for OnButtonCap: count 2 implies 4 bytes, got 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_event({c.code, NO_ACK, c.payload})), c.message);
  }
}

TEST(DecodeEvent, StaticMeasurePairs) {
  auto empty = decode_event({0x05, NO_ACK, bytes_of({0x00})});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DeviceEvent{event::StaticMeasure{}});

  // One record: pin 3 in state 0x01, pin 7 in state 0x02, then two signed bytes. 0x20 reads as 32
  // and 0xE0 as 224 - 256 = -32.
  auto one = decode_event({0x05, NO_ACK, bytes_of({0x01, 0x03, 0x01, 0x07, 0x02, 0x20, 0xE0})});
  ASSERT_TRUE(one);
  const DeviceEvent expected = event::StaticMeasure{{PinPair{3, PinState::LED_A, 7, PinState::LED_C, 32, -32}}};
  EXPECT_EQ(*one, expected);
  EXPECT_EQ(event_kind(*one), "static_measure");
}

TEST(DecodeEvent, KeyReports) {
  // Pin numbers are signed too, so 0xFF gives pin -1. 0x7F and 0x80 are the two ends of the signed
  // byte range, 127 and -128.
  auto mech = decode_event({0x07, ACK_REQUEST, bytes_of({0x01, 0xFF, 0x11, 12, 0x10, 0x7F, 0x80})});
  ASSERT_TRUE(mech);
  const DeviceEvent pressed = event::ButtonMech{{PinPair{-1, PinState::BUT1, 12, PinState::BUT0, 127, -128}}};
  EXPECT_EQ(*mech, pressed);

  auto cap = decode_event({0x09, NO_ACK, bytes_of({0x01, 0x05, 0x21})});
  ASSERT_TRUE(cap);
  const DeviceEvent touched = event::ButtonCap{{PinReading{5, PinState::TCH1}}};
  EXPECT_EQ(*cap, touched);

  auto none = decode_event({0x09, NO_ACK, bytes_of({0x00})});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, DeviceEvent{event::ButtonCap{}});
}

TEST(DecodeEvent, KindsByCode) {
  const struct {
    std::uint8_t code;
    Bytes payload;
    DeviceEvent expected;
  } cases[] = {
      {0x03, bytes_of({0xDE, 0xAD}), event::Insert{}},
      {0x0B, {}, event::Remove{}},
      {0x0C, bytes_of({0x01}), event::CalibDone{}},
      {0x01, {}, event::Ack{Endpoint::Cfg}},
      {0x00, bytes_of({0x56, 0x58}), event::Ack{Endpoint::Id}},
      {0x0F, {}, event::Ack{Endpoint::EnterBoot}},
      {0xFF, {}, event::Ack{Endpoint::Idle}},
      {0x42, bytes_of({0xAA}), event::Unknown{0x42, bytes_of({0xAA})}},
      {0x10, {}, event::Unknown{0x10, {}}},
  };
  for (const auto& c : cases) {
    for (std::uint8_t ack : {NO_ACK, ACK_CONFIRMATION}) {  // the ack byte does not matter
      auto r = decode_event({c.code, ack, c.payload});
      ASSERT_TRUE(r) << int(c.code);
      EXPECT_EQ(*r, c.expected) << "code " << int(c.code);
    }
  }
}

// Tries all 256 byte values, so a state added to or lost from the decoder changes the count. An
// accepted byte must keep its value as the enum's number.
TEST(PinStates, ClosedSetOfTen) {
  int valid = 0;
  for (int b = 0; b < 256; ++b) {
    if (auto s = pin_state_from_byte(static_cast<std::uint8_t>(b))) {
      ++valid;
      EXPECT_EQ(static_cast<int>(*s), b);
    }
  }
  EXPECT_EQ(valid, 10);
  EXPECT_EQ(pin_state_name(PinState::NOT_CONNECTED), "NOT_CONNECTED");
  EXPECT_EQ(pin_state_name(PinState::TCH1), "TCH1");
}

}  // namespace
}  // namespace vx40b
