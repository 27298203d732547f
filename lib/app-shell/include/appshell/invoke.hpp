// One command call from a page and the way it is answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "appshell/app_handle.hpp"
#include "appshell/json.hpp"

namespace appshell {

namespace detail {
struct Reply;
}

// Answers one call exactly once, from any thread; the answer is carried to
// the page on the main thread. A call dropped without an answer is rejected
// so that the page's promise never hangs.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::shared_ptr<detail::Reply> reply) : reply_(std::move(reply)) {}

  // Both return false when the call was already answered.
  bool resolve(Json value) const;
  bool reject(Json error) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::Reply> reply_;
};

// A missing or mistyped argument; the message names the command and the key.
class ArgumentError : public std::runtime_error {
 public:
  ArgumentError(std::string_view command, std::string_view key, std::string_view problem);
};

// Reads argument `key` of `args` as T; throws ArgumentError.
template <class T>
T argument(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    throw ArgumentError(command, key, "missing required key " + std::string(key));
  }
  try {
    return it->template get<T>();
  } catch (const Json::exception& e) {
    throw ArgumentError(command, key, e.what());
  }
}

// The same for an optional argument: absent or null gives nullopt.
template <class T>
std::optional<T> optional_argument(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::nullopt;
  }
  try {
    return it->template get<T>();
  } catch (const Json::exception& e) {
    throw ArgumentError(command, key, e.what());
  }
}

struct Invoke {
  std::string command;
  Json args;  // always an object
  Resolver resolver;
  AppHandle app;
  std::string window;  // label of the calling window

  template <class T>
  T arg(std::string_view key) const {
    return argument<T>(args, command, key);
  }
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    return optional_argument<T>(args, command, key);
  }
};

enum class Dispatch { handled, not_handled };

// Called on the main thread for every call that is not a shell command.
// Handled: the call is (or will be) answered through its resolver, which the
// handler may move to any thread. Not handled: the shell answers
// "command {name} not found".
using InvokeHandler = std::function<Dispatch(Invoke&)>;

}  // namespace appshell
