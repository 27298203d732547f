#include "taskrt/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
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

BlockingPoolOptions options_with(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  BlockingPoolOptions options;
  options.max_threads = max_threads;
  options.keep_alive = keep_alive;
  return options;
}

// Jobs that hold a thread until the gate opens, counting how many run at once.
struct HeldJobs {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> done{0};

  // running goes up before the gate and down before done goes up, so once done reaches the number
  // of jobs, none of them still counts as running.
  Job make() {
    return [this] {
      const int now = ++running;
      int seen = most_at_once.load();
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // another thread has stored a value at least as high. If threads with now 2 and 3 race and 3
      // is stored first, the one with 2 sees 3 and leaves it.
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      // wait() gives up after its default 10 seconds, so a job ends even if a failed assertion
      // leaves the gate shut.
      gate.wait();
      --running;
      ++done;
    };
  }
};

TEST(BlockingPool, StartsThreadsOnDemandUpToTheMaximum) {
  BlockingPool pool(options_with(3, 60s));
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(count_threads("taskrt-blocking"), 0u);

  HeldJobs jobs;
  for (int i = 0; i < 5; ++i) {
    pool.submit(jobs.make());
  }
  ASSERT_TRUE(wait_until([&] { return jobs.running == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(count_threads("taskrt-blocking"), 3u);

  jobs.gate.open();
  ASSERT_TRUE(wait_until([&] { return jobs.done == 5; }));
  // The two extra jobs waited for a free thread instead of a sixth one.
  EXPECT_EQ(jobs.most_at_once, 3);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(BlockingPool, AnIdleThreadTakesTheNextJob) {
  BlockingPool pool(options_with(8, 60s));
  std::mutex mutex;
  std::set<std::thread::id> workers;
  for (int i = 0; i < 4; ++i) {
    std::atomic<bool> ran{false};
    pool.submit([&] {
      std::lock_guard lock(mutex);
      workers.insert(std::this_thread::get_id());
      ran = true;
    });
    // ran alone is not enough: it is set inside the job, while the thread is still busy, and a
    // submit at that moment could start a second thread.
    ASSERT_TRUE(wait_until([&] { return ran && pool.idle_count() == 1; }));
  }
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadsEndAfterTheKeepAliveAndNewOnesStartLater) {
  BlockingPool pool(options_with(8, 20ms));
  HeldJobs jobs;
  for (int i = 0; i < 4; ++i) {
    pool.submit(jobs.make());
  }
  ASSERT_TRUE(wait_until([&] { return jobs.running == 4; }));
  EXPECT_EQ(count_threads("taskrt-blocking"), 4u);
  jobs.gate.open();

  ASSERT_TRUE(wait_until([&] { return pool.thread_count() == 0; }));
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt-blocking") == 0; }));

  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(BlockingPool, ShutdownRunsEveryAcceptedJobThenRefusesAndEndsAllThreads) {
  // A single thread, held by the first job, keeps the other nine queued when the shutdown begins.
  auto pool = std::make_unique<BlockingPool>(options_with(1, 60s));
  Gate gate;
  std::atomic<bool> first_started{false};
  std::atomic<int> done{0};
  pool->submit([&] {
    first_started = true;
    gate.wait();
    ++done;
  });
  for (int i = 0; i < 9; ++i) {
    pool->submit([&] { ++done; });
  }
  ASSERT_TRUE(wait_until([&] { return first_started.load(); }));

  // shutdown() has to wait for the held job, so it gets its own thread while this one probes
  // submit() and then opens the gate.
  std::thread stopper([&] { pool->shutdown(); });
  // submit() refuses once the shutdown has begun; the extra jobs accepted
  // before that must run too.
  int accepted = 0;
  // Submits until one job is refused. With 3 accepted on the way, done must end at 1 + 9 + 3 = 13.
  ASSERT_TRUE(wait_until([&] {
    try {
      pool->submit([&] { ++done; });
      ++accepted;
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  EXPECT_LT(done.load(), 10 + accepted);  // the first job is still held
  gate.open();
  stopper.join();

  EXPECT_EQ(done.load(), 10 + accepted);
  EXPECT_EQ(pool->thread_count(), 0u);
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt-blocking") == 0; }));
  EXPECT_THROW(pool->submit([] {}), std::runtime_error);
  pool.reset();
}

TEST(BlockingPool, DestructorWaitsForRunningJobsAndJoinsEveryThread) {
  std::atomic<int> done{0};
  {
    // Outlives the pool: the held jobs may still be leaving the gate when
    // the pool's destructor begins to wait for them.
    HeldJobs held;
    BlockingPool pool(options_with(4, 60s));
    for (int i = 0; i < 4; ++i) {
      pool.submit(held.make());
    }
    ASSERT_TRUE(wait_until([&] { return held.running == 4; }));
    std::thread opener([&] { held.gate.open(); });
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] { ++done; });
    }
    opener.join();
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_TRUE(wait_until([] { return count_threads("taskrt-blocking") == 0; }));
}

TEST(BlockingPool, AJobThatThrowsIsReportedAndThePoolCarriesOn) {
  for (const auto& c : testing::every_kind_of_throw()) {
    SCOPED_TRACE(c.name);
    Reports reports;
    BlockingPoolOptions options = options_with(1, 60s);
    options.on_error = reports.hook();
    BlockingPool pool(std::move(options));
    pool.submit(c.thrower);
    std::atomic<bool> next_ran{false};
    pool.submit([&] { next_ran = true; });
    ASSERT_TRUE(wait_until([&] { return next_ran.load(); }));
    EXPECT_EQ(reports.snapshot(), std::vector<std::string>{"blocking job failed: " + c.text});
  }
}

TEST(BlockingPool, RejectsAPoolWithoutThreads) {
  EXPECT_THROW(BlockingPool(options_with(0, 1s)), std::invalid_argument);
}

}  // namespace
}  // namespace taskrt
