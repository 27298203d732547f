// The application state shared by every command: the open tester connection
// and what the operator sees of it, each slot under its own lock.
#pragma once

#include <cstdint>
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

// Lock order: device before connection; set, take, take_connection,
// put_back and clear_if_port nest them, so that no reader of both slots at
// once sees one slot changed and the other not. No I/O and no session call
// runs under either lock.
class AppState {
 public:
  // Both slots as take_connection found them, and the state's count of
  // changes at that moment, which put_back compares.
  struct Taken {
    std::shared_ptr<DeviceSession> session;
    std::optional<ConnectionInfo> connection;
    std::uint64_t changes = 0;
  };

  std::shared_ptr<DeviceSession> device() const;
  std::optional<ConnectionInfo> connection() const;
  // Stores both slots. Returns the session it replaced (when another one
  // was stored), which the caller must close: two overlapping connects would
  // otherwise leave the first one's session running.
  [[nodiscard]] std::shared_ptr<DeviceSession> set(std::shared_ptr<DeviceSession> session,
                                                   ConnectionInfo info);
  // Clears the connection information and takes the session out.
  std::shared_ptr<DeviceSession> take();
  // Takes both slots out in one step, so that what is checked of the
  // connection is what the caller holds.
  Taken take_connection();
  // Stores what take_connection took back, unless the state changed since
  // (a connect, a disconnect, a link loss) or the session has stopped; then
  // stores nothing and returns false, and the caller closes the session.
  [[nodiscard]] bool put_back(Taken taken);
  // On link loss: only when the stored session was opened on `port` (exact
  // bytes), clears both slots and returns that session.
  std::shared_ptr<DeviceSession> clear_if_port(const std::string& port);

 private:
  Taken take_both(bool count_empty);

  mutable std::mutex connection_lock_;
  std::optional<ConnectionInfo> connection_;
  mutable std::mutex device_lock_;
  std::shared_ptr<DeviceSession> device_;
  std::uint64_t changes_ = 0;  // under device_lock_: every set, take and clearing
};

}  // namespace vx40b::factory
