// Time stamps of the frame log: wall-clock milliseconds since 1970-01-01
// 00:00 UTC, read from the system clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace vx40b::factory {

// 0 for a time before 1970 (a clock set wrong); otherwise truncated to the
// millisecond.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

std::uint64_t unix_millis_now();

}  // namespace vx40b::factory
