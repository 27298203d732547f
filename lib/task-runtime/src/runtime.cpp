#include "taskrt/runtime.hpp"

#include <cstdio>

#include "thread_name.hpp"

namespace taskrt {

namespace {

thread_local const Runtime* current_runtime = nullptr;

BlockingPoolOptions pool_options(const RuntimeOptions& options) {
  BlockingPoolOptions pool = options.blocking;
  if (!pool.on_error) {
    pool.on_error = options.on_task_error;
  }
  return pool;
}

}  // namespace

std::string current_failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown error";
  }
}

detail::Detached run_spawned(Runtime& runtime, Task<void> task) {
  try {
    // Owned here so that whatever the task holds is released before the
    // runtime counts it as ended.
    Task<void> owned = std::move(task);
    co_await owned;
  } catch (...) {
    runtime.report(current_failure_text());
  }
  runtime.task_ended();
}

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)), pool_(pool_options(options_)) {
  if (options_.task_threads == 0) {
    throw std::invalid_argument("taskrt: a runtime needs at least one task thread");
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
  std::lock_guard lock(mutex_);
  start_locked();
}

bool Runtime::running() const {
  std::lock_guard lock(mutex_);
  return state_ == State::running || state_ == State::draining;
}

void Runtime::start_locked() {
  if (state_ != State::idle) {
    return;
  }
  // The new threads wait for mutex_, which the caller holds.
  threads_.reserve(options_.task_threads);
  for (std::size_t i = 0; i < options_.task_threads; ++i) {
    try {
      threads_.emplace_back([this] { worker_main(); });
    } catch (...) {
      if (threads_.empty()) {
        throw;
      }
      break;  // fewer threads than asked for still run every task
    }
  }
  state_ = State::running;
}

bool Runtime::spawn(Task<void> task) {
  if (!task.valid()) {
    return false;
  }
  detail::Detached root = run_spawned(*this, std::move(task));
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle) {
      try {
        start_locked();
      } catch (...) {
        root.handle.destroy();
        throw;
      }
    }
    if (state_ == State::running) {
      ++outstanding_;
      ready_.push_back(root.handle);
      work_.notify_one();
      return true;
    }
  }
  root.handle.destroy();  // never started: frees the task and what it holds
  return false;
}

void Runtime::resume_later(std::coroutine_handle<> handle) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle) {
      start_locked();
    }
    if (state_ != State::stopped) {
      ready_.push_back(handle);
      work_.notify_one();
      return;
    }
  }
  // Only a coroutine the runtime does not track can get here after the task
  // threads ended; resuming it here beats losing it.
  handle.resume();
}

void Runtime::worker_main() {
  detail::set_current_thread_name(options_.thread_name);
  current_runtime = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return !ready_.empty() || state_ == State::stopped; });
    if (ready_.empty()) {
      break;
    }
    std::coroutine_handle<> next = ready_.front();
    ready_.pop_front();
    lock.unlock();
    next.resume();
    lock.lock();
  }
  current_runtime = nullptr;
}

void Runtime::task_ended() noexcept {
  std::lock_guard lock(mutex_);
  if (--outstanding_ == 0) {
    tasks_ended_.notify_all();
  }
}

void Runtime::report(const std::string& text) noexcept {
  try {
    if (options_.on_task_error) {
      options_.on_task_error(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  } catch (...) {
    // A failing log hook must not take the task thread down with it.
  }
}

bool Runtime::on_task_thread() const noexcept { return current_runtime == this; }

void Runtime::shutdown() {
  if (on_task_thread()) {
    throw std::logic_error("taskrt: a runtime cannot shut down from its own task thread");
  }
  std::lock_guard once(shutdown_mutex_);
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (state_ == State::stopped) {
      return;
    }
    if (state_ == State::running) {
      state_ = State::draining;
      tasks_ended_.wait(lock, [this] { return outstanding_ == 0; });
    }
    state_ = State::stopped;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Every task has ended, so no task waits for blocking work any more.
  pool_.shutdown();
}

}  // namespace taskrt
