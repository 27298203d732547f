// A backend without windows for the core's unit tests: tasks posted to the
// "main thread" queue up until the test runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform.hpp"

namespace appshell::testing {

class FakePlatform : public detail::Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  tl::expected<void, std::string> init() override { return {}; }
  tl::expected<void, std::string> start(detail::Core&) override { return {}; }
  int run_loop() override { return exit_code; }

  void post(std::function<void()> task) override;
  void deliver_events(const std::string& script) override { delivered.push_back(script); }
  void close_window(const std::string& label) override { closed.push_back(label); }
  bool set_window_title(const std::string& label, const std::string& title) override {
    titles.emplace_back(label, title);
    return true;
  }
  std::optional<std::string> window_title(const std::string&) override { return "title"; }
  std::optional<std::pair<int, int>> window_inner_size(const std::string&) override { return std::pair{800, 600}; }
  bool toggle_maximize(const std::string&) override { return true; }
  void quit(int code) override {
    exit_code = code;
    quit_calls++;
  }
  Services services() override { return {}; }
  std::string exec_again() override { return "not in tests"; }

  // Runs queued tasks (and those they post) until none is left.
  void run_pending();
  // Waits until `count` tasks were posted in total (from any thread), at
  // most `seconds`, then runs them; false on time-out.
  bool run_when_posted(std::size_t count, int seconds);
  // Waits until a task is queued, at most `timeout`; true when one is.
  bool wait_for_task(std::chrono::milliseconds timeout);

  std::vector<std::string> delivered;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> titles;
  int exit_code = 0;
  int quit_calls = 0;

  // The newest platform; tests build one shell at a time, but a finished
  // task may drop the last handle of the previous one on another thread.
  static std::atomic<FakePlatform*> current;

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  std::size_t total_posted_ = 0;
};

}  // namespace appshell::testing
