/*
 * Checks what a Task does when awaited and when dropped: it hands its value or exception to the
 * awaiter, starts lazily, and frees its frame if it never ran. Chains of small coroutines run
 * through block_on() on a runtime with one task thread; the last test needs no runtime.
 */
#include "taskrt/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "taskrt/runtime.hpp"

namespace taskrt {
namespace {

RuntimeOptions one_thread() {
  RuntimeOptions options;
  options.task_threads = 1;
  return options;
}

Task<long long> value(int x) { co_return x; }

Task<long long> sum_of_values(int count) {
  long long sum = 0;
  for (int i = 0; i < count; ++i) {
    sum += co_await value(i);
  }
  co_return sum;
}

TEST(Task, AwaitedTasksHandTheirValuesUp) {
  Runtime rt(one_thread());
  EXPECT_EQ(rt.block_on(sum_of_values(10)), 45);
}

TEST(Task, ALongLoopOfTasksThatFinishAtOnceDoesNotGrowTheStack) {
  // Each finished task resumes its awaiter by transfer, not by a nested
  // call; otherwise this many iterations overflow the thread's stack.
  Runtime rt(one_thread());
  constexpr int count = 300'000;
  // For 300,000 values the sum is 44,999,850,000, which does not fit in 32 bits; hence the long
  // long results.
  EXPECT_EQ(rt.block_on(sum_of_values(count)), static_cast<long long>(count) * (count - 1) / 2);
}

// The co_return is never reached, but it makes this a coroutine, so the exception comes out of the
// await and not out of the call.
Task<int> fails(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}

Task<std::string> catches_inner_failure() {
  std::string seen = "not thrown";
  try {
    co_await fails("inner broke");
  } catch (const std::runtime_error& e) {
    seen = std::string("caught: ") + e.what();
  }
  co_return seen;
}

TEST(Task, AnExceptionReachesTheAwaiter) {
  Runtime rt(one_thread());
  EXPECT_EQ(rt.block_on(catches_inner_failure()), "caught: inner broke");
  EXPECT_THROW(rt.block_on(fails("to the caller")), std::runtime_error);
}

Task<std::unique_ptr<int>> boxed(int x) { co_return std::make_unique<int>(x); }

Task<void> move_only_chain(std::atomic<int>& out) {
  Task<std::unique_ptr<int>> inner = boxed(5);
  std::unique_ptr<int> box = co_await std::move(inner);
  out = *box;
}

TEST(Task, MoveOnlyResultsAndVoidTasks) {
  Runtime rt(one_thread());
  std::atomic<int> out{0};
  rt.block_on(move_only_chain(out));
  EXPECT_EQ(out.load(), 5);
}

Task<void> record_start(bool& started) {
  started = true;
  co_return;
}

TEST(Task, IsLazyAndFreesItsFrameWhenDroppedUnstarted) {
  bool started = false;
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  {
    Task<void> task = record_start(started);
    // Passing the pointer as a parameter, not a capture, puts it into the coroutine frame, which
    // outlives the temporary lambda. Moving flag in leaves the frame as sole owner, so watch
    // expires exactly when that frame is freed.
    auto holder = [](std::shared_ptr<int> held) -> Task<int> { co_return *held; }(std::move(flag));
    Task<void> moved = std::move(task);
    EXPECT_FALSE(task.valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_FALSE(started);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace taskrt
