// The tester firmware the application carries: a raw flash image for the
// tester's controller, written from flash address 0. Which file it is comes
// from the build setting VX40B_TESTER_FIRMWARE; nothing reads a field of it.
#pragma once

#include <cstdint>
#include <span>

namespace vx40b::factory {

extern const std::span<const std::uint8_t> TESTER_FIRMWARE;

}  // namespace vx40b::factory
