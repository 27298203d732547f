// The bootloader's input reports as a HID read hands them over: the first
// byte is the count the read returned, the rest the report. Only the bytes
// read count: what lies beyond them in the buffer never changes the answer.
// The parameters taken lie inside the packet, in packet order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "vx40b/isp_client.hpp"

using namespace vx40b::isp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t given = std::min(size - 1, INPUT_BUFFER);
  // A count past the buffer is clamped by the parser; one past the bytes
  // given would make the filling below part of the report.
  std::size_t n = data[0];
  if (given < INPUT_BUFFER) n = std::min(n, given);

  std::array<std::uint8_t, INPUT_BUFFER> zeros{};
  std::array<std::uint8_t, INPUT_BUFFER> ones{};
  ones.fill(0xFF);
  std::copy_n(data + 1, given, zeros.begin());
  std::copy_n(data + 1, given, ones.begin());
  const std::size_t read = std::min(n, INPUT_BUFFER);
  std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(read), zeros.end(), 0x00);
  std::fill(ones.begin() + static_cast<std::ptrdiff_t>(read), ones.end(), 0xFF);

  const auto a = parse_response(zeros, n);
  const auto b = parse_response(ones, n);
  check(a.has_value() == b.has_value());
  if (!a) {
    check(a.error() == b.error() && !a.error().empty());
    return 0;
  }
  check(*a == *b);

  check(read >= REPORT_HEADER + 4);
  const std::size_t plen = static_cast<std::size_t>(zeros[2]) | static_cast<std::size_t>(zeros[3]) << 8;
  const std::size_t packet = std::min(plen, read - REPORT_HEADER);
  check(a->tag == zeros[REPORT_HEADER]);
  check(a->params.size() <= zeros[REPORT_HEADER + 3]);
  check(4 + 4 * a->params.size() <= packet);
  for (std::size_t i = 0; i < a->params.size(); ++i) {
    check(a->params[i] == le32(zeros.data() + REPORT_HEADER + 4 + 4 * i));
  }
  return 0;
}
