/*
 * Turns system clock times into unsigned milliseconds, clamping negative times before the cast
 * because they would wrap to huge values; unix_millis_now relies on that clamp.
 */
#include "wall_clock.hpp"

namespace vx40b::factory {

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();  // the system clock counts from 1970 (C++20)
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace vx40b::factory
