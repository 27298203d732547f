// The tester firmware version, read when a tester is identified.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vx40b {

struct FirmwareVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;

  friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// "V1.2.0"
std::string to_string(const FirmwareVersion& version);

}  // namespace vx40b
