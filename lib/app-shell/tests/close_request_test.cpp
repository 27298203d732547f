// A close request of a window's frame goes to its page when the window asks
// for that: the window stays while the page holds the request, closes at once
// once the page closes it, and closes anyway when the page does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"

namespace appshell::testing {
namespace {

using namespace std::chrono_literals;
using headless::ViewId;

constexpr auto HOLD_TIMEOUT = 100ms;

Built built_with(bool page_confirms_close) {
  auto config = test_config({{"core:default", {}}, {"core:window:allow-close", {}}});
  config.windows[0].page_confirms_close = page_confirms_close;
  config.windows[0].close_hold_timeout = HOLD_TIMEOUT;
  // A second window of the same kind, opened by the test where it needs one.
  WindowConfig other = config.windows[0];
  other.label = "other";
  config.windows.push_back(other);
  config.capabilities[0].windows.push_back("other");
  return build(Builder(), config);
}

// Close requests delivered to the page of `view` (also once it is gone).
int requests(headless::Shell& shell, ViewId view) {
  int n = 0;
  for (const auto& delivery : shell.deliveries()) {
    if (delivery.view != view) continue;
    for (const auto& event : delivery.events) n += event.name == CLOSE_REQUESTED_EVENT ? 1 : 0;
  }
  return n;
}

// Runs the main thread's queue for a while: long enough for the hold time-out.
void wait(headless::Shell& shell, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    shell.wait_for_task(10ms);
    shell.run_pending();
  }
}

bool closed(headless::Shell& shell) { return !shell.closed_windows().empty(); }

struct Case {
  const char* name;
  bool page_confirms_close;
  bool listens;
  bool holds;
  bool closes_at_once;
  bool closes_after_timeout;
};

class CloseRequest : public ::testing::TestWithParam<Case> {};

TEST_P(CloseRequest, ClosesOrAsksThePage) {
  const Case& c = GetParam();
  auto built = built_with(c.page_confirms_close);
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const ViewId view = shell.first_view();
  if (c.listens) {
    ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, view));
  }

  EXPECT_EQ(shell.request_close(view), c.closes_at_once);
  shell.run_pending();
  if (c.closes_at_once) {
    EXPECT_EQ(requests(shell, view), 0) << "a window that closes at once asks nobody";
    return;
  }
  EXPECT_EQ(requests(shell, view), 1);
  if (c.holds) {
    auto held = shell.call("plugin:window|hold_close", Json::object(), view);
    ASSERT_TRUE(held && (*held)["ok"] == true) << (held ? held->dump() : "no answer");
  }
  wait(shell, HOLD_TIMEOUT * 4);
  EXPECT_EQ(closed(shell), c.closes_after_timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CloseRequest,
    ::testing::Values(Case{"WithoutPageConfirmation", false, true, false, true, true},
                      Case{"PageNotListening", true, false, false, true, true},
                      Case{"PageSilent", true, true, false, false, true},
                      Case{"PageHolds", true, true, true, false, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(CloseRequestAnswer, APageThatHoldsClosesTheWindowAtOnceWhenItSaysYes) {
  auto built = built_with(true);
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const ViewId view = shell.first_view();
  ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, view));
  EXPECT_FALSE(shell.request_close(view));
  shell.run_pending();
  ASSERT_TRUE(shell.call("plugin:window|hold_close", Json::object(), view));
  wait(shell, HOLD_TIMEOUT * 2);
  ASSERT_FALSE(closed(shell));

  // The operator pressed the close button again while the page decides: asked again.
  EXPECT_FALSE(shell.request_close(view));
  shell.run_pending();
  EXPECT_EQ(requests(shell, view), 2);
  ASSERT_TRUE(shell.call("plugin:window|hold_close", Json::object(), view));

  auto yes = shell.call("plugin:window|close", Json::object(), view);
  ASSERT_TRUE(yes && (*yes)["ok"] == true);
  EXPECT_EQ(shell.closed_windows(), std::vector<std::string>{"main"});
}

TEST(CloseRequestAnswer, AWindowThePageClosesIsNotPutToThePageAgain) {
  auto built = built_with(true);
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const ViewId view = shell.first_view();
  ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, view));
  // File ▸ Quit: the page closes its window itself.
  auto yes = shell.call("plugin:window|close", Json::object(), view);
  ASSERT_TRUE(yes && (*yes)["ok"] == true);
  EXPECT_EQ(shell.closed_windows(), std::vector<std::string>{"main"});
  EXPECT_EQ(requests(shell, view), 0);
}

TEST(CloseRequestAnswer, HoldingWithoutARequestChangesNothing) {
  auto built = built_with(true);
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const ViewId view = shell.first_view();
  ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, view));
  ASSERT_TRUE(shell.call("plugin:window|hold_close", Json::object(), view));
  // A later request is still timed: the earlier hold does not count for it.
  EXPECT_FALSE(shell.request_close(view));
  wait(shell, HOLD_TIMEOUT * 4);
  EXPECT_TRUE(closed(shell));
}

TEST(CloseRequestAnswer, OnlyTheAskedWindowHearsOfIt) {
  auto built = built_with(true);
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const ViewId main = shell.first_view();
  const auto other = shell.view("other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, main));
  ASSERT_TRUE(shell.listen(CLOSE_REQUESTED_EVENT, *other));
  EXPECT_FALSE(shell.request_close(main));
  shell.run_pending();
  EXPECT_EQ(requests(shell, main), 1);
  EXPECT_EQ(requests(shell, *other), 0);
}

}  // namespace
}  // namespace appshell::testing
