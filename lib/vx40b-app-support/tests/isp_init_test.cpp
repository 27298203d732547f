// The HID library's one-time initialisation: retried after a failure,
// done once for the whole process, also when several threads wait for the
// bootloader at the same time. One test, in a program of its own: the
// initialisation cannot be undone for a next test.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_hidapi.h"
#include "vx40b/isp_client.hpp"

namespace vx40b::isp {
namespace {

using namespace std::chrono_literals;

TEST(IspHidInit, IsRetriedUntilItWorksAndThenNeverAgain) {
  // A library that never comes up: every attempt fails with its text.
  fakehid::Script broken;
  broken.init_failures = 1'000'000;
  fakehid::reset(broken);
  auto failed = IspClient::wait_for_bootloader({30ms, 5ms, 5000ms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::string("timed out waiting for the ISP bootloader (1fc9:0021): HID init failed: ") +
                                fakehid::INIT_TEXT);
  EXPECT_GT(fakehid::observed().init_calls, 1);
  EXPECT_EQ(fakehid::observed().open_attempts, 0);

  // Two more failures, then it works; four threads wait at once.
  fakehid::Script flaky;
  flaky.init_failures = 2;
  fakehid::reset(flaky);
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&outcomes, i] {
      auto client = IspClient::wait_for_bootloader({5s, 1ms, 5000ms});
      outcomes[i] = client ? "open" : client.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "open");
  EXPECT_EQ(fakehid::observed().init_calls, 3);

  auto again = IspClient::wait_for_bootloader({5s, 1ms, 5000ms});
  EXPECT_TRUE(again);
  EXPECT_EQ(fakehid::observed().init_calls, 3);
  for (const auto& m : fakehid::observed().misuse) ADD_FAILURE() << "HID misuse: " << m;
}

}  // namespace
}  // namespace vx40b::isp
