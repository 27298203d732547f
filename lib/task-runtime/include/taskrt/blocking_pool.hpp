// BlockingPool: runs jobs that may block (disk, serial port, waits) on
// threads of their own, so that no task thread ever waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace taskrt {

// A move-only callable without arguments; captures need not be copyable.
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<std::decay_t<F>&>)
  Job(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit by design

  void operator()() { impl_->call(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

struct BlockingPoolOptions {
  std::size_t max_threads = 64;
  // How long a thread without work waits for a new job before it ends.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
  std::string thread_name = "taskrt-blocking";
  // Told about a job that threw; the pool itself carries on.
  std::function<void(std::string)> on_error;
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  // shutdown(); must not run on one of the pool's own threads.
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` and never waits for it. An idle thread takes it, else a new
  // thread is started while fewer than max_threads exist, else it waits for
  // the next free thread. Throws std::runtime_error after shutdown() began,
  // and std::system_error when no thread exists and none can be started.
  void submit(Job job);

  // Refuses new jobs, lets every accepted job run to its end and joins every
  // thread. Idempotent.
  void shutdown();

  // Threads that have not ended yet, and those among them without a job.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker_main(std::uint64_t id);
  void run_job(Job& job) noexcept;
  // Moves the objects of threads that have ended out of threads_.
  std::vector<std::thread> take_finished_locked();

  const BlockingPoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 0;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace taskrt
