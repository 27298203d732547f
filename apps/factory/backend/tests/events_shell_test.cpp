// The events as a page in the shell receives them: only what it listens to.
#include <gtest/gtest.h>

#include <algorithm>

#include "events.hpp"
#include "test_shell.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

// A page that listens to the tester's events but not to the frame log gets
// no frame records, and the shell tells the sink so.
TEST(PageEvents, APageWithoutTheFrameLogGetsNoFrames) {
  auto tester = test_support::start_simulator();
  testing::TestShell shell(platform_system_access(), {}, {CONNECTION_STATE_EVENT, DEVICE_EVENT});
  ASSERT_TRUE(shell.invoke("connect", {{"port", tester->port_path()}}).ok);
  ASSERT_TRUE(shell.invoke("detect_insert").ok);
  tester->insert_keypad();
  ASSERT_TRUE(shell.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == DEVICE_EVENT; });
  }));
  EXPECT_TRUE(shell.events(RAW_FRAME_EVENT).empty());
  EXPECT_FALSE(shell.handle().listening(RAW_FRAME_EVENT));
  EXPECT_FALSE(shell.events(CONNECTION_STATE_EVENT).empty());
}

}  // namespace
}  // namespace vx40b::factory
