#include "commands.hpp"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "app_state.hpp"
#include "appshell/log.hpp"
#include "events.hpp"
#include "file_commands.hpp"
#include "firmware_update.hpp"
#include "udev_rule.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/port_discovery.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory {

using appshell::Invoke;
using appshell::Json;

taskrt::Runtime& runtime() {
  static taskrt::Runtime instance([] {
    taskrt::RuntimeOptions options;
    options.thread_name = "vx40b-rt";
    options.blocking.thread_name = "vx40b-blocking";
    return options;
  }());
  return instance;
}

SystemPaths system_paths(const appshell::AppHandle& app) {
  if (auto paths = app.try_state<SystemPaths>()) return *paths;
  return {};
}

Emitter emitter_for(const appshell::AppHandle& app) { return app_emitter(app); }

DeviceResult<DeviceSession::Opened> auto_connect(const appshell::AppHandle& app) {
  const auto ports = enumerate_ports(system_paths(app).sysfs_root);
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

// An unsigned 8-bit JSON integer: 300, -1, 5.5 or "5" are argument errors,
// never wrapped into range.
std::uint8_t u8_value(const Json& value, const Invoke& call, std::string_view key) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(value.get<std::int64_t>());
  }
  throw appshell::ArgumentError(call.command, key, "expected an integer 0..255, got " + value.dump());
}

const Json& required(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    throw appshell::ArgumentError(call.command, key, "missing required key " + std::string(key));
  }
  return *it;
}

std::uint8_t u8_argument(const Invoke& call, std::string_view key) { return u8_value(required(call, key), call, key); }

std::vector<std::uint8_t> u8_list_argument(const Invoke& call, std::string_view key) {
  const Json& value = required(call, key);
  if (!value.is_array()) {
    throw appshell::ArgumentError(call.command, key, "expected an array of integers 0..255, got " + value.dump());
  }
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(u8_value(item, call, key));
  return out;
}

std::string string_argument(const Invoke& call, std::string_view key) {
  const Json& value = required(call, key);
  if (!value.is_string()) throw appshell::ArgumentError(call.command, key, "expected a string, got " + value.dump());
  return value.get<std::string>();
}

std::optional<std::string> optional_string_argument(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw appshell::ArgumentError(call.command, key, "expected a string or null, got " + it->dump());
  return it->get<std::string>();
}

// ---------------------------------------------------------------- answers

void reject_text(const Invoke& call, const std::string& text) { call.resolver.reject(Json(text)); }

// The answer of a task command whose work gives a DeviceResult.
template <class T, class ToJson>
void answer(const Invoke& call, const tl::expected<DeviceResult<T>, taskrt::TaskFailure>& outcome, ToJson to_json_fn) {
  if (!outcome) return reject_text(call, outcome.error().message);
  if (!*outcome) return reject_text(call, device_error_text(outcome->error()));
  call.resolver.resolve(to_json_fn(**outcome));
}

// ---------------------------------------------------------------- immediate commands

Json firmware_info(const AppState& state) {
  Json info = Json::object();
  info["bundled"] = to_json(BUNDLED_FIRMWARE);
  const auto connection = state.connection();
  if (connection) info["current"] = to_json(connection->firmware);
  info["update_available"] = connection.has_value() && connection->firmware < BUNDLED_FIRMWARE;
  info["can_self_update"] = connection.has_value() && connection->firmware >= MIN_USB_UPDATE_FIRMWARE;
  return info;
}

Json get_connection(const AppState& state) {
  const auto connection = state.connection();
  return connection ? to_json(*connection) : Json(nullptr);
}

// Every awaited blocking call goes through a named awaiter: GCC 12
// mishandles temporaries with destructors inside a co_await expression
// (they can be destroyed twice).

// ---------------------------------------------------------------- tester commands

// Checks run on the worker, before anything is sent.
using PayloadCheck = std::function<DeviceResult<Bytes>()>;

taskrt::Task<void> tester_command(Invoke call, std::shared_ptr<DeviceSession> session, Endpoint endpoint,
                                  PayloadCheck payload) {
  auto outcome_job = runtime().blocking([session = std::move(session), endpoint, payload = std::move(payload)]()
                                                 -> DeviceResult<std::monostate> {
    auto bytes = payload ? payload() : DeviceResult<Bytes>(Bytes{});
    if (!bytes) return tl::unexpected(bytes.error());
    auto reply = session->request(endpoint, *bytes);  // the reply's payload means nothing here
    if (!reply) return tl::unexpected(reply.error());
    return std::monostate{};
  });
  auto outcome = co_await outcome_job;
  answer(call, outcome, [](std::monostate) { return Json(nullptr); });
}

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
  if (path) error["path"] = *path;
  return error;
}

taskrt::Task<void> connect(Invoke call, std::optional<std::string> port) {
  const auto state = call.app.state<AppState>();
  const Emitter emit = emitter_for(call.app);
  const SystemPaths paths = system_paths(call.app);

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
      co_return fail(message, "permission", denied->port, udev::can_fix_permission(paths.udev));
    }
    co_return fail(message, holds<device_error::NotFound>(error) ? "not_found" : "other", std::nullopt, false);
  }

  auto opened = std::move(**outcome);
  ConnectionInfo info{opened.session->port_name(), opened.firmware, std::nullopt};
  if (auto ports = enumerate_ports(paths.sysfs_root)) {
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

taskrt::Task<void> disconnect(Invoke call) {
  const auto state = call.app.state<AppState>();
  const Emitter emit = emitter_for(call.app);
  std::optional<taskrt::TaskFailure> failure;
  if (auto session = state->take()) {
    auto closed_job = runtime().blocking([session = std::move(session)]() mutable {
      session->close();
      session.reset();
    });
    auto closed = co_await closed_job;
    if (!closed) failure = closed.error();
  }
  // Announced on every path: the session is gone from the state either way.
  emit_connection_state(emit, ConnectionState{connection_state::Disconnected{}});
  if (failure) co_return reject_text(call, failure->message);
  call.resolver.resolve(Json(nullptr));
}

Json ports_json(const std::vector<PortInfo>& ports) {
  Json list = Json::array();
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

taskrt::Task<void> list_ports(Invoke call) {
  const auto root = system_paths(call.app).sysfs_root;
  auto outcome_job = runtime().blocking([root] { return enumerate_ports(root); });
  auto outcome = co_await outcome_job;
  answer(call, outcome, ports_json);
}

taskrt::Task<void> ping(Invoke call, std::shared_ptr<DeviceSession> session) {
  auto outcome_job = runtime().blocking([session = std::move(session)] { return session->identify(); });
  auto outcome = co_await outcome_job;
  answer(call, outcome, [](const FirmwareVersion& v) { return to_json(v); });
}

taskrt::Task<void> install_udev_rule(Invoke call) {
  const auto system = system_paths(call.app).udev;
  auto outcome_job = runtime().blocking([system]() -> tl::expected<void, std::string> {
    if (!udev::udev_present(system)) return tl::unexpected(std::string(udev::NOT_LINUX_TEXT));
    const auto helper = udev::find_helper();
    if (!helper) return tl::unexpected(std::string("the udev rule installer (vx40b-udev-helper) is missing"));
    return udev::install_rule(system, *helper);
  });
  auto outcome = co_await outcome_job;
  if (!outcome) co_return reject_text(call, outcome.error().message);
  if (!*outcome) co_return reject_text(call, outcome->error());
  call.resolver.resolve(Json(nullptr));
}

// ---------------------------------------------------------------- file commands

template <class Work, class ToJson>
taskrt::Task<void> file_command(Invoke call, Work work, ToJson to_json_fn) {
  auto outcome_job = runtime().blocking(std::move(work));
  auto outcome = co_await outcome_job;
  if (!outcome) co_return reject_text(call, outcome.error().message);
  if (!*outcome) co_return reject_text(call, outcome->error());
  if constexpr (std::is_void_v<typename std::decay_t<decltype(*outcome)>::value_type>) {
    call.resolver.resolve(to_json_fn());
  } else {
    call.resolver.resolve(to_json_fn(**outcome));
  }
}

// ---------------------------------------------------------------- the table

bool update_checks_disabled() {
  const char* value = std::getenv("VX40B_UPDATE_CHECK");
  if (!value) return false;
  const std::string_view v(value);
  return v == "0" || v == "off" || v == "none";
}

using Handler = void (*)(Invoke&);

void spawn(taskrt::Task<void> task) { runtime().spawn(std::move(task)); }

std::shared_ptr<DeviceSession> device_or_reject(Invoke& call) {
  auto session = call.app.state<AppState>()->device();
  if (!session) reject_text(call, device_error_text(device_error::NotConnected{}));
  return session;
}

template <Endpoint E>
void simple_tester_command(Invoke& call) {
  if (auto session = device_or_reject(call)) spawn(tester_command(std::move(call), std::move(session), E, nullptr));
}

const std::unordered_map<std::string_view, Handler>& command_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"firmware_info", [](Invoke& call) { call.resolver.resolve(firmware_info(*call.app.state<AppState>())); }},
      {"get_connection", [](Invoke& call) { call.resolver.resolve(get_connection(*call.app.state<AppState>())); }},
      {"update_check_policy",
       [](Invoke& call) { call.resolver.resolve(Json(update_checks_disabled() ? "none" : "boot")); }},
      {"list_ports", [](Invoke& call) { spawn(list_ports(std::move(call))); }},
      {"connect",
       [](Invoke& call) {
         auto port = optional_string_argument(call, "port");
         spawn(connect(std::move(call), std::move(port)));
       }},
      {"disconnect", [](Invoke& call) { spawn(disconnect(std::move(call))); }},
      {"ping",
       [](Invoke& call) {
         if (auto session = device_or_reject(call)) spawn(ping(std::move(call), std::move(session)));
       }},
      {"install_udev_rule", [](Invoke& call) { spawn(install_udev_rule(std::move(call))); }},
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
         const auto sensitivity = u8_argument(call, "sensitivity");
         const auto buzzer = u8_argument(call, "buzzer");
         if (auto session = device_or_reject(call)) {
           spawn(tester_command(std::move(call), std::move(session), Endpoint::Cfg,
                                [=] { return config_payload(sensitivity, buzzer); }));
         }
       }},
      {"mes_button_cap",
       [](Invoke& call) {
         auto pins = u8_list_argument(call, "pins");
         if (auto session = device_or_reject(call)) {
           spawn(tester_command(std::move(call), std::move(session), Endpoint::MesButtonCap,
                                [pins = std::move(pins)] { return cap_scan_payload(pins); }));
         }
       }},
      {"read_text_file",
       [](Invoke& call) {
         auto path = string_argument(call, "path");
         spawn(file_command(std::move(call), [path] { return read_text_file(path); },
                            [](const std::string& text) { return Json(text); }));
       }},
      {"save_text_file",
       [](Invoke& call) {
         auto path = string_argument(call, "path");
         auto contents = string_argument(call, "contents");
         spawn(file_command(std::move(call), [path, contents] { return save_text_file(path, contents); },
                            [] { return Json(nullptr); }));
       }},
      {"append_text_file",
       [](Invoke& call) {
         auto path = string_argument(call, "path");
         auto contents = string_argument(call, "contents");
         spawn(file_command(std::move(call), [path, contents] { return append_text_file(path, contents); },
                            [] { return Json(nullptr); }));
       }},
      {"read_file_base64",
       [](Invoke& call) {
         auto path = string_argument(call, "path");
         spawn(file_command(std::move(call), [path] { return read_file_base64(path); },
                            [](const Base64File& file) { return to_json(file); }));
       }},
  };
  return table;
}

}  // namespace

appshell::Dispatch dispatch(appshell::Invoke& call) {
  const auto& table = command_table();
  const auto it = table.find(call.command);
  if (it == table.end()) return appshell::Dispatch::not_handled;
  try {
    it->second(call);
  } catch (const appshell::ArgumentError& e) {
    reject_text(call, e.what());
  }
  return appshell::Dispatch::handled;
}

}  // namespace vx40b::factory
