/*
 * Builds the app on a platform without windows, so that the core can be tested with no desktop.
 * Builder::build() and make_context() plug in the fake platform and its bridge text. Any thread
 * may post a task, but it waits in a queue guarded by the mutex until a test drains it.
 */
#include "fake_platform.hpp"

#include "appshell/app.hpp"

#include <chrono>

namespace appshell {
namespace detail {

std::string_view bridge_transport() { return "window.fake.post(text)"; }

std::unique_ptr<Platform> make_platform() { return std::make_unique<testing::FakePlatform>(); }

}  // namespace detail

// What the GTK backend's entry file does, on the fake.
tl::expected<App, std::string> Builder::build(Context context) {
  return build_with(std::move(context), detail::make_platform());
}

tl::expected<Context, std::string> make_context(Config config, AssetTable assets) {
  return detail::make_context_for(std::move(config), assets, detail::bridge_transport());
}

namespace testing {

std::atomic<FakePlatform*> FakePlatform::current{nullptr};

FakePlatform::FakePlatform() { current = this; }
FakePlatform::~FakePlatform() {
  FakePlatform* self = this;
  current.compare_exchange_strong(self, nullptr);  // only if no newer one took its place
}

void FakePlatform::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ++total_posted_;
  }
  posted_.notify_all();
}

void FakePlatform::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called with the mutex released, because a task may itself post(); the loop then picks up the
    // new task too.
    task();
  }
}

bool FakePlatform::run_when_posted(std::size_t count, int seconds) {
  bool ok;
  {
    std::unique_lock lock(mutex_);
    // Counts every task ever posted, including those already run, so `count` is a running total.
    // After a time-out the queued tasks still run.
    ok = posted_.wait_for(lock, std::chrono::seconds(seconds), [&] { return total_posted_ >= count; });
  }
  run_pending();
  return ok;
}

bool FakePlatform::wait_for_task(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
}

}  // namespace testing
}  // namespace appshell
