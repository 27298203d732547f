// Shared access to a running application: managed state, events, exit.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "appshell/json.hpp"

namespace appshell {

struct Context;

namespace detail {
class Core;
std::shared_ptr<void> find_state(const Core& core, std::type_index type);
std::string type_name(std::type_index type);
class AppHandleAccess;
}  // namespace detail

class StateNotManaged : public std::logic_error {
 public:
  explicit StateNotManaged(const std::string& type)
      : std::logic_error("state not managed for type " + type +
                         "; register it with Builder::manage before the app is built") {}
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // The managed value of type T; throws StateNotManaged.
  template <class T>
  std::shared_ptr<T> state() const {
    auto found = try_state<T>();
    if (!found) {
      throw StateNotManaged(detail::type_name(typeid(T)));
    }
    return found;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    if (!core_) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(detail::find_state(*core_, typeid(T)));
  }

  // Sends an event to every web view whose page listens to it; any thread,
  // never waits. Events from one thread arrive in the order they were
  // emitted. A page that falls behind loses the configured droppable events
  // first (EventSettings); beyond its queue's bound events are lost and the
  // page is told (Builder::on_events_lost).
  void emit(const std::string& event, const Json& payload) const;
  // Whether any page listens to `event` now: what nobody receives need not
  // be built. Any thread.
  bool listening(const std::string& event) const;

  // Destroys the windows and ends the message loop with `code`; any thread.
  void exit(int code) const;
  // Ends the message loop and starts the program again with the same
  // arguments; any thread.
  void restart() const;

  const Context& context() const;
  bool valid() const { return core_ != nullptr; }

 private:
  friend class detail::AppHandleAccess;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace appshell
