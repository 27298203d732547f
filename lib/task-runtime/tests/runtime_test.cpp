#include "taskrt/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vx40b/test_support.hpp"

namespace taskrt {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Reports;
using vx40b::test_support::count_threads;
using vx40b::test_support::wait_until;

// The buffer has the 16 bytes Linux needs for a name with its NUL; "taskrt-blocking" has 15
// characters and just fits. Because it is zeroed, a failing call gives an empty name.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

RuntimeOptions options_with(std::size_t task_threads) {
  RuntimeOptions options;
  options.task_threads = task_threads;
  options.blocking.keep_alive = 60s;
  return options;
}

// Takes work by value so that the coroutine frame owns it; a reference could dangle before the
// lazy task first runs.
Task<tl::expected<int, TaskFailure>> blocking_int(Runtime& rt, std::function<int()> work) {
  co_return co_await rt.blocking(std::move(work));
}

TEST(Runtime, BlockingWorkGivesItsResult) {
  Runtime rt(options_with(2));
  auto result = rt.block_on(blocking_int(rt, [] { return 6 * 7; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

Task<std::unique_ptr<std::string>> blocking_move_only(Runtime& rt) {
  auto result = co_await rt.blocking([] { return std::make_unique<std::string>("bytes"); });
  co_return std::move(result).value();
}

TEST(Runtime, BlockingWorkMayReturnMoveOnlyValues) {
  Runtime rt(options_with(1));
  auto text = rt.block_on(blocking_move_only(rt));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "bytes");
}

Task<tl::expected<void, TaskFailure>> blocking_void(Runtime& rt, std::function<void()> work) {
  co_return co_await rt.blocking(std::move(work));
}

TEST(Runtime, BlockingWorkThatThrowsYieldsAFailureText) {
  Runtime rt(options_with(2));
  for (const auto& c : testing::every_kind_of_throw()) {
    SCOPED_TRACE(c.name);
    auto result = rt.block_on(blocking_void(rt, c.thrower));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "task failed: " + c.text);
  }
  // The same work without a throw succeeds, so the failures came from it.
  EXPECT_TRUE(rt.block_on(blocking_void(rt, [] {})).has_value());
}

// The flags start at the opposite of what the test expects, so an answer that was never stored
// fails the test.
struct Where {
  bool task_before = false;
  bool work_on_task_thread = true;
  std::string work_thread;
  bool task_after = false;
  std::string task_thread_after;
};

Task<Where> where_things_run(Runtime& rt) {
  Where where;
  where.task_before = rt.on_task_thread();
  // on_task_thread() compares a thread-local pointer that only worker_main() sets, so it is false
  // on a pool thread.
  auto seen = co_await rt.blocking([&rt] { return std::make_pair(rt.on_task_thread(), current_thread_name()); });
  where.work_on_task_thread = seen->first;
  where.work_thread = seen->second;
  where.task_after = rt.on_task_thread();
  where.task_thread_after = current_thread_name();
  co_return where;
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndTheTaskResumesOnATaskThread) {
  Runtime rt(options_with(2));
  const Where where = rt.block_on(where_things_run(rt));
  EXPECT_TRUE(where.task_before);
  EXPECT_FALSE(where.work_on_task_thread);
  EXPECT_EQ(where.work_thread, "taskrt-blocking");
  EXPECT_TRUE(where.task_after);
  EXPECT_EQ(where.task_thread_after, "taskrt-task");
}

Task<void> wait_for_probe(Runtime& rt, const Gate& probe_ran, std::atomic<int>& saw_probe, std::atomic<int>& ended) {
  auto saw = co_await rt.blocking([&probe_ran] { return probe_ran.wait(10s); });
  // A failed job and a gate wait that timed out both count as not having seen the probe.
  if (saw.value_or(false)) {
    ++saw_probe;
  }
  ++ended;
}

Task<void> probe(Gate& probe_ran) {
  probe_ran.open();
  co_return;
}

TEST(Runtime, ATaskWaitingForBlockingWorkLeavesItsThreadFree) {
  // One task thread: the probe can only run while every waiting task has
  // given the thread back, and the waiting work only ends once it ran.
  Runtime rt(options_with(1));
  Gate probe_ran;
  std::atomic<int> saw_probe{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rt.spawn(wait_for_probe(rt, probe_ran, saw_probe, ended)));
  }
  ASSERT_TRUE(rt.spawn(probe(probe_ran)));
  ASSERT_TRUE(wait_until([&] { return ended == 10; }, 30s));
  EXPECT_EQ(saw_probe.load(), 10);
}

Task<int> add_in_steps(Runtime& rt, int base) {
  int sum = 0;
  for (int step = 0; step < 3; ++step) {
    auto part = co_await rt.blocking([base, step] { return base + step; });
    sum += part.value();
  }
  co_return sum;
}

Task<void> add_to_total(Runtime& rt, int base, std::atomic<long>& total, std::atomic<int>& ended) {
  total += co_await add_in_steps(rt, base);
  ++ended;
}

TEST(Runtime, ManyConcurrentTasksAllComplete) {
  Runtime rt(options_with(2));
  constexpr int tasks = 300;
  std::atomic<long> total{0};
  std::atomic<int> ended{0};
  long expected = 0;
  for (int i = 0; i < tasks; ++i) {
    ASSERT_TRUE(rt.spawn(add_to_total(rt, i, total, ended)));
    // add_in_steps() gives (i + 0) + (i + 1) + (i + 2) = 3i + 3, for example 18 for i = 5. Over
    // all 300 tasks that makes 135450.
    expected += 3L * i + 3;
  }
  ASSERT_TRUE(wait_until([&] { return ended == tasks; }, 30s));
  EXPECT_EQ(total.load(), expected);
}

// The co_return makes this a coroutine, so thrower runs on a task thread and its exception lands
// in run_spawned(), not in the code that calls spawn().
Task<void> throw_out(std::function<void()> thrower) {
  thrower();
  co_return;
}

Task<void> mark(std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

TEST(Runtime, AnExceptionOutOfASpawnedTaskIsReportedAndTheRuntimeCarriesOn) {
  for (const auto& c : testing::every_kind_of_throw()) {
    SCOPED_TRACE(c.name);
    Reports reports;
    RuntimeOptions options = options_with(1);
    options.on_task_error = reports.hook();
    Runtime rt(std::move(options));
    ASSERT_TRUE(rt.spawn(throw_out(c.thrower)));
    ASSERT_TRUE(wait_until([&] { return !reports.snapshot().empty(); }));
    EXPECT_EQ(reports.snapshot(), std::vector<std::string>{"task failed: " + c.text});

    std::atomic<bool> ran{false};
    ASSERT_TRUE(rt.spawn(mark(ran)));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  }
}

TEST(Runtime, StartsItsThreadsOnFirstUse) {
  Runtime rt(options_with(2));
  // The constructor starts no task threads. The first spawn() finds the state idle and calls
  // start_locked() under the mutex, so running() is already true when spawn() returns.
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(count_threads("taskrt-task"), 0u);

  std::atomic<bool> ran{false};
  ASSERT_TRUE(rt.spawn(mark(ran)));
  EXPECT_TRUE(rt.running());
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  // Each thread names itself only once it runs, so the second one may show up after the task has
  // already finished.
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt-task") == 2; }));
}

Task<void> finish_after_work(Runtime& rt, const Gate& gate, std::atomic<int>& resumed) {
  auto opened = co_await rt.blocking([&gate] { return gate.wait(); });
  // Counts only a task that resumed on a task thread with the gate really open; a timed-out wait
  // gives false.
  if (opened.value_or(false) && rt.on_task_thread()) {
    ++resumed;
  }
}

TEST(Runtime, ShutdownLetsTasksWaitingForBlockingWorkFinishThenJoinsEveryThread) {
  Runtime rt(options_with(2));
  Gate gate;
  std::atomic<int> resumed{0};
  constexpr int tasks = 8;
  for (int i = 0; i < tasks; ++i) {
    ASSERT_TRUE(rt.spawn(finish_after_work(rt, gate, resumed)));
  }
  std::thread stopper([&] { rt.shutdown(); });

  std::atomic<bool> late_ran{false};
  // Spawns until one is refused, which marks the step from running to draining. Any mark() task
  // accepted before that counts as outstanding, so shutdown() waits for it too.
  ASSERT_TRUE(wait_until([&] { return !rt.spawn(mark(late_ran)); }));
  EXPECT_EQ(resumed.load(), 0);  // still held by the gate
  // While draining, resume_later() still queues coroutines, so the held tasks can finish;
  // shutdown() goes on once outstanding_ reaches 0.
  gate.open();
  stopper.join();

  EXPECT_EQ(resumed.load(), tasks);
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt") == 0; }));
}

// Sets a flag when the task frame that holds it is freed.
struct FreedFlag {
  std::atomic<bool>* freed;
  explicit FreedFlag(std::atomic<bool>& flag) : freed(&flag) {}
  // The moved-from object loses its pointer, so moving the flag into the coroutine frame does not
  // set it; only the last holder does.
  FreedFlag(FreedFlag&& other) noexcept : freed(std::exchange(other.freed, nullptr)) {}
  ~FreedFlag() {
    if (freed) {
      *freed = true;
    }
  }
};

Task<void> hold(FreedFlag /*flag*/, std::atomic<bool>& ran) {
  ran = true;
  co_return;
}

// Shutting down a runtime that never started takes it straight from idle to stopped. spawn() then
// neither starts threads nor queues the task: it destroys the suspended root coroutine, and with
// it the task and its flag.
TEST(Runtime, ATaskSpawnedAfterShutdownIsFreedWithoutRunning) {
  Runtime rt(options_with(1));
  rt.shutdown();
  std::atomic<bool> freed{false};
  std::atomic<bool> ran{false};
  EXPECT_FALSE(rt.spawn(hold(FreedFlag(freed), ran)));
  EXPECT_TRUE(freed.load());
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, DestructorJoinsTaskAndBlockingThreads) {
  {
    Runtime rt(options_with(2));
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(rt.block_on(blocking_int(rt, [i] { return i; })).has_value());
    }
    // Blocking threads stay for their 60 s keep-alive, task threads for good.
    ASSERT_TRUE(wait_until([] { return count_threads("taskrt-task") == 2; }));
    EXPECT_GE(count_threads("taskrt-blocking"), 1u);
  }
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt") == 0; }));
}

// What blocking_then hands over, and where.
struct Handed {
  std::optional<std::string> value;
  std::optional<std::string> failure;
  std::string then_thread;
  bool then_on_task_thread = true;
  std::string released_on;  // the thread that freed what f and then held
};

// Records the thread that frees it (the last copy).
struct ReleaseProbe {
  struct Mark {
    explicit Mark(std::promise<std::string>& p) : freed(p) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { freed.set_value(current_thread_name()); }
    std::promise<std::string>& freed;
  };
  std::promise<std::string> freed;
  std::future<std::string> freed_on = freed.get_future();
  std::shared_ptr<Mark> mark = std::make_shared<Mark>(freed);
};

Handed run_blocking_then(Runtime& rt, std::function<std::string()> work) {
  Handed handed;
  Gate done;
  ReleaseProbe probe;
  {
    // Both hold the probe; no copy stays here.
    auto f = [work, mark = probe.mark] { return work(); };
    auto then = [&rt, &handed, &done, mark = std::move(probe.mark)](tl::expected<std::string, TaskFailure> outcome) {
      if (outcome) handed.value = *outcome;
      else handed.failure = outcome.error().message;
      handed.then_thread = current_thread_name();
      handed.then_on_task_thread = rt.on_task_thread();
      done.open();
    };
    rt.blocking_then(std::move(f), std::move(then));
  }
  EXPECT_TRUE(done.wait());
  if (probe.freed_on.wait_for(10s) == std::future_status::ready) handed.released_on = probe.freed_on.get();
  return handed;
}

TEST(Runtime, BlockingThenHandsTheOutcomeOverOnTheWorkerWithoutATaskThread) {
  Runtime rt(options_with(2));
  const auto ok = run_blocking_then(rt, [] { return std::string("answer"); });
  EXPECT_EQ(ok.value, "answer");
  EXPECT_EQ(ok.failure, std::nullopt);
  EXPECT_EQ(ok.then_thread, "taskrt-blocking");
  EXPECT_FALSE(ok.then_on_task_thread);
  EXPECT_EQ(ok.released_on, "taskrt-blocking");

  const auto failed = run_blocking_then(rt, []() -> std::string { throw std::runtime_error("port vanished"); });
  EXPECT_EQ(failed.value, std::nullopt);
  EXPECT_EQ(failed.failure, "task failed: port vanished");
  EXPECT_EQ(failed.then_thread, "taskrt-blocking");
  // Neither needed a task thread.
  EXPECT_FALSE(rt.running());
  EXPECT_EQ(count_threads("taskrt-task"), 0u);
}

TEST(Runtime, BlockingThenAfterShutdownFailsAtOnceOnTheCallingThread) {
  Runtime rt(options_with(1));
  rt.shutdown();
  bool ran = false;
  std::optional<std::string> failure;
  std::thread::id where;
  rt.blocking_then([&ran] { ran = true; },
                   [&](tl::expected<void, TaskFailure> outcome) {
                     if (!outcome) failure = outcome.error().message;
                     where = std::this_thread::get_id();
                   });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("task failed: ", 0), 0u) << *failure;
  EXPECT_EQ(where, std::this_thread::get_id());
}

Task<int> one() { co_return 1; }

// With one task thread, a nested block_on() would wait for a task that only the waiting thread
// could run. The logic_error takes the place of that deadlock.
Task<bool> block_on_inside(Runtime& rt) {
  bool refused = false;
  try {
    (void)rt.block_on(one());
  } catch (const std::logic_error&) {
    refused = true;
  }
  co_return refused;
}

TEST(Runtime, BlockOnRefusesToBlockATaskThread) {
  Runtime rt(options_with(1));
  EXPECT_TRUE(rt.block_on(block_on_inside(rt)));
}

}  // namespace
}  // namespace taskrt
