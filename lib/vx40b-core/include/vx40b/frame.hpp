// Tester frames: the wire format of everything on the tester's serial link.
//
//   0x55 | len (u16 BE) | code | payload | ack | crc16 (BE)
//
// `len` is payload length + 4; the CRC covers code, payload and ack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx40b {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t FRAME_START = 0x55;
inline constexpr std::size_t MAX_PAYLOAD = 1020;
// Shortest frame (empty payload) and longest frame on the wire.
inline constexpr std::size_t MIN_FRAME_LEN = 7;
inline constexpr std::size_t MAX_FRAME_LEN = MAX_PAYLOAD + MIN_FRAME_LEN;

// The acknowledge byte.
inline constexpr std::uint8_t NO_ACK = 0;
inline constexpr std::uint8_t ACK_REQUEST = 1;
inline constexpr std::uint8_t ACK_CONFIRMATION = 2;

// "NO_ACK", "ACK_REQUEST", "ACK_CONFIRMATION"; nullopt above 2.
std::optional<std::string_view> ack_name(std::uint8_t ack);

// The named command codes. Any other code is still a valid frame code.
enum class Endpoint : std::uint8_t {
  Id = 0x00,
  Cfg = 0x01,
  DetectInsert = 0x02,
  OnInsert = 0x03,
  MesStatic = 0x04,
  OnStaticMes = 0x05,
  MesButtonMech = 0x06,
  OnButtonMech = 0x07,
  MesButtonCap = 0x08,
  OnButtonCap = 0x09,
  DetectRemove = 0x0A,
  OnRemove = 0x0B,
  OnCalibDone = 0x0C,
  BuzEr = 0x0D,
  BuzOk = 0x0E,
  EnterBoot = 0x0F,
  Idle = 0xFF,
};

constexpr std::uint8_t code_of(Endpoint e) { return static_cast<std::uint8_t>(e); }

// The named endpoint for a code, or nullopt for codes 0x10-0xFE.
std::optional<Endpoint> endpoint_from_code(std::uint8_t code);

// The CamelCase display name, e.g. "MesStatic".
std::string_view endpoint_name(Endpoint e);

struct Frame {
  std::uint8_t code = 0;
  std::uint8_t ack = NO_ACK;
  Bytes payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct CrcMismatch {
  std::uint16_t expected;  // computed over the received bytes
  std::uint16_t got;       // the frame's CRC field
  friend bool operator==(const CrcMismatch&, const CrcMismatch&) = default;
};

struct InvalidAck {
  std::uint8_t ack;  // above 2
  friend bool operator==(const InvalidAck&, const InvalidAck&) = default;
};

using FrameError = std::variant<CrcMismatch, InvalidAck>;

// "CRC mismatch (expected 0x0ed1, got 0x0ed2)", "invalid ACK byte 0x07".
std::string frame_error_text(const FrameError& error);

using DecodeResult = std::variant<Frame, FrameError>;

// CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, unreflected, no final xor).
std::uint16_t crc16(ByteView data);

// Wire bytes of a frame. The payload must hold at most MAX_PAYLOAD bytes.
Bytes encode_frame(const Frame& frame);

// Settles every complete candidate at the front of `buffer` and removes the
// consumed bytes; an incomplete frame stays at the front for the next call.
// Results come in stream order.
std::vector<DecodeResult> decode_frames(Bytes& buffer);

// "55 00 04 FF 01 0E D1"; empty input gives "".
std::string to_hex(ByteView bytes);

}  // namespace vx40b
