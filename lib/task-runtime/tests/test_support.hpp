// Helpers of the run time's tests; counting threads and waiting for a
// condition come from the shared test support (vx40b/test_support.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace taskrt::testing {

// A one-shot signal that threads can wait for, with a deadline.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // True when the gate opened before `limit` passed.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
};

// Collects the texts handed to an error hook, from any thread.
class Reports {
 public:
  std::function<void(std::string)> hook() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
    };
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// What work may throw, and how a failure report names it after its "... failed: ".
struct Thrown {
  std::string name;
  std::function<void()> thrower;
  std::string text;
};

struct DerivedError : std::logic_error {
  using std::logic_error::logic_error;
};

inline std::vector<Thrown> every_kind_of_throw() {
  return {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"derived std exception", [] { throw DerivedError("port vanished"); }, "port vanished"},
      {"an int", [] { throw 17; }, "unknown error"},
      {"a double", [] { throw 3.5; }, "unknown error"},
      {"a string", [] { throw std::string("text"); }, "unknown error"},
  };
}

}  // namespace taskrt::testing
