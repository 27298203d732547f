/*
 * Checks that time points become whole milliseconds since 1970, cut down rather than rounded and
 * held at 0 before the epoch, and that the current time comes from the same clock.
 */
#include "wall_clock.hpp"

#include <gtest/gtest.h>

namespace vx40b::factory {
namespace {

using namespace std::chrono;

TEST(WallClock, MillisecondsSince1970Truncated) {
  const system_clock::time_point epoch{};
  const struct {
    const char* name;
    system_clock::time_point time;
    std::uint64_t millis;
  } cases[] = {
      {"the epoch", epoch, 0},
      {"before 1970", epoch - 1ms, 0},
      {"long before 1970", epoch - hours(24 * 365), 0},
      {"a microsecond short of 2 s", epoch + 1999999us, 1999},
      {"2024-01-01 00:00:00.123456", sys_days{2024y / January / 1} + 123456us, 1704067200123},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_millis(c.time), c.millis) << c.name;
}

TEST(WallClock, NowIsTheSystemClock) {
  // Two readings bracket the one under test; equal values pass, since all three can fall in one
  // millisecond.
  const auto before = unix_millis(system_clock::now());
  const auto now = unix_millis_now();
  const auto after = unix_millis(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vx40b::factory
