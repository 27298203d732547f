/*
 * Converts between Frame values and wire bytes, and names codes and errors for display.
 * encode_frame() and decode_frames() use the same crc16() over code, payload and ack. The decoder
 * works on a buffer the caller keeps between reads: it searches for a start byte, checks length,
 * completeness, checksum and ack in that order, and leaves an unfinished frame for the next call.
 * After a bad length or checksum it moves on by one byte, so a real frame hidden behind a false
 * start is still found.
 */
#include "vx40b/frame.hpp"

#include <array>
#include <cstdio>

namespace vx40b {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    // Each entry is the CRC effect of one leading byte. For i = 1, seven shifts turn 0x0100 into
    // 0x8000 and the eighth drops the top bit and applies the polynomial, giving 0x1021.
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

std::uint16_t read_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// "0x0ed1" for width 6: lower-case, zero-padded, the prefix counted in.
std::string hex_prefixed(unsigned value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", width - 2, value);
  return text;
}

}  // namespace

std::optional<std::string_view> ack_name(std::uint8_t ack) {
  switch (ack) {
    case NO_ACK: return "NO_ACK";
    case ACK_REQUEST: return "ACK_REQUEST";
    case ACK_CONFIRMATION: return "ACK_CONFIRMATION";
    default: return std::nullopt;
  }
}

std::optional<Endpoint> endpoint_from_code(std::uint8_t code) {
  // The named codes are 0x00 to 0x0F without gaps, plus 0xFF, so the cast cannot yield an unnamed
  // value.
  if (code <= 0x0F || code == 0xFF) return static_cast<Endpoint>(code);
  return std::nullopt;
}

std::string_view endpoint_name(Endpoint e) {
  switch (e) {
    case Endpoint::Id: return "Id";
    case Endpoint::Cfg: return "Cfg";
    case Endpoint::DetectInsert: return "DetectInsert";
    case Endpoint::OnInsert: return "OnInsert";
    case Endpoint::MesStatic: return "MesStatic";
    case Endpoint::OnStaticMes: return "OnStaticMes";
    case Endpoint::MesButtonMech: return "MesButtonMech";
    case Endpoint::OnButtonMech: return "OnButtonMech";
    case Endpoint::MesButtonCap: return "MesButtonCap";
    case Endpoint::OnButtonCap: return "OnButtonCap";
    case Endpoint::DetectRemove: return "DetectRemove";
    case Endpoint::OnRemove: return "OnRemove";
    case Endpoint::OnCalibDone: return "OnCalibDone";
    case Endpoint::BuzEr: return "BuzEr";
    case Endpoint::BuzOk: return "BuzOk";
    case Endpoint::EnterBoot: return "EnterBoot";
    case Endpoint::Idle: return "Idle";
  }
  return "?";
}

std::string frame_error_text(const FrameError& error) {
  if (const auto* crc = std::get_if<CrcMismatch>(&error)) {
    return "CRC mismatch (expected " + hex_prefixed(crc->expected, 6) + ", got " +
           hex_prefixed(crc->got, 6) + ")";
  }
  return "invalid ACK byte " + hex_prefixed(std::get<InvalidAck>(error).ack, 4);
}

std::uint16_t crc16(ByteView data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    // The high byte of the running CRC, combined with the input byte, selects the table entry; one
    // lookup replaces eight bit steps.
    crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
  }
  return crc;
}

Bytes encode_frame(const Frame& frame) {
  const std::size_t body_len = frame.payload.size() + 2;
  // Counts code, ack and the two CRC bytes besides the payload. The largest payload, 1020, gives
  // 1024, sent as 04 00.
  const std::size_t length_field = frame.payload.size() + 4;
  Bytes out;
  out.reserve(body_len + 5);
  out.push_back(FRAME_START);
  out.push_back(static_cast<std::uint8_t>(length_field >> 8));
  out.push_back(static_cast<std::uint8_t>(length_field));
  out.push_back(frame.code);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  out.push_back(frame.ack);
  // Starts at index 3 to skip the start byte and the length. An Idle request without payload
  // covers FF 01 and gets 0x0ED1.
  const std::uint16_t crc = crc16(ByteView(out).subspan(3, body_len));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return out;
}

std::vector<DecodeResult> decode_frames(Bytes& buffer) {
  std::vector<DecodeResult> results;
  // Work with a read position and drop the settled bytes once at the end:
  // the same result as shifting after every step, without the copies.
  std::size_t pos = 0;
  const std::size_t size = buffer.size();
  const std::uint8_t* data = buffer.data();

  while (pos < size) {
    // 1. Skip to the next start byte.
    while (pos < size && data[pos] != FRAME_START) ++pos;
    if (pos == size) break;
    // 2. Need the length field.
    if (size - pos < 3) break;
    // Both later offsets and the frame size depend on it: the ack is at pos + len, the CRC follows
    // it, and the frame takes len + 3 bytes. With len 4 that is 7 bytes.
    const std::size_t len = read_be16(data + pos + 1);
    // 3. Out-of-range length: drop the start byte alone.
    if (len < 4 || len > MAX_PAYLOAD + 4) {
      // This start byte was probably data or noise. Waiting for such a length could hold back good
      // frames behind it.
      ++pos;
      continue;
    }
    // 4. Incomplete frame: keep it for the next read.
    if (size - pos < len + 3) break;
    // 5. Checksum over code, payload and ack.
    const std::uint16_t expected = crc16(ByteView(data + pos + 3, len - 2));
    const std::uint16_t got = read_be16(data + pos + len + 1);
    if (expected != got) {
      results.emplace_back(FrameError{CrcMismatch{expected, got}});
      // The length itself may be damaged, so skipping the whole candidate could lose a good frame
      // inside it.
      ++pos;  // rescan the damaged frame's bytes
      continue;
    }
    // 6./7. A good frame.
    const std::uint8_t ack = data[pos + len];
    if (ack > ACK_CONFIRMATION) {
      // The checksum matched, so the frame's bounds are trusted and it is consumed whole, unlike a
      // CRC mismatch.
      results.emplace_back(FrameError{InvalidAck{ack}});
    } else {
      Frame frame;
      frame.code = data[pos + 3];
      frame.ack = ack;
      // Ends just before the ack byte; with len 4 the range is empty.
      frame.payload.assign(data + pos + 4, data + pos + len);
      results.emplace_back(std::move(frame));
    }
    pos += len + 3;
  }

  // `pos` is at an incomplete frame or at the end of the buffer, so only settled bytes and skipped
  // noise go.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return results;
}

std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  // Without this exit, the size below would wrap around for an empty input.
  if (bytes.empty()) return out;
  // Two digits per byte and a space between bytes: 7 bytes need 20 characters.
  out.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace vx40b
