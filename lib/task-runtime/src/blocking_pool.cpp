#include "taskrt/blocking_pool.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "thread_name.hpp"

namespace taskrt {

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(std::move(options)) {
  if (options_.max_threads == 0) {
    throw std::invalid_argument("taskrt: a blocking pool needs at least one thread");
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      throw std::runtime_error("the blocking pool is shut down");
    }
    ended = take_finished_locked();
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
    } else if (live_ < options_.max_threads) {
      const std::uint64_t id = next_id_++;
      try {
        // The new thread blocks on mutex_ until this emplace is done.
        threads_.emplace(id, std::thread([this, id] { worker_main(id); }));
        ++live_;
      } catch (...) {
        if (live_ == 0) {
          // Nobody would ever run it: hand the failure back to the caller.
          queue_.pop_back();
          throw;
        }
        // A busy thread takes the job when it is done with its own.
      }
    }
  }
  for (auto& thread : ended) {
    thread.join();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all.reserve(threads_.size());
    for (auto& entry : threads_) {
      all.push_back(std::move(entry.second));
    }
    threads_.clear();
    finished_.clear();
  }
  // No thread can be added any more: submit() refuses once stopping_ is set.
  for (auto& thread : all) {
    thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::vector<std::thread> BlockingPool::take_finished_locked() {
  std::vector<std::thread> ended;
  for (std::uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  return ended;
}

void BlockingPool::run_job(Job& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    if (options_.on_error) {
      try {
        options_.on_error(std::string("blocking job failed: ") + e.what());
      } catch (...) {
      }
    }
  } catch (...) {
    if (options_.on_error) {
      try {
        options_.on_error("blocking job failed: unknown error");
      } catch (...) {
      }
    }
  }
}

void BlockingPool::worker_main(std::uint64_t id) {
  detail::set_current_thread_name(options_.thread_name);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_job(job);
      job = Job();  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) {
      break;
    }
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.keep_alive, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      break;  // idle for keep_alive: the thread is not needed any more
    }
  }
  --live_;
  // Join the threads that ended before this one; this one is joined by the
  // next submit(), the next thread to end, or shutdown().
  std::vector<std::thread> ended = take_finished_locked();
  if (!stopping_) {
    finished_.push_back(id);
  }
  lock.unlock();
  for (auto& thread : ended) {
    thread.join();
  }
}

}  // namespace taskrt
