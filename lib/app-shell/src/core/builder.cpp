/*
 * Gathers what an application registers and turns it into a running shell. The chained calls store
 * their arguments; build_with then moves them into a Core, prepares it, starts the platform and
 * returns an App that shares the Core, so a builder serves for one build. The handles pass events
 * and exit requests on to that Core.
 */
#include "appshell/app.hpp"
#include "appshell/log.hpp"
#include "core/core.hpp"

namespace appshell {

struct Builder::Parts {
  detail::Parts parts;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->parts.plugins.push_back(std::move(plugin));
  return *this;
}

// emplace keeps the first value when the type is already there. The duplicate is just noted here;
// Core::prepare later turns it into a failed build.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  if (!parts_->parts.states.emplace(type, std::move(value)).second) {
    parts_->parts.errors.push_back("state of type " + detail::type_name(type) + " is managed twice");
  }
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->parts.setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->parts.invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowListener listener) {
  parts_->parts.listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::on_events_lost(EventLossReport report) {
  parts_->parts.lost_events = std::move(report);
  return *this;
}

tl::expected<App, std::string> Builder::build_with(Context context, std::unique_ptr<detail::Platform> platform) {
  if (auto ok = platform->init(); !ok) {
    return tl::unexpected(ok.error());
  }
  // Copied out first, as the next statement moves the parts away.
  auto setup = parts_->parts.setup;
  auto core = std::make_shared<detail::Core>(std::move(context), std::move(parts_->parts), std::move(platform));
  if (auto ok = core->prepare(); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = core->platform().start(*core); !ok) {
    return tl::unexpected(ok.error());
  }
  // Comes last, so the hook works with plugins that are set up and a platform that has started.
  if (setup) {
    if (auto ok = setup(core->handle()); !ok) {
      return tl::unexpected("set-up hook failed: " + ok.error());
    }
  }
  return App(core);
}

int App::run() {
  int code = core_->platform().run_loop();
  if (!core_->restart_requested()) {
    return code;
  }
  log::info("appshell::process", "restarting");
  // Coming back from this call at all is treated as a failure, and the loop's own exit code is
  // then dropped for 1.
  auto failed = core_->platform().exec_again();
  log::error("appshell::process", "restart failed: " + failed);
  return 1;
}

AppHandle App::handle() const { return core_->handle(); }

void AppHandle::emit(const std::string& event, const Json& payload) const {
  if (core_) {
    core_->emit(event, payload);
  }
}

bool AppHandle::listening(const std::string& event) const { return core_ && core_->listening(event); }

void AppHandle::exit(int code) const {
  if (core_) {
    core_->request_exit(code, false);
  }
}

void AppHandle::restart() const {
  if (core_) {
    core_->request_exit(0, true);
  }
}

// Needs a handle with a core; there is no empty context to fall back on.
const Context& AppHandle::context() const { return core_->context(); }

}  // namespace appshell
