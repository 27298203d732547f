#include "commands.hpp"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "app_state.hpp"
#include "appshell/log.hpp"
#include "events.hpp"
#include "file_commands.hpp"
#include "firmware_update.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/port_discovery.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory {

using appshell::Invoke;
using appshell::Json;

// Created on first use and shared by every command; the initialisation of a local static is
// thread-safe, so two first callers still get one runtime.
taskrt::Runtime& runtime() {
  static taskrt::Runtime instance([] {
    taskrt::RuntimeOptions options;
    options.thread_name = "vx40b-rt";
    options.blocking.thread_name = "vx40b-blocking";
    return options;
  }());
  return instance;
}

// A SystemAccess registered in the application's state takes the place of the platform's, which is
// how port listing and the permission fix can be substituted.
SystemAccess system_access(const appshell::AppHandle& app) {
  if (auto access = app.try_state<SystemAccess>()) return *access;
  return platform_system_access();
}

// The rejection is a bare JSON string; only connect rejects with an object.
void reject(const appshell::Invoke& call, const std::string& text) { call.resolver.reject(Json(text)); }

Emitter emitter_for(const appshell::AppHandle& app) { return app_emitter(app); }

DeviceResult<std::vector<PortInfo>> available_ports(const SystemAccess& system) {
  auto ports = enumerate_ports(system.list_ports);
  if (!ports || !system.simulator_ports) return ports;
  return with_simulator_ports(std::move(*ports), system.simulator_ports());
}

DeviceResult<DeviceSession::Opened> auto_connect(const appshell::AppHandle& app) {
  const auto ports = available_ports(system_access(app));
  if (!ports) return tl::unexpected(ports.error());

  std::vector<const PortInfo*> candidates;
  for (const auto& port : *ports)
    if (port.is_vx40b) candidates.push_back(&port);
  if (candidates.empty()) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "no serial port with USB id %04x:%04x", TESTER_USB_VID, TESTER_USB_PID);
    return tl::unexpected(DeviceError{device_error::NotFound{detail}});
  }

  const auto state = app.state<AppState>();
  std::optional<DeviceError> refused;
  std::string failures;
  for (const PortInfo* port : candidates) {
    auto opened = DeviceSession::open(port->path, make_device_event_sink(emitter_for(app), state, port->path));
    if (opened) return opened;
    if (holds<device_error::PermissionDenied>(opened.error())) {
      if (!refused) refused = opened.error();
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += port->path + ": " + device_error_text(opened.error());
  }
  if (refused) return tl::unexpected(*refused);
  return tl::unexpected(DeviceError{device_error::NotFound{failures}});
}

namespace {

// ---------------------------------------------------------------- arguments

// The one reader of the commands' arguments. Strict about type and range:
// 300, -1, 5.5 or "5" for an unsigned 8-bit argument is an argument error,
// never wrapped into range.
template <class T>
struct ArgumentKind;

template <>
struct ArgumentKind<std::uint8_t> {
  static constexpr std::string_view expected = "an integer 0..255";
  static std::optional<std::uint8_t> parse(const Json& value) {
    // The range is checked at 64 bits before narrowing, so 256 cannot turn into 0. The second test
    // takes numbers stored as signed; 5.5 is no integer and fails both.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
      return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255) {
      return static_cast<std::uint8_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
  }
};

template <>
struct ArgumentKind<std::vector<std::uint8_t>> {
  static constexpr std::string_view expected = "an array of integers 0..255";
  static std::optional<std::vector<std::uint8_t>> parse(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      const auto byte = ArgumentKind<std::uint8_t>::parse(item);
      // One bad item refuses the whole array: [1, 300] gives nothing, not [1]. An empty array
      // passes here and is left to the command's own check.
      if (!byte) return std::nullopt;
      out.push_back(*byte);
    }
    return out;
  }
};

template <>
struct ArgumentKind<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> parse(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
};

template <class T>
T parse_argument(const Invoke& call, std::string_view key, const Json& value) {
  // The message quotes the value as JSON, so the string "5" for a byte reads: expected an integer
  // 0..255, got "5".
  if (auto parsed = ArgumentKind<T>::parse(value)) return std::move(*parsed);
  throw appshell::ArgumentError(call.command, key,
                                "expected " + std::string(ArgumentKind<T>::expected) + ", got " + value.dump());
}

// A required argument; throws ArgumentError.
template <class T>
T argument(const Invoke& call, std::string_view key) {
  const auto it = call.args.find(key);
  // Only an absent key counts as missing. A null is present, goes on to the parser and is refused
  // there, unlike in optional_argument.
  if (it == call.args.end()) {
    throw appshell::ArgumentError(call.command, key, "missing required key " + std::string(key));
  }
  return parse_argument<T>(call, key, *it);
}

// An optional argument: absent or null gives nothing.
template <class T>
std::optional<T> optional_argument(const Invoke& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  return parse_argument<T>(call, key, *it);
}

// ---------------------------------------------------------------- answers

std::string error_text(const DeviceError& error) { return device_error_text(error); }
// With this overload beside the one for DeviceError, answer can serve work that fails with plain
// text as well.
const std::string& error_text(const std::string& text) { return text; }

// The answer of a task command from the outcome of its blocking work: the
// work's result as JSON, or the rejection with its error's text, or with
// the failed task's.
template <class Result, class ToJson>
void answer(const Invoke& call, const tl::expected<Result, taskrt::TaskFailure>& outcome, ToJson to_json_fn) {
  // The outcome has two layers: the outer one tells whether the task itself failed, the inner one
  // what the work returned. The outer must be checked first, since the inner does not exist after
  // a failed task.
  if (!outcome) return reject(call, outcome.error().message);
  if (!*outcome) return reject(call, error_text(outcome->error()));
  // Work without a value has nothing to pass on, so its converter is called with no argument;
  // null_json is made for this case.
  if constexpr (std::is_void_v<typename Result::value_type>) {
    call.resolver.resolve(to_json_fn());
  } else {
    call.resolver.resolve(to_json_fn(**outcome));
  }
}

Json null_json() { return Json(nullptr); }

// ---------------------------------------------------------------- immediate commands

Json firmware_info(const AppState& state, const FirmwareVersion& bundled) {
  Json info = Json::object();
  info["bundled"] = to_json(bundled);
  // One copy serves all the fields below, so they describe the same connection even if it changes
  // meanwhile.
  const auto connection = state.connection();
  // "current" is left out while nothing is connected, whereas the two flags below are then present
  // and false.
  if (connection) info["current"] = to_json(connection->firmware);
  // Strictly older only: a tester that already runs the bundled version has no update.
  info["update_available"] = connection.has_value() && connection->firmware < bundled;
  info["can_self_update"] = connection.has_value() && can_update_over_usb(connection->firmware);
  return info;
}

Json get_connection(const AppState& state) {
  const auto connection = state.connection();
  return connection ? to_json(*connection) : Json(nullptr);
}

// A command whose work is one blocking job runs it on a blocking worker and
// answers from there: the answer finds its way to the main thread by itself,
// so a task thread would only add two wake-ups to every call.
template <class Work, class ToJson>
void blocking_command(Invoke call, Work work, ToJson to_json_fn) {
  runtime().blocking_then(std::move(work), [call = std::move(call), to_json_fn](auto outcome) {
    answer(call, outcome, to_json_fn);
  });
}

// Every awaited blocking call goes through a named awaiter: GCC 12
// mishandles temporaries with destructors inside a co_await expression
// (they can be destroyed twice).

// ---------------------------------------------------------------- tester commands

// Checks run before anything is sent; they only look at the arguments.
using PayloadCheck = std::function<DeviceResult<Bytes>()>;

// What the session cannot finish at once (the rest of a frame the line did
// not take whole) waits on the blocking pool.
void offload_to_pool(std::function<void()> job) {
  runtime().blocking_then(std::move(job), [](const tl::expected<void, taskrt::TaskFailure>&) {});
}

// The request goes out from the calling thread when the line takes it at
// once, and the tester's confirmation answers the call straight from the
// session's reader: no thread is woken between the page's call and the
// tester, nor between the tester and the answer. A request that would have
// to wait first (a quiet period, a busy line) goes to a blocking worker.
void tester_command(Invoke call, const std::shared_ptr<DeviceSession>& session, Endpoint endpoint,
                    const PayloadCheck& payload) {
  auto bytes = payload ? payload() : DeviceResult<Bytes>(Bytes{});
  if (!bytes) return reject(call, error_text(bytes.error()));
  const RequestDone answer_with = [call](DeviceResult<Bytes> reply) {
    // The reply's payload means nothing here.
    if (!reply) return reject(call, error_text(reply.error()));
    call.resolver.resolve(null_json());
  };
  if (session->start_request(endpoint, *bytes, answer_with, offload_to_pool)) return;
  blocking_command(
      std::move(call),
      [session, endpoint, bytes = std::move(*bytes)]() -> DeviceResult<void> {
        auto reply = session->request(endpoint, bytes);
        if (!reply) return tl::unexpected(reply.error());
        return {};
      },
      null_json);
}

// Sensitivity goes first, then the buzzer volume, one byte each. Sensitivity is also checked
// first, so when both are too high only that one is named.
DeviceResult<Bytes> config_payload(std::uint8_t sensitivity, std::uint8_t buzzer) {
  using device_error::InvalidArgument;
  if (sensitivity > MAX_SENSITIVITY) {
    return tl::unexpected(DeviceError{InvalidArgument{"sensitivity " + std::to_string(sensitivity) + " > " +
                                                      std::to_string(MAX_SENSITIVITY)}});
  }
  if (buzzer > MAX_BUZZER_VOLUME) {
    return tl::unexpected(DeviceError{InvalidArgument{"buzzer " + std::to_string(buzzer) + " > " +
                                                      std::to_string(MAX_BUZZER_VOLUME)}});
  }
  return Bytes{sensitivity, buzzer};
}

// The payload is the list itself, with order and duplicates kept: pins 3, 3, 7 become the bytes 3,
// 3, 7.
DeviceResult<Bytes> cap_scan_payload(const std::vector<std::uint8_t>& pins) {
  using device_error::InvalidArgument;
  if (pins.empty()) return tl::unexpected(DeviceError{InvalidArgument{"pin list is empty"}});
  // One byte per pin: a longer list cannot be put into one frame.
  if (pins.size() > MAX_PAYLOAD) {
    return tl::unexpected(DeviceError{InvalidArgument{"pin list has " + std::to_string(pins.size()) +
                                                      " pins, a request carries at most " +
                                                      std::to_string(MAX_PAYLOAD)}});
  }
  constexpr unsigned PIN_COUNT = MAX_PIN + 1;
  for (std::uint8_t pin : pins) {
    if (pin > MAX_PIN) {
      return tl::unexpected(DeviceError{InvalidArgument{"pin " + std::to_string(pin) + " out of range 0.." +
                                                        std::to_string(PIN_COUNT)}});
    }
  }
  return Bytes(pins.begin(), pins.end());
}

// ---------------------------------------------------------------- connection commands

Json connect_error_json(const std::string& message, std::string_view kind, const std::optional<std::string>& path,
                        bool can_fix) {
  // The members in key order, as a generic JSON object writes them.
  Json error = Json::object();
  error["can_fix"] = can_fix;
  error["kind"] = kind;
  error["message"] = message;
  // Left out, not null, when there is no path; only a permission failure supplies one.
  if (path) error["path"] = *path;
  return error;
}

taskrt::Task<void> connect(Invoke call, std::optional<std::string> port) {
  const auto state = call.app.state<AppState>();
  const Emitter emit = emitter_for(call.app);
  const SystemAccess system = system_access(call.app);

  if (auto previous = state->take()) previous->close();
  emit_connection_state(emit, ConnectionState{connection_state::Connecting{port}});

  auto outcome_job = runtime().blocking([app = call.app, port, state, emit]() {
    if (port) return DeviceSession::open(*port, make_device_event_sink(emit, state, *port));
    return auto_connect(app);
  });
  auto outcome = co_await outcome_job;

  auto fail = [&](const std::string& message, std::string_view kind, const std::optional<std::string>& path,
                  bool can_fix) {
    emit_connection_state(emit, ConnectionState{connection_state::Disconnected{message}});
    call.resolver.reject(connect_error_json(message, kind, path, can_fix));
  };
  if (!outcome) co_return fail(outcome.error().message, "other", std::nullopt, false);
  if (!*outcome) {
    const DeviceError& error = outcome->error();
    const std::string message = device_error_text(error);
    if (const auto* denied = std::get_if<device_error::PermissionDenied>(&error)) {
      co_return fail(message, "permission", denied->port, system.can_fix_permission && system.can_fix_permission());
    }
    co_return fail(message, holds<device_error::NotFound>(error) ? "not_found" : "other", std::nullopt, false);
  }

  auto opened = std::move(**outcome);
  ConnectionInfo info{opened.session->port_name(), opened.firmware, std::nullopt};
  if (auto ports = available_ports(system)) {
    for (const auto& p : *ports) {
      if (p.path == info.port) {
        info.serial_number = p.serial_number;
        break;
      }
    }
  }
  // Two overlapping connects both get here; the session one of them stored
  // is replaced and must not be left running.
  if (auto replaced = state->set(opened.session, info)) replaced->close();
  emit_connection_state(emit, ConnectionState{connection_state::Connected{info}});
  call.resolver.resolve(to_json(info));
}

// Disconnecting with nothing open is no error: no job is started, the event still goes out and the
// call resolves with null.
taskrt::Task<void> disconnect(Invoke call) {
  const auto state = call.app.state<AppState>();
  const Emitter emit = emitter_for(call.app);
  std::optional<taskrt::TaskFailure> failure;
  if (auto session = state->take()) {
    auto closed_job = runtime().blocking([session = std::move(session)]() mutable {
      session->close();
      // Drops the job's reference on the worker, so that if it is the last one, the session is
      // destroyed there and not on the thread that resumes the coroutine.
      session.reset();
    });
    auto closed = co_await closed_job;
    // The work returns nothing, so only a failure of the task itself can be reported.
    if (!closed) failure = closed.error();
  }
  // Announced on every path: the session is gone from the state either way.
  emit_connection_state(emit, ConnectionState{connection_state::Disconnected{}});
  if (failure) co_return reject(call, failure->message);
  call.resolver.resolve(Json(nullptr));
}

Json ports_json(const std::vector<PortInfo>& ports) {
  Json list = Json::array();
  // Unknown values become null, which gives every entry the same eight keys.
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  for (const auto& p : ports) {
    Json port = Json::object();
    port["path"] = p.path;
    port["vid"] = opt(p.vid);
    port["pid"] = opt(p.pid);
    port["serial_number"] = opt(p.serial_number);
    port["manufacturer"] = opt(p.manufacturer);
    port["product"] = opt(p.product);
    port["interface"] = opt(p.interface);
    port["is_vx40b"] = p.is_vx40b;
    list.push_back(std::move(port));
  }
  return list;
}

void list_ports(Invoke call) {
  auto system = system_access(call.app);
  blocking_command(std::move(call), [system = std::move(system)] { return available_ports(system); }, ports_json);
}

void ping(Invoke call, std::shared_ptr<DeviceSession> session) {
  blocking_command(
      std::move(call), [session = std::move(session)] { return session->identify(); },
      [](const FirmwareVersion& v) { return to_json(v); });
}

void install_udev_rule(Invoke call) {
  auto fix = system_access(call.app).fix_permission;
  blocking_command(std::move(call), [fix = std::move(fix)] { return fix(); }, null_json);
}

// ---------------------------------------------------------------- the table

bool update_checks_disabled() {
  // The comparison is exact: "off" disables the checks, while "OFF" or an empty value leaves them
  // on.
  const char* value = std::getenv("VX40B_UPDATE_CHECK");
  if (!value) return false;
  const std::string_view v(value);
  return v == "0" || v == "off" || v == "none";
}

using Handler = void (*)(Invoke&);

// Nobody waits for the task, so each coroutine has to settle its call itself on every path.
void spawn(taskrt::Task<void> task) { runtime().spawn(std::move(task)); }

// A null return means the call has already been rejected, and the caller must not answer it again.
// It has to run before the call is moved away.
std::shared_ptr<DeviceSession> device_or_reject(Invoke& call) {
  auto session = call.app.state<AppState>()->device();
  if (!session) reject(call, device_error_text(device_error::NotConnected{}));
  return session;
}

template <Endpoint E>
void simple_tester_command(Invoke& call) {
  if (auto session = device_or_reject(call)) tester_command(std::move(call), session, E, nullptr);
}

const std::unordered_map<std::string_view, Handler>& command_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"firmware_info",
       [](Invoke& call) {
         call.resolver.resolve(firmware_info(*call.app.state<AppState>(), firmware_update_options(call.app).version));
       }},
      {"get_connection", [](Invoke& call) { call.resolver.resolve(get_connection(*call.app.state<AppState>())); }},
      {"update_check_policy",
       [](Invoke& call) { call.resolver.resolve(Json(update_checks_disabled() ? "none" : "boot")); }},
      {"list_ports", [](Invoke& call) { list_ports(std::move(call)); }},
      {"connect",
       [](Invoke& call) {
         auto port = optional_argument<std::string>(call, "port");
         spawn(connect(std::move(call), std::move(port)));
       }},
      {"disconnect", [](Invoke& call) { spawn(disconnect(std::move(call))); }},
      {"ping",
       [](Invoke& call) {
         if (auto session = device_or_reject(call)) ping(std::move(call), std::move(session));
       }},
      {"install_udev_rule", [](Invoke& call) { install_udev_rule(std::move(call)); }},
      {"update_firmware", [](Invoke& call) { spawn(update_firmware(std::move(call))); }},
      {"idle", simple_tester_command<Endpoint::Idle>},
      {"buz_ok", simple_tester_command<Endpoint::BuzOk>},
      {"buz_err", simple_tester_command<Endpoint::BuzEr>},
      {"mes_static", simple_tester_command<Endpoint::MesStatic>},
      {"mes_button_mech", simple_tester_command<Endpoint::MesButtonMech>},
      {"detect_insert", simple_tester_command<Endpoint::DetectInsert>},
      {"detect_remove", simple_tester_command<Endpoint::DetectRemove>},
      {"set_config",
       [](Invoke& call) {
         const auto sensitivity = argument<std::uint8_t>(call, "sensitivity");
         const auto buzzer = argument<std::uint8_t>(call, "buzzer");
         if (auto session = device_or_reject(call)) {
           tester_command(std::move(call), session, Endpoint::Cfg, [=] { return config_payload(sensitivity, buzzer); });
         }
       }},
      {"mes_button_cap",
       [](Invoke& call) {
         auto pins = argument<std::vector<std::uint8_t>>(call, "pins");
         if (auto session = device_or_reject(call)) {
           tester_command(std::move(call), session, Endpoint::MesButtonCap,
                          [&pins] { return cap_scan_payload(pins); });
         }
       }},
      {"read_text_file",
       [](Invoke& call) {
         auto path = argument<std::string>(call, "path");
         blocking_command(std::move(call), [path] { return read_text_file(path); },
                          [](const std::string& text) { return Json(text); });
       }},
      {"save_text_file",
       [](Invoke& call) {
         auto path = argument<std::string>(call, "path");
         auto contents = argument<std::string>(call, "contents");
         blocking_command(std::move(call), [path, contents] { return save_text_file(path, contents); },
                          null_json);
       }},
      {"append_text_file",
       [](Invoke& call) {
         auto path = argument<std::string>(call, "path");
         auto contents = argument<std::string>(call, "contents");
         blocking_command(std::move(call), [path, contents] { return append_text_file(path, contents); },
                          null_json);
       }},
      {"read_file_base64",
       [](Invoke& call) {
         auto path = argument<std::string>(call, "path");
         blocking_command(std::move(call), [path] { return read_file_base64(path); },
                          [](const Base64File& file) { return to_json(file); });
       }},
  };
  return table;
}

}  // namespace

appshell::Dispatch dispatch(appshell::Invoke& call) {
  const auto& table = command_table();
  const auto it = table.find(call.command);
  // The call is left untouched, so the caller can still pass it on or answer it.
  if (it == table.end()) return appshell::Dispatch::not_handled;
  try {
    // Only what the handler throws before it returns can be caught here; failures of the blocking
    // work reach the page through the coroutine's own answer.
    it->second(call);
  } catch (const appshell::ArgumentError& e) {
    reject(call, e.what());
  }
  // Means the command was accepted, not finished: a spawned coroutine may settle the call later.
  return appshell::Dispatch::handled;
}

}  // namespace vx40b::factory
