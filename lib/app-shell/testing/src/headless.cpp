#include "appshell/headless.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/core.hpp"
#include "core/platform.hpp"

namespace appshell::headless {

struct Shell::State {
  mutable std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;

  detail::Core* core = nullptr;
  struct View {
    std::string label;
    std::string uri;
    std::optional<std::function<void()>> unacknowledged;  // done of the batch in flight
  };
  std::map<ViewId, View> views;  // main thread
  ViewId next_view = 1;
  bool auto_acknowledge = true;

  std::vector<Delivery> deliveries;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> titles;
  int quit_calls = 0;
  int exit_code = 0;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    posted.notify_all();
  }

  ViewId open(const std::string& label, std::string uri) {
    const ViewId id = next_view++;
    views[id] = View{label, std::move(uri), std::nullopt};
    core->view_opened(id, label);
    core->document_started(id);
    return id;
  }

  void destroy(ViewId id) {
    auto it = views.find(id);
    if (it == views.end()) {
      return;
    }
    const std::string label = it->second.label;
    views.erase(it);
    core->view_closed(id);
    core->window_event(label, {WindowEvent::Kind::destroyed});
  }
};

namespace {

class HeadlessPlatform : public detail::Platform {
 public:
  explicit HeadlessPlatform(std::shared_ptr<Shell::State> state) : state_(std::move(state)) {}

  tl::expected<void, std::string> init() override { return {}; }

  tl::expected<void, std::string> start(detail::Core& core) override {
    state_->core = &core;
    for (const auto& window : core.context().config.windows) {
      state_->open(window.label, core.context().window_url(window));
    }
    return {};
  }

  int run_loop() override { return state_->exit_code; }

  void post(std::function<void()> task) override { state_->post(std::move(task)); }

  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    // The test's thread is the main thread: the task joins its queue once due.
    std::thread([state = state_, delay, task = std::move(task)]() mutable {
      std::this_thread::sleep_for(delay);
      state->post(std::move(task));
    }).detach();
  }

  void deliver_events(detail::ViewId view, const std::string& batch, std::function<void()> done) override {
    auto it = state_->views.find(view);
    if (it == state_->views.end() || !state_->core->context().trusts(it->second.uri)) {
      state_->post(std::move(done));
      return;
    }
    state_->deliveries.push_back({view, parse(batch)});
    if (state_->auto_acknowledge) {
      state_->post(std::move(done));
    } else {
      it->second.unacknowledged = std::move(done);
    }
  }

  void close_window(const std::string& label) override {
    state_->closed.push_back(label);
    for (auto& [id, view] : std::map(state_->views)) {
      if (view.label == label) {
        state_->core->window_event(label, {WindowEvent::Kind::close_requested});
        state_->destroy(id);
      }
    }
  }

  bool set_window_title(const std::string& label, const std::string& title) override {
    state_->titles.emplace_back(label, title);
    return true;
  }
  std::optional<std::string> window_title(const std::string&) override { return "title"; }
  std::optional<std::pair<int, int>> window_inner_size(const std::string&) override { return std::pair{800, 600}; }
  bool toggle_maximize(const std::string&) override { return true; }

  void quit(int code) override {
    state_->exit_code = code;
    ++state_->quit_calls;
    for (auto& entry : std::map(state_->views)) {
      state_->destroy(entry.first);
    }
  }

  Services services() override { return {}; }
  std::string exec_again() override { return "a headless shell does not restart"; }

 private:
  static std::vector<PageEvent> parse(const std::string& batch) {
    std::vector<PageEvent> events;
    for (const auto& item : Json::parse(batch)) {
      events.push_back({item.at(0).get<std::string>(), item.at(1)});
    }
    return events;
  }

  std::shared_ptr<Shell::State> state_;
};

}  // namespace

tl::expected<Context, std::string> make_context(Config config, AssetTable assets) {
  return detail::make_context_for(std::move(config), std::move(assets),
                                  "function () { return Promise.reject('a headless shell has no page'); }");
}

tl::expected<std::unique_ptr<Shell>, std::string> Shell::build(Builder builder, Context context) {
  auto state = std::make_shared<State>();
  auto app = builder.build_with(std::move(context), std::make_unique<HeadlessPlatform>(state));
  if (!app) {
    return tl::unexpected(app.error());
  }
  return std::unique_ptr<Shell>(new Shell(state, std::move(*app)));
}

Shell::Shell(std::shared_ptr<State> state, App app) : state_(std::move(state)), app_(std::move(app)) {}

Shell::~Shell() = default;

AppHandle Shell::handle() const { return app_.handle(); }
App& Shell::app() { return app_; }
const Context& Shell::context() const { return state_->core->context(); }

std::vector<ViewId> Shell::views() const {
  std::vector<ViewId> ids;
  for (const auto& entry : state_->views) {
    ids.push_back(entry.first);
  }
  return ids;
}

std::optional<ViewId> Shell::view(const std::string& label) const {
  for (const auto& [id, view] : state_->views) {
    if (view.label == label) {
      return id;
    }
  }
  return std::nullopt;
}

ViewId Shell::first_view() const {
  if (state_->views.empty()) {
    throw std::logic_error("the headless shell has no web view open");
  }
  return state_->views.begin()->first;
}

ViewId Shell::open_view(const std::string& label) {
  const auto& context = state_->core->context();
  return state_->open(label, context.window_url(context.config.windows.front()));
}

void Shell::close_view(ViewId view) { state_->destroy(view); }

void Shell::navigate(ViewId view, std::string uri) {
  auto it = state_->views.find(view);
  if (it == state_->views.end()) {
    return;
  }
  it->second.uri = std::move(uri);
  it->second.unacknowledged.reset();  // the old document's batch is never run
  state_->core->document_started(view);
}

std::string Shell::uri(ViewId view) const {
  auto it = state_->views.find(view);
  return it == state_->views.end() ? std::string() : it->second.uri;
}

std::string Shell::message(const std::string& command, const Json& args) const {
  return to_text(Json{{"key", state_->core->context().bridge_key}, {"cmd", command}, {"args", args}});
}

bool Shell::request_close(ViewId view) {
  auto it = state_->views.find(view);
  if (it == state_->views.end()) {
    return false;
  }
  state_->core->window_event(it->second.label, {WindowEvent::Kind::close_requested});
  if (!state_->core->close_requested(view)) {
    return false;
  }
  state_->closed.push_back(it->second.label);
  state_->destroy(view);
  return true;
}

void Shell::post(ViewId view, const std::string& text, std::function<void(std::string)> reply) {
  auto it = state_->views.find(view);
  const std::string uri = it == state_->views.end() ? std::string() : it->second.uri;
  state_->core->on_message(view, uri, text, std::move(reply));
}

Shell::Pending Shell::send(const std::string& command, Json args, std::optional<ViewId> view) {
  auto pending = std::make_shared<std::optional<Json>>();
  post(view.value_or(first_view()), message(command, args), [pending](std::string text) {
    *pending = Json::parse(text);
  });
  return pending;
}

std::optional<Json> Shell::await(const Pending& pending, std::chrono::milliseconds timeout) {
  run_until([&] { return pending->has_value(); }, timeout);
  return *pending;
}

std::optional<Json> Shell::call(const std::string& command, Json args, std::optional<ViewId> view) {
  return await(send(command, std::move(args), view));
}

bool Shell::listen(const std::string& event, std::optional<ViewId> view) {
  auto reply = call("plugin:event|listen", {{"event", event}}, view);
  return reply && reply->value("ok", false);
}

bool Shell::unlisten(const std::string& event, std::optional<ViewId> view) {
  auto reply = call("plugin:event|unlisten", {{"event", event}}, view);
  return reply && reply->value("ok", false);
}

void Shell::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) {
        return;
      }
      task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    task();
  }
}

bool Shell::wait_for_task(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->posted.wait_for(lock, timeout, [&] { return !state_->tasks.empty(); });
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    wait_for_task(std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(10)));
  }
}

std::vector<Delivery> Shell::deliveries(std::size_t from) const {
  const auto& all = state_->deliveries;
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::vector<PageEvent> Shell::events(std::optional<ViewId> view) const {
  const ViewId wanted = view.value_or(first_view());
  std::vector<PageEvent> out;
  for (const auto& delivery : state_->deliveries) {
    if (delivery.view == wanted) {
      out.insert(out.end(), delivery.events.begin(), delivery.events.end());
    }
  }
  return out;
}

bool Shell::in_flight(ViewId view) const {
  auto it = state_->views.find(view);
  return it != state_->views.end() && it->second.unacknowledged.has_value();
}

void Shell::acknowledge(ViewId view) {
  auto it = state_->views.find(view);
  if (it == state_->views.end() || !it->second.unacknowledged) {
    return;
  }
  auto done = std::move(*it->second.unacknowledged);
  it->second.unacknowledged.reset();
  done();
}

void Shell::auto_acknowledge(bool on) { state_->auto_acknowledge = on; }

std::vector<std::string> Shell::closed_windows() const { return state_->closed; }
std::vector<std::pair<std::string, std::string>> Shell::titles() const { return state_->titles; }
int Shell::quit_calls() const { return state_->quit_calls; }
int Shell::exit_code() const { return state_->exit_code; }

}  // namespace appshell::headless
