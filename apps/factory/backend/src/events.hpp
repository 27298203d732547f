// What the back end tells the page without being asked: connection changes,
// tester events, the frame log and link errors. Also the one-line frame
// descriptions shown in the frame log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "appshell/app.hpp"
#include "appshell/app_handle.hpp"
#include "appshell/json.hpp"
#include "vx40b/device_event.hpp"
#include "vx40b/device_session.hpp"
#include "vx40b/frame.hpp"

namespace vx40b::factory {

// Event names as the page listens for them.
inline const std::string CONNECTION_STATE_EVENT = "connection-state";
inline const std::string DEVICE_EVENT = "device-event";
inline const std::string RAW_FRAME_EVENT = "raw-frame";
inline const std::string DEVICE_ERROR_EVENT = "device-error";

// What may be dropped first when the page falls behind: the frame log, which
// the operator interface does not even listen to.
inline const std::vector<std::string> DROPPABLE_EVENTS = {RAW_FRAME_EVENT};

// Log target of the sink's warnings.
inline constexpr std::string_view EVENTS_LOG_TARGET = "vx40b_factory_lib::events";

// "ID", "CFG", "DETECT_INSERT", ..., "ENTER_BOOT", "IDLE".
std::string_view upper_endpoint_name(Endpoint endpoint);

// The bytes as UTF-8 text; every ill-formed sequence (each maximal subpart)
// becomes one U+FFFD.
std::string decode_utf8_lossy(ByteView bytes);

// One line for the frame log, e.g. "ID (ACK_CONFIRMATION) VX40B V1.2.0".
std::string describe_frame(const Frame& frame);

appshell::Json to_json(const PinPair& pair);
appshell::Json to_json(const PinReading& reading);
appshell::Json to_json(const DeviceEvent& event);

namespace connection_state {
struct Disconnected {
  std::optional<std::string> reason;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Connecting {
  std::optional<std::string> port;  // none while the port is being detected
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  ConnectionInfo info;
  friend bool operator==(const Connected&, const Connected&) = default;
};
}  // namespace connection_state

using ConnectionState = std::variant<connection_state::Disconnected,
                                     connection_state::Connecting,
                                     connection_state::Connected>;

appshell::Json to_json(const ConnectionState& state);

// One entry of the frame log.
struct RawFrameRecord {
  Direction dir = Direction::Rx;
  std::uint64_t ts = 0;  // ms since 1970-01-01 00:00 UTC
  Bytes bytes;           // the complete wire bytes
  std::string hex;
  std::string decoded;
};

RawFrameRecord make_raw_frame_record(const Frame& frame, Direction dir, std::uint64_t ts);
appshell::Json to_json(const RawFrameRecord& record);

// What the back end needs of the shell to reach the page: emit one named
// event with its JSON payload, and whether the page listens to a name.
class Emitter {
 public:
  using Emit = std::function<void(const std::string& event, const appshell::Json& payload)>;
  using Listening = std::function<bool(const std::string& event)>;

  Emitter() = default;
  // An emitter that is always listened to.
  template <class F>
    requires std::is_invocable_v<F&, const std::string&, const appshell::Json&>
  Emitter(F emit) : emit_(std::move(emit)) {}
  Emitter(Emit emit, Listening listening) : emit_(std::move(emit)), listening_(std::move(listening)) {}

  void operator()(const std::string& event, const appshell::Json& payload) const { emit_(event, payload); }
  bool listening(const std::string& event) const { return !listening_ || listening_(event); }
  explicit operator bool() const { return static_cast<bool>(emit_); }

 private:
  Emit emit_;
  Listening listening_;
};

// The shell's events of `app`.
Emitter app_emitter(const appshell::AppHandle& app);

// The page's report of events lost because it fell behind: a "device-error"
// saying how many.
std::optional<appshell::PageEvent> report_lost_events(std::uint64_t lost);

// Emits "connection-state". A failure to emit is dropped.
void emit_connection_state(const Emitter& emit, const ConnectionState& state);

// The sink handed to a DeviceSession opened on `port`. It never throws: the
// page being unreachable must not disturb the tester link.
DeviceEventSink make_device_event_sink(Emitter emit, std::shared_ptr<AppState> state, std::string port);

}  // namespace vx40b::factory
