/*
 * Turns versions and connection details into JSON, and guards the open session and its description
 * in two separately locked slots. Readers get copies, so a session obtained here stays alive after
 * another thread swaps the slot. The writers hand back the session they removed, and closing it is
 * left to the caller.
 */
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
  // Noted before the move below empties session; the comparison at the end needs it.
  DeviceSession* const stored = session.get();
  {
    std::lock_guard lock(device_lock_);
    replaced = std::exchange(device_, std::move(session));
  }
  {
    std::lock_guard lock(connection_lock_);
    connection_ = std::move(info);
  }
  if (replaced.get() == stored) return nullptr;  // the same session stored again
  return replaced;
}

// The locks are held one after the other, never together, so this order cannot deadlock with the
// nesting in clear_if_port.
std::shared_ptr<DeviceSession> AppState::take() {
  {
    std::lock_guard lock(connection_lock_);
    connection_.reset();
  }
  std::lock_guard lock(device_lock_);
  return std::exchange(device_, nullptr);
}

std::shared_ptr<DeviceSession> AppState::clear_if_port(const std::string& port) {
  // Held to the end, so no other session can slip in between the port check and the removal.
  std::lock_guard device_lock(device_lock_);
  if (!device_ || device_->port_name() != port) return nullptr;
  {
    std::lock_guard connection_lock(connection_lock_);
    connection_.reset();
  }
  return std::exchange(device_, nullptr);
}

}  // namespace vx40b::factory
