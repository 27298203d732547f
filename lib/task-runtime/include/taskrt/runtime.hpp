// Runtime: the asynchronous run time. A few task threads run coroutine
// tasks; blocking work goes to a BlockingPool and the waiting task gives its
// thread back until the work is done.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "taskrt/blocking_pool.hpp"
#include "taskrt/task.hpp"
#include "taskrt/task_failure.hpp"

namespace taskrt {

// The text of a failure caught from the exception being handled:
// "task failed: {what}", or "task failed: unknown error".
std::string current_failure_text();

struct RuntimeOptions {
  std::size_t task_threads = 2;
  std::string thread_name = "taskrt-task";
  BlockingPoolOptions blocking{};
  // Told about a spawned task that threw out of its body (and about blocking
  // jobs that threw, unless blocking.on_error is set). Without a hook the
  // text goes to standard error.
  std::function<void(std::string)> on_task_error;
};

class Runtime;

namespace detail {

// The frame that owns a spawned task; it frees itself when the task ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    // The body catches everything itself.
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class R>
using BlockingResult = tl::expected<R, TaskFailure>;

}  // namespace detail

// What `co_await runtime.blocking(f)` waits on.
template <class F>
class BlockingAwaiter {
 public:
  using Value = std::remove_cvref_t<std::invoke_result_t<F&>>;

  BlockingAwaiter(Runtime& runtime, F f) : runtime_(runtime), f_(std::move(f)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting);
  detail::BlockingResult<Value> await_resume() { return std::move(*result_); }

 private:
  void run() noexcept {
    try {
      if constexpr (std::is_void_v<Value>) {
        f_();
        result_.emplace();
      } else {
        result_.emplace(f_());
      }
    } catch (...) {
      result_.emplace(tl::unexpected(TaskFailure{current_failure_text()}));
    }
  }

  Runtime& runtime_;
  F f_;
  std::optional<detail::BlockingResult<Value>> result_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown(); must not run on one of the runtime's own threads.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the task threads; spawn() does it on first use. Idempotent; does
  // nothing once shutdown() began.
  void start();
  bool running() const;

  // Starts `task` on a task thread and returns at once; callable from any
  // thread, task threads included. A task that throws
  // out of its body is reported through on_task_error; the process carries
  // on. Returns false (and drops the task unstarted) once shutdown() began.
  bool spawn(Task<void> task);

  // `co_await runtime.blocking(f)` runs f() on the blocking pool and resumes
  // the awaiting task on a task thread when f returns. Yields
  // tl::expected<R, TaskFailure>: f's result, or the failure when f threw.
  template <class F>
  BlockingAwaiter<std::decay_t<F>> blocking(F&& f) {
    return BlockingAwaiter<std::decay_t<F>>(*this, std::forward<F>(f));
  }

  // Runs f() on the blocking pool and hands its outcome, the same
  // tl::expected<R, TaskFailure> that blocking(f) yields, to then() on that
  // worker thread; when no worker can take the job (shut down, no thread),
  // then() gets the failure at once on the calling thread. No task thread
  // takes part: for work whose continuation is short and may run anywhere,
  // such as answering a call, this saves two thread wake-ups. What f and
  // then hold is released on the worker once then() has returned.
  template <class F, class Then>
  void blocking_then(F&& f, Then&& then);

  // Runs `task` on the runtime and waits for its result (or rethrows its
  // exception). For threads outside the runtime only: throws
  // std::logic_error on a task thread, which it would otherwise block.
  template <class T>
  T block_on(Task<T> task);

  // Stops accepting tasks, waits until every spawned task has ended (tasks
  // waiting for blocking work resume and finish), then joins the task
  // threads and the blocking pool. Idempotent; throws std::logic_error on a
  // task thread.
  void shutdown();

  // Whether the calling thread is one of this runtime's task threads.
  bool on_task_thread() const noexcept;

 private:
  template <class F>
  friend class BlockingAwaiter;
  friend detail::Detached run_spawned(Runtime& runtime, Task<void> task);

  enum class State { idle, running, draining, stopped };

  void start_locked();
  void worker_main();
  // Queues a suspended coroutine to be resumed on a task thread.
  void resume_later(std::coroutine_handle<> handle);
  void submit_blocking(Job job) { pool_.submit(std::move(job)); }
  void report(const std::string& text) noexcept;
  void task_ended() noexcept;

  template <class T>
  static Task<void> complete(Task<T> task, std::promise<T> promise);

  const RuntimeOptions options_;
  BlockingPool pool_;

  std::mutex shutdown_mutex_;  // one shutdown() at a time
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable tasks_ended_;
  std::deque<std::coroutine_handle<>> ready_;
  std::vector<std::thread> threads_;
  std::size_t outstanding_ = 0;
  State state_ = State::idle;
};

template <class F>
bool BlockingAwaiter<F>::await_suspend(std::coroutine_handle<> awaiting) {
  Runtime* runtime = &runtime_;
  try {
    // Once the job has queued the resumption this awaiter may already be
    // gone (the task resumed on another thread): the job touches only its
    // own copies after that.
    runtime->submit_blocking([this, runtime, awaiting] {
      run();
      runtime->resume_later(awaiting);
    });
  } catch (...) {
    result_.emplace(tl::unexpected(TaskFailure{current_failure_text()}));
    return false;  // resume at once with the failure
  }
  return true;
}

template <class F, class Then>
void Runtime::blocking_then(F&& f, Then&& then) {
  using Value = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;
  struct Work {
    std::optional<std::decay_t<F>> f;
    std::optional<std::decay_t<Then>> then;
  };
  // Shared with the job only so that a job the pool refuses still leaves
  // then() to be called here.
  auto work = std::make_shared<Work>();
  work->f.emplace(std::forward<F>(f));
  work->then.emplace(std::forward<Then>(then));
  try {
    submit_blocking([work] {
      std::optional<detail::BlockingResult<Value>> result;
      try {
        if constexpr (std::is_void_v<Value>) {
          (*work->f)();
          result.emplace();
        } else {
          result.emplace((*work->f)());
        }
      } catch (...) {
        result.emplace(tl::unexpected(TaskFailure{current_failure_text()}));
      }
      work->f.reset();
      // Released on this thread even when then() throws (the pool reports it).
      auto then_fn = std::move(*work->then);
      work->then.reset();
      then_fn(std::move(*result));
    });
  } catch (...) {
    if (work->then) {
      work->f.reset();
      auto then_fn = std::move(*work->then);
      work->then.reset();
      then_fn(detail::BlockingResult<Value>(tl::unexpected(TaskFailure{current_failure_text()})));
    }
  }
}

template <class T>
Task<void> Runtime::complete(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      promise.set_value();
    } else {
      promise.set_value(co_await task);
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if (on_task_thread()) {
    throw std::logic_error("taskrt: block_on on a task thread would block it");
  }
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  if (!spawn(complete(std::move(task), std::move(promise)))) {
    throw std::runtime_error("the run time is shut down");
  }
  return result.get();
}

}  // namespace taskrt
