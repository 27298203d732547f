#include "app_state.hpp"

#include <utility>

namespace vx40b::factory {

appshell::Json to_json(const FirmwareVersion& version) {
  appshell::Json json = appshell::Json::object();
  json["major"] = version.major;
  json["minor"] = version.minor;
  json["patch"] = version.patch;
  return json;
}

appshell::Json to_json(const ConnectionInfo& info) {
  appshell::Json json = appshell::Json::object();
  json["port"] = info.port;
  json["firmware"] = to_json(info.firmware);
  json["serial_number"] = info.serial_number ? appshell::Json(*info.serial_number) : appshell::Json(nullptr);
  return json;
}

std::shared_ptr<DeviceSession> AppState::device() const {
  std::lock_guard lock(device_lock_);
  return device_;
}

std::optional<ConnectionInfo> AppState::connection() const {
  std::lock_guard lock(connection_lock_);
  return connection_;
}

std::shared_ptr<DeviceSession> AppState::set(std::shared_ptr<DeviceSession> session, ConnectionInfo info) {
  std::shared_ptr<DeviceSession> replaced;
  DeviceSession* const stored = session.get();
  {
    std::lock_guard device_lock(device_lock_);
    std::lock_guard connection_lock(connection_lock_);
    replaced = std::exchange(device_, std::move(session));
    connection_ = std::move(info);
    ++changes_;
  }
  if (replaced.get() == stored) return nullptr;  // the same session stored again
  return replaced;
}

std::shared_ptr<DeviceSession> AppState::take() {
  // A take of an empty state counts as a change too: it is a disconnect (or
  // the window's end) that a later put_back must not undo.
  return take_both(true).session;
}

AppState::Taken AppState::take_connection() { return take_both(false); }

AppState::Taken AppState::take_both(bool count_empty) {
  std::lock_guard device_lock(device_lock_);
  std::lock_guard connection_lock(connection_lock_);
  Taken taken{std::exchange(device_, nullptr), std::exchange(connection_, std::nullopt), changes_};
  if (count_empty || taken.session || taken.connection) taken.changes = ++changes_;
  return taken;
}

bool AppState::put_back(Taken taken) {
  std::lock_guard device_lock(device_lock_);
  if (changes_ != taken.changes) return false;
  // A session whose link went while it was out is not stored again: its loss
  // was reported already, and no clear_if_port would take it out.
  if (taken.session && taken.session->stopped()) return false;
  std::lock_guard connection_lock(connection_lock_);
  device_ = std::move(taken.session);
  connection_ = std::move(taken.connection);
  ++changes_;
  return true;
}

std::shared_ptr<DeviceSession> AppState::clear_if_port(const std::string& port) {
  std::lock_guard device_lock(device_lock_);
  if (!device_ || device_->port_name() != port) return nullptr;
  {
    std::lock_guard connection_lock(connection_lock_);
    connection_.reset();
  }
  ++changes_;
  return std::exchange(device_, nullptr);
}

}  // namespace vx40b::factory
