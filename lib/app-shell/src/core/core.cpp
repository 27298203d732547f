#include "core/core.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "appshell/log.hpp"
#include "core/core_plugins.hpp"

namespace appshell {

// The replace handler puts U+FFFD in place of invalid UTF-8; the library's default would throw on
// such a string.
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace detail {

std::string type_name(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // The text is copied before the buffer is freed; when demangling fails, the raw name serves and
  // free gets a null pointer, which it accepts.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

std::shared_ptr<void> find_state(const Core& core, std::type_index type) { return core.state(type); }

// The shape that the bridge script unpacks: reply_text(true, 5) gives {"ok":true,"value":5}. With
// ok false the value goes under "error", and the page's promise is rejected with it.
std::string reply_text(bool ok, const Json& value) {
  Json reply = Json::object();
  reply["ok"] = ok;
  reply[ok ? "value" : "error"] = value;
  return to_text(reply);
}

bool Reply::answer(bool ok, Json value) {
  // The exchange lets one caller win, even between threads; a later answer is dropped and gets
  // false.
  if (done.exchange(true)) {
    return false;
  }
  send(reply_text(ok, value));
  return true;
}

// Comes into play when the last owner lets go of an unanswered reply; without it the page's
// promise would stay pending for good.
Reply::~Reply() {
  if (!done.load()) {
    answer(false, "command " + command + " ended without an answer");
  }
}

// events_ reads the member context_, as the parameter has been moved from by then; context_ must
// therefore be declared before events_ in the class.
Core::Core(Context context, Parts parts, std::unique_ptr<Platform> platform)
    : context_(std::move(context)),
      parts_(std::move(parts)),
      platform_(std::move(platform)),
      events_(context_.config.events) {
  for (auto& core_plugin : core_plugins()) {
    // Inserting at the front puts the core plugins ahead of the application's, in the reverse of
    // their own order. prepare registers and sets them up in that order.
    parts_.plugins.insert(parts_.plugins.begin(), std::move(core_plugin));
  }
}

Core::~Core() = default;

std::shared_ptr<void> Core::state(std::type_index type) const {
  auto it = parts_.states.find(type);
  return it == parts_.states.end() ? nullptr : it->second;
}

// The order matters. All plugins register first, because a command or a set may name a permission
// that another plugin defines. The checks follow, and setup comes last, so a configuration that is
// refused leaves no plugin set up.
tl::expected<void, std::string> Core::prepare() {
  if (!parts_.errors.empty()) {
    return tl::unexpected(parts_.errors.front());
  }
  services_ = platform_->services();
  for (auto& plugin : parts_.plugins) {
    const std::string prefix = "plugin:" + plugin->name() + "|";
    for (auto& command : plugin->commands()) {
      // The plugin "event" and its command "listen" give "plugin:event|listen", the name that the
      // bridge script sends.
      const std::string full = prefix + command.name;
      if (!commands_.emplace(full, std::move(command)).second) {
        return tl::unexpected("command " + full + " is registered twice");
      }
    }
    for (auto& id : plugin->permissions()) {
      permissions_.insert(id);
    }
    for (auto& set : plugin->permission_sets()) {
      sets_[set.identifier] = set.permissions;
    }
  }
  for (const auto& [name, command] : commands_) {
    if (!permissions_.contains(command.permission)) {
      return tl::unexpected("command " + name + " names the undefined permission " + command.permission);
    }
  }
  // A misspelt grant would silently take a permission away: refuse it.
  for (const auto& capability : context_.config.capabilities) {
    for (const auto& grant : capability.permissions) {
      std::set<std::string> ids;
      if (!expand(grant.identifier, ids, 0)) {
        return tl::unexpected("capability " + capability.identifier + " grants the unknown permission " +
                              grant.identifier);
      }
    }
  }
  auto self = handle();
  for (auto& plugin : parts_.plugins) {
    plugin->setup(self, services_);
  }
  return {};
}

// Follows sets down to single permissions and adds these to out. A set takes precedence over a
// permission with the same identifier. One unknown member fails the whole set and may leave out
// partly filled, so out counts only on success. The depth limit ends sets that contain each other:
// levels 0 to 8 are followed, the next one fails.
bool Core::expand(const std::string& id, std::set<std::string>& out, int depth) const {
  if (depth > 8) {
    return false;
  }
  if (auto it = sets_.find(id); it != sets_.end()) {
    for (const auto& member : it->second) {
      if (!expand(member, out, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  if (permissions_.contains(id)) {
    out.insert(id);
    return true;
  }
  return false;
}

// Goes through all matching grants instead of stopping at the first, so the scopes of several
// capabilities add up. A grant with an empty allow list still permits the command and adds nothing
// to scope.
bool Core::allowed(const std::string& label, const std::string& permission,
                   std::vector<std::string>& scope) const {
  bool found = false;
  for (const auto& capability : context_.config.capabilities) {
    if (std::find(capability.windows.begin(), capability.windows.end(), label) == capability.windows.end()) {
      continue;
    }
    for (const auto& grant : capability.permissions) {
      std::set<std::string> ids;
      if (expand(grant.identifier, ids, 0) && ids.contains(permission)) {
        found = true;
        scope.insert(scope.end(), grant.allow.begin(), grant.allow.end());
      }
    }
  }
  return found;
}

std::string Core::capability_names(const std::string& label) const {
  std::string names;
  for (const auto& capability : context_.config.capabilities) {
    if (std::find(capability.windows.begin(), capability.windows.end(), label) != capability.windows.end()) {
      names += (names.empty() ? "" : ", ") + capability.identifier;
    }
  }
  return names.empty() ? "the capabilities of window " + label : names;
}

void Core::view_opened(ViewId view, const std::string& label) {
  views_[view] = label;
  events_.open(view, label);
}

namespace {

void log_notes(const Notes& notes) {
  for (const auto& note : notes) {
    log::warn("appshell::events", note);
  }
}

}  // namespace

void Core::view_closed(ViewId view) {
  views_.erase(view);
  closes_.erase(view);
  Notes notes;
  events_.close(view, notes);
  log_notes(notes);
}

void Core::document_started(ViewId view) {
  // A new page has not heard of an earlier request; a yes already given stands.
  if (auto it = closes_.find(view); it != closes_.end()) {
    it->second.held = false;
    it->second.serial = 0;
  }
  Notes notes;
  events_.new_document(view, notes);
  log_notes(notes);
}

std::optional<std::string> Core::label_of(ViewId view) const {
  auto it = views_.find(view);
  return it == views_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

namespace {

// Goes through the whole key even after a difference, so the time taken does not tell how many
// leading characters were right. differ gathers the XOR of each pair and stays 0 if all are equal.
// The length is no secret and is compared first.
bool same_key(const Json& given, const std::string& key) {
  if (!given.is_string()) {
    return false;
  }
  const auto& text = given.get_ref<const std::string&>();
  if (text.size() != key.size()) {
    return false;
  }
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    differ |= static_cast<unsigned char>(text[i] ^ key[i]);
  }
  return differ == 0;
}

}  // namespace

// Asks who is calling before what is called: the view and its page, then the key, then the
// command's name and arguments. Refusals up to that point go straight to send, since the Reply
// that guarantees an answer is made after them.
void Core::on_message(ViewId view, std::string_view page_uri, std::string_view text,
                      std::function<void(std::string)> send) {
  auto label = label_of(view);
  if (!label || !context_.trusts(page_uri)) {
    const std::string from = page_uri.empty() ? std::string("an unknown page") : std::string(page_uri);
    log::warn("appshell::bridge", "refused a command call from " + from);
    send(reply_text(false, "calls from " + from + " are not allowed"));
    return;
  }
  // The false argument makes bad JSON come back as a discarded value instead of an exception.
  Json message = Json::parse(text, nullptr, false);
  // Only the top-level document's bridge knows the key; frames reach the
  // message handler too, but not the bridge.
  if (message.is_discarded() || !message.is_object() || !message.contains("key") ||
      !same_key(message["key"], context_.bridge_key)) {
    log::warn("appshell::bridge", "refused a command call from a frame inside " + std::string(page_uri));
    send(reply_text(false, "calls from frames inside the window's page are not allowed"));
    return;
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    send(reply_text(false, "malformed command message"));
    return;
  }
  std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  // Missing and null arguments both count as an empty object, so a command without parameters can
  // be called either way.
  if (args.is_null()) {
    args = Json::object();
  }
  if (!args.is_object()) {
    send(reply_text(false, "invalid args for command " + name + ": expected a JSON object"));
    return;
  }

  // An answer given on the main thread goes out at once (the page receives
  // it asynchronously anyway); one from another thread hops to the main loop.
  std::weak_ptr<Core> weak = weak_from_this();
  auto reply = std::make_shared<Reply>();
  reply->command = name;
  // Holds the core weakly, so a command that answers late neither keeps the core alive nor touches
  // it after its end; such an answer is dropped.
  reply->send = [weak, send = std::move(send)](std::string out) {
    auto core = weak.lock();
    if (!core) {
      return;
    }
    if (std::this_thread::get_id() == core->main_thread_) {
      send(out);
    } else {
      core->platform_->post([send, out = std::move(out)] { send(out); });
    }
  };
  Resolver resolver(reply);

  // The prefix alone decides: an unknown name that starts with it is rejected here and does not
  // reach the application's handler.
  if (name.starts_with("plugin:")) {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
      resolver.reject("command " + name + " not found");
      return;
    }
    run_shell_command(it->second, view, *label, args, std::move(resolver), name);
    return;
  }
  run_app_command(*label, name, std::move(args), std::move(resolver));
}

void Core::run_shell_command(const Command& command, ViewId view, const std::string& label, const Json& args,
                             Resolver resolver, const std::string& full_name) {
  std::vector<std::string> scope;
  if (!allowed(label, command.permission, scope)) {
    resolver.reject("command " + full_name + " not allowed by " + capability_names(label));
    return;
  }
  // resolver is not moved from, as the handler below still needs it. If the command answered
  // before it threw, that answer stands and the rejection is dropped.
  CommandCall call{args, resolver, handle(), label, view, full_name, std::move(scope)};
  try {
    command.run(call);
  } catch (const std::exception& e) {
    resolver.reject(std::string(e.what()));
  }
}

void Core::run_app_command(const std::string& label, const std::string& name, Json args, Resolver resolver) {
  if (!parts_.invoke) {
    resolver.reject("command " + name + " not found");
    return;
  }
  // Kept because resolver moves into invoke, while a call that is not handled or throws must be
  // answered from here. Both lead to the same Reply, so an answer the handler already gave stands.
  Resolver own = resolver;
  Invoke invoke{name, std::move(args), std::move(resolver), handle(), label};
  try {
    if (parts_.invoke(invoke) == Dispatch::not_handled) {
      own.reject("command " + name + " not found");
    }
  } catch (const std::exception& e) {
    own.reject(std::string(e.what()));
  }
}

bool Core::listening(const std::string& event) const { return events_.listening(event); }

void Core::listen(ViewId view, const std::string& event) { events_.listen(view, event); }

void Core::unlisten(ViewId view, const std::string& event) { events_.unlisten(view, event); }

void Core::emit(const std::string& event, const Json& payload) {
  // What no page listens to is not even written out.
  if (!events_.listening(event)) {
    return;
  }
  // The pair that the bridge's deliver reads: the event "tick" with payload 1 becomes ["tick",1].
  std::string text = "[" + to_text(Json(event)) + "," + to_text(payload) + "]";
  Notes notes;
  const bool schedule = events_.push(event, std::move(text), notes);
  log_notes(notes);
  if (schedule) {
    schedule_pump();
  }
}

void Core::emit_to(ViewId view, const std::string& event, const Json& payload) {
  if (!events_.listening(view, event)) {
    return;
  }
  std::string text = "[" + to_text(Json(event)) + "," + to_text(payload) + "]";
  Notes notes;
  const bool schedule = events_.push_to(view, event, std::move(text), notes);
  log_notes(notes);
  if (schedule) {
    schedule_pump();
  }
}

bool Core::close_requested(ViewId view) {
  auto label = label_of(view);
  if (!label) {
    return true;
  }
  const auto& windows = context_.config.windows;
  auto config = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == *label; });
  if (config == windows.end() || !config->page_confirms_close) {
    return true;
  }
  auto& request = closes_[view];
  // A page that does not take part (not loaded, or not listening) cannot say no.
  if (request.confirmed || !events_.listening(view, CLOSE_REQUESTED_EVENT)) {
    return true;
  }
  request.held = false;
  request.serial = next_close_serial_++;
  emit_to(view, CLOSE_REQUESTED_EVENT, nullptr);
  // A page that does not answer does not keep the window open for ever.
  std::weak_ptr<Core> weak = weak_from_this();
  platform_->post_after(config->close_hold_timeout, [weak, view, serial = request.serial] {
    auto core = weak.lock();
    if (!core) {
      return;
    }
    auto it = core->closes_.find(view);
    if (it == core->closes_.end() || it->second.serial != serial) {
      return;
    }
    auto gone = core->label_of(view);
    if (it->second.held) {
      // Said, so that one can tell a window kept by its page from one whose
      // close is still pending.
      log::info("appshell::window",
                "window " + gone.value_or("?") + " stays open past the close time-out: its page holds the close");
      return;
    }
    log::warn("appshell::window", "the page did not answer the close request of window " + gone.value_or("?") +
                                      " in time; closing it");
    if (gone) {
      core->close_window(*gone);
    }
  });
  return false;
}

void Core::hold_close(ViewId view) {
  auto it = closes_.find(view);
  if (it != closes_.end() && it->second.serial != 0) {
    it->second.held = true;
  }
}

void Core::close_window(const std::string& label) {
  for (const auto& [view, view_label] : views_) {
    if (view_label == label) {
      closes_[view].confirmed = true;
    }
  }
  platform_->close_window(label);
}

void Core::schedule_pump() {
  std::weak_ptr<Core> weak = weak_from_this();
  platform_->post([weak] {
    if (auto core = weak.lock()) {
      core->pump();
    }
  });
}

void Core::pump() {
  Notes notes;
  auto batches = events_.take_ready(notes);
  log_notes(notes);
  for (auto& batch : batches) {
    deliver(std::move(batch));
  }
}

void Core::deliver(Batch batch) {
  std::string events;
  for (auto& event : batch.events) {
    std::string text = std::move(event.text);
    if (event.lost > 0) {
      auto report = parts_.lost_events ? parts_.lost_events(event.lost) : std::nullopt;
      if (!report || !events_.listening(batch.view, report->name)) {
        continue;
      }
      text = "[" + to_text(Json(report->name)) + "," + to_text(report->payload) + "]";
    }
    if (!events.empty()) {
      events.push_back(',');
    }
    events += text;
  }
  if (batch.events.empty()) {
    return;  // nothing was in flight
  }
  std::weak_ptr<Core> weak = weak_from_this();
  auto done = [weak, view = batch.view, generation = batch.generation] {
    if (auto core = weak.lock(); core && core->events_.done(view, generation)) {
      core->pump();
    }
  };
  if (events.empty()) {
    if (events_.done(batch.view, batch.generation)) {
      schedule_pump();
    }
    return;
  }
  events.insert(events.begin(), '[');
  events.push_back(']');
  platform_->deliver_events(batch.view, events, std::move(done));
}

void Core::window_event(const std::string& label, const WindowEvent& event) {
  Window window(label, handle());
  for (const auto& listener : parts_.listeners) {
    // Caught for each listener in turn, so one that fails does not keep the event from the others.
    try {
      listener(window, event);
    } catch (const std::exception& e) {
      log::error("appshell::window", std::string("window listener failed: ") + e.what());
    }
  }
}

// restart_ is set before the quit is posted, so App::run finds it when the loop ends. A later
// plain exit does not clear it: the program still restarts.
void Core::request_exit(int code, bool restart) {
  if (restart) {
    restart_ = true;
  }
  std::weak_ptr<Core> weak = weak_from_this();
  platform_->post([weak, code] {
    if (auto core = weak.lock()) {
      core->platform_->quit(code);
    }
  });
}

}  // namespace detail

bool Resolver::resolve(Json value) const { return reply_ && reply_->answer(true, std::move(value)); }
bool Resolver::reject(Json error) const { return reply_ && reply_->answer(false, std::move(error)); }
// A Resolver without a reply counts as answered, in line with resolve and reject, which return
// false for it.
bool Resolver::answered() const { return !reply_ || reply_->done.load(); }

ArgumentError::ArgumentError(std::string_view command, std::string_view key, std::string_view problem)
    : std::runtime_error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                         "`: " + std::string(problem)) {}

}  // namespace appshell
