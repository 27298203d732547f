// The shell on a backend without windows, for tests: an application built
// as usual, web views that are only names and addresses, a page side that
// posts what the real bridge posts, and every event batch the pages would
// receive. The test's thread is the main thread: it runs the main loop's
// queue whenever it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/app.hpp"
#include "appshell/config.hpp"
#include "appshell/json.hpp"

namespace appshell::headless {

using ViewId = std::uint64_t;

// One batch as a page receives it.
struct Delivery {
  ViewId view = 0;
  std::vector<PageEvent> events;
};

// The context for a headless build (its bridge script posts nowhere).
tl::expected<Context, std::string> make_context(Config config, AssetTable assets);

class Shell {
 public:
  // Builds the application with one web view per configured window, each
  // showing its page.
  static tl::expected<std::unique_ptr<Shell>, std::string> build(Builder builder, Context context);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  AppHandle handle() const;
  App& app();
  const Context& context() const;

  // Web views. A view opened here shows the first window's page.
  std::vector<ViewId> views() const;
  std::optional<ViewId> view(const std::string& label) const;
  ViewId first_view() const;
  ViewId open_view(const std::string& label);
  // The window is destroyed: its listeners get the destroyed event.
  void close_view(ViewId view);
  // A new document in the view: nothing it listened to is listened to now.
  void navigate(ViewId view, std::string uri);
  // The address of the view's top-level document.
  std::string uri(ViewId view) const;

  // The text the top-level document's bridge posts for a call.
  std::string message(const std::string& command, const Json& args = Json::object()) const;
  // Posts `text` from the view's page as any frame could; `reply` gets the
  // reply text (on the main thread, which is the test's).
  void post(ViewId view, const std::string& text, std::function<void(std::string)> reply);

  using Pending = std::shared_ptr<std::optional<Json>>;
  // A call as the page makes it; the reply is {"ok":..,"value"|"error":..}.
  Pending send(const std::string& command, Json args = Json::object(), std::optional<ViewId> view = {});
  // Runs the main thread's queue until the call is answered; nullopt when
  // no answer came within `timeout`.
  std::optional<Json> await(const Pending& pending, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> call(const std::string& command, Json args = Json::object(), std::optional<ViewId> view = {});
  // What the bridge's listen and unlisten tell the native side; true when
  // the shell took it.
  bool listen(const std::string& event, std::optional<ViewId> view = {});
  bool unlisten(const std::string& event, std::optional<ViewId> view = {});

  // The main thread's queue: runs what is queued (and what that queues).
  void run_pending();
  // Waits until something is queued, at most `timeout`.
  bool wait_for_task(std::chrono::milliseconds timeout);
  // Runs the queue until `done` holds, at most `timeout`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Every batch delivered so far, in delivery order; those from the
  // `from`-th on.
  std::vector<Delivery> deliveries(std::size_t from = 0) const;
  // The events delivered to `view` so far, in order.
  std::vector<PageEvent> events(std::optional<ViewId> view = {}) const;
  // A batch delivered to `view` that its page has not run yet.
  bool in_flight(ViewId view) const;
  // The page of `view` has run its batch; the next may come.
  void acknowledge(ViewId view);
  // On (the default): each batch is run by the page as soon as it arrives.
  // Off: batches wait for acknowledge(), as a page that is busy.
  void auto_acknowledge(bool on);

  // What the application asked of the windows.
  std::vector<std::string> closed_windows() const;
  std::vector<std::pair<std::string, std::string>> titles() const;  // label, title
  int quit_calls() const;
  int exit_code() const;

  struct State;

 private:
  Shell(std::shared_ptr<State> state, App app);
  std::shared_ptr<State> state_;
  App app_;
};

}  // namespace appshell::headless
