// The application state shared by every command: the open tester connection
// and what the operator sees of it, each slot under its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appshell/json.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/firmware_version.hpp"

namespace vx40b::factory {

struct ConnectionInfo {
  std::string port;
  FirmwareVersion firmware;
  std::optional<std::string> serial_number;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

appshell::Json to_json(const FirmwareVersion& version);
appshell::Json to_json(const ConnectionInfo& info);

// Lock order: device before connection; only clear_if_port nests them. No
// I/O and no session call runs under either lock.
class AppState {
 public:
  std::shared_ptr<DeviceSession> device() const;
  std::optional<ConnectionInfo> connection() const;
  // Stores both slots, device first. Returns the session it replaced (when
  // another one was stored), which the caller must close: two overlapping
  // connects would otherwise leave the first one's session running.
  [[nodiscard]] std::shared_ptr<DeviceSession> set(std::shared_ptr<DeviceSession> session,
                                                   ConnectionInfo info);
  // Clears the connection information, then takes the session out.
  std::shared_ptr<DeviceSession> take();
  // On link loss: only when the stored session was opened on `port` (exact
  // bytes), clears both slots and returns that session.
  std::shared_ptr<DeviceSession> clear_if_port(const std::string& port);

 private:
  mutable std::mutex connection_lock_;
  std::optional<ConnectionInfo> connection_;
  mutable std::mutex device_lock_;
  std::shared_ptr<DeviceSession> device_;
};

}  // namespace vx40b::factory
