/*
 * Pins down the byte layout and stream handling of the frame codec with fixed wire strings and
 * hand-built buffers. The layout these tests hold is start byte 0x55, big-endian length, code,
 * payload, ack, big-endian CRC; the length counts everything after itself, so it equals payload
 * size plus 4. decode_frames shortens the buffer it is given and leaves an unfinished tail for the
 * next read, so the tests check both the results and what remains in the buffer.
 */
#include "vx40b/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx40b {
namespace {

// Takes ints so that tests can list plain literals; each is cut to its low byte, so values belong
// in 0 to 255.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Renders decode results so that a whole stream can be compared at once.
std::string describe(const std::vector<DecodeResult>& results) {
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += " | ";
    if (const auto* f = std::get_if<Frame>(&r)) {
      // The braces build a one-byte vector holding the code; parentheses would build a vector of
      // that many zero bytes. The ack prints in decimal, the code and payload in hex.
      out += "frame " + to_hex(Bytes{f->code}) + " ack " + std::to_string(f->ack) + " [" +
             to_hex(f->payload) + "]";
    } else {
      out += frame_error_text(std::get<FrameError>(r));
    }
  }
  return out;
}

TEST(Crc16, CheckValueAndTable) {
  const std::string check = "123456789";
  // 0x29B1 is the published check value of CRC-16 with polynomial 0x1021 and initial value 0xFFFF.
  // Using size() keeps the string's terminating zero out of the sum.
  EXPECT_EQ(crc16(ByteView(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x29B1);
  EXPECT_EQ(crc16({}), 0xFFFF);  // the initial value, no final xor
  // These are the code and ack of the idle request, and the result is the 0E D1 that ends its wire
  // form: the start byte and length are not part of the CRC.
  EXPECT_EQ(crc16(bytes_of({0xFF, 0x01})), 0x0ED1);
}

struct EncodeCase {
  const char* name;
  Frame frame;
  const char* wire;
};

TEST(EncodeFrame, WorkedExamples) {
  // The payload sits between code and ack. For "cfg 64/100" the length is 1 + 2 + 1 + 2 = 6,
  // followed by code 01, payload 40 64, ack 01 and CRC 38 16.
  const EncodeCase cases[] = {
      {"idle request", {0xFF, ACK_REQUEST, {}}, "55 00 04 FF 01 0E D1"},
      {"idle confirmation", {0xFF, ACK_CONFIRMATION, {}}, "55 00 04 FF 02 3E B2"},
      {"buzzer ok", {0x0E, ACK_REQUEST, {}}, "55 00 04 0E 01 2E 21"},
      {"detect insert", {0x02, ACK_REQUEST, {}}, "55 00 04 02 01 6B 4C"},
      {"cfg 64/100", {0x01, ACK_REQUEST, {0x40, 0x64}}, "55 00 06 01 40 64 01 38 16"},
      {"cap pins 0,1", {0x08, ACK_REQUEST, {0x00, 0x01}}, "55 00 06 08 00 01 01 22 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_frame(c.frame)), c.wire) << c.name;
  }
}

TEST(EncodeFrame, RoundTripsLongestPayload) {
  // With 0x55 in every payload byte, the frame survives only if the decoder goes by the length and
  // does not restart at a start byte inside a frame. The length is 0x0400 = 1024, so the payload
  // is 1020 bytes and the whole frame 1027.
  Frame frame{0x42, NO_ACK, Bytes(MAX_PAYLOAD, 0x55)};  // start bytes inside the payload
  Bytes wire = encode_frame(frame);
  ASSERT_EQ(wire.size(), MAX_FRAME_LEN);
  EXPECT_EQ(wire[1], 0x04);
  EXPECT_EQ(wire[2], 0x00);
  auto results = decode_frames(wire);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<Frame>(results[0]), frame);
  EXPECT_TRUE(wire.empty());
}

// Shared building blocks for the streams below. Neither holds a second 0x55, so a rescan inside
// one cannot find a false start.
const Bytes IDLE_REQ = bytes_of({0x55, 0x00, 0x04, 0xFF, 0x01, 0x0E, 0xD1});
const Bytes BUZ_OK_REQ = bytes_of({0x55, 0x00, 0x04, 0x0E, 0x01, 0x2E, 0x21});

struct DecodeCase {
  const char* name;
  Bytes stream;
  const char* expected;      // describe() of the results
  std::size_t left_in_buffer;
};

TEST(DecodeFrames, Streams) {
  Bytes valid_ack7 = encode_frame({0x0E, 7, {}});
  Bytes bad_crc = IDLE_REQ;
  bad_crc.back() = 0xD2;

  // Noise and impossible lengths vanish without a result, while a bad CRC or ack yields an error.
  // In the length 2 case, trusting the length would swallow 5 bytes and with them the start of the
  // real frame; dropping just the 0x55 lets the scan reach it. Length 1025 is one above the
  // maximum and must not make the decoder wait for more data.
  const DecodeCase cases[] = {
      {"empty buffer", {}, "", 0},
      {"two frames in one chunk", concat({IDLE_REQ, BUZ_OK_REQ}),
       "frame FF ack 1 [] | frame 0E ack 1 []", 0},
      {"noise without a start byte is dropped", Bytes(12, 0xA5), "", 0},
      {"noise before a frame", concat({bytes_of({1, 2, 3}), IDLE_REQ}), "frame FF ack 1 []", 0},
      {"length 2 drops only the start byte", concat({bytes_of({0x55, 0x00, 0x02}), IDLE_REQ}),
       "frame FF ack 1 []", 0},
      {"length 1025 drops only the start byte", concat({bytes_of({0x55, 0x04, 0x01}), IDLE_REQ}),
       "frame FF ack 1 []", 0},
      {"bad crc then rescan", concat({bad_crc, BUZ_OK_REQ}),
       "CRC mismatch (expected 0x0ed1, got 0x0ed2) | frame 0E ack 1 []", 0},
      {"ack 7 is consumed whole", concat({valid_ack7, IDLE_REQ}),
       "invalid ACK byte 0x07 | frame FF ack 1 []", 0},
      {"unnamed code is a frame", encode_frame({0x42, NO_ACK, {0xAA}}), "frame 42 ack 0 [AA]", 0},
      {"lone start byte waits", bytes_of({0x55}), "", 1},
      {"start and half a length wait", bytes_of({0x55, 0x00}), "", 2},
      {"incomplete frame stays", concat({IDLE_REQ, bytes_of({0x55, 0x00, 0x04, 0xFF})}),
       "frame FF ack 1 []", 4},
  };
  for (const auto& c : cases) {
    // Decoding consumes its argument, so each case works on a copy of the const stream.
    Bytes buffer = c.stream;
    EXPECT_EQ(describe(decode_frames(buffer)), c.expected) << c.name;
    EXPECT_EQ(buffer.size(), c.left_in_buffer) << c.name;
  }
}

TEST(DecodeFrames, FrameSplitOverReadsDecodesOnceWhenComplete) {
  // Seven payload bytes make 14 on the wire, delivered as 3, 2 and 9. The first read ends right
  // after the length, the second after the first payload byte.
  const Bytes wire = encode_frame({0x05, NO_ACK, {0x01, 0x03, 0x01, 0x07, 0x02, 0x20, 0xE0}});
  Bytes buffer;
  std::size_t offset = 0;
  for (std::size_t chunk : {3u, 2u}) {
    buffer.insert(buffer.end(), wire.begin() + offset, wire.begin() + offset + chunk);
    offset += chunk;
    EXPECT_TRUE(decode_frames(buffer).empty());
    EXPECT_EQ(buffer.size(), offset);  // nothing consumed while incomplete
  }
  buffer.insert(buffer.end(), wire.begin() + offset, wire.end());
  auto results = decode_frames(buffer);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<Frame>(results[0]).payload.size(), 7u);
  EXPECT_TRUE(buffer.empty());
}

TEST(DecodeFrames, LongAnnouncedFrameHoldsUntilCompleteThenRescans) {
  // A start byte announcing a 1000-byte payload (L = 1004), followed by real
  // frames: nothing decodes until 1007 bytes are there, then the CRC fails
  // and the rescan finds the frames inside.
  Bytes buffer = bytes_of({0x55, 0x03, 0xEC});
  // 3 header bytes plus 10 frames of 7 make the 73 bytes expected below. After the CRC failure
  // only the false start may be dropped, or these frames would be lost with it.
  for (int i = 0; i < 10; ++i) buffer.insert(buffer.end(), IDLE_REQ.begin(), IDLE_REQ.end());
  EXPECT_TRUE(decode_frames(buffer).empty());
  EXPECT_EQ(buffer.size(), 73u);

  while (buffer.size() < 1007) buffer.push_back(0x00);
  auto results = decode_frames(buffer);
  ASSERT_EQ(results.size(), 11u);
  EXPECT_TRUE(std::holds_alternative<FrameError>(results[0]));
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(std::get<Frame>(results[i]).code, 0xFF);
  }
  EXPECT_TRUE(buffer.empty());  // the zero filler holds no start byte
}

TEST(DecodeFrames, EmptyPayloadBothDirections) {
  for (std::uint8_t ack : {ACK_REQUEST, ACK_CONFIRMATION, NO_ACK}) {
    Bytes buffer = encode_frame({0x03, ack, {}});
    EXPECT_EQ(buffer.size(), MIN_FRAME_LEN);
    auto results = decode_frames(buffer);
    ASSERT_EQ(results.size(), 1u);
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // commas into separate macro arguments.
    EXPECT_EQ(std::get<Frame>(results[0]), (Frame{0x03, ack, {}}));
  }
}

TEST(Names, EndpointsAcksAndHex) {
  int named = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    auto e = endpoint_from_code(static_cast<std::uint8_t>(code));
    if (e) {
      ++named;
      EXPECT_EQ(code_of(*e), code);
    }
  }
  // Adding or removing a named endpoint changes this count, so update it along with the enum.
  EXPECT_EQ(named, 17);
  EXPECT_EQ(endpoint_name(Endpoint::MesButtonCap), "MesButtonCap");
  EXPECT_EQ(endpoint_name(Endpoint::Idle), "Idle");
  EXPECT_FALSE(endpoint_from_code(0x10));
  EXPECT_FALSE(endpoint_from_code(0xFE));

  EXPECT_EQ(ack_name(ACK_CONFIRMATION), "ACK_CONFIRMATION");
  EXPECT_FALSE(ack_name(3));

  EXPECT_EQ(to_hex(bytes_of({0x0A})), "0A");
  EXPECT_EQ(to_hex({}), "");
  // The computed CRC comes first, the received one second. Error texts use lower-case hex, unlike
  // to_hex.
  EXPECT_EQ(frame_error_text(CrcMismatch{0x0000, 0xFFFF}),
            "CRC mismatch (expected 0x0000, got 0xffff)");
  EXPECT_EQ(frame_error_text(InvalidAck{0xFF}), "invalid ACK byte 0xff");
}

}  // namespace
}  // namespace vx40b
