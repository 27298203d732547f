// DeviceSession: one open connection to a tester. It runs a reader thread
// that decodes the incoming stream, hands confirmations to the request
// waiting for them, and reports everything on the link to a sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "vx40b/device_error.hpp"
#include "vx40b/device_event.hpp"
#include "vx40b/firmware_version.hpp"
#include "vx40b/frame.hpp"
#include "vx40b/serial_port.hpp"

namespace vx40b {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT {500};
inline constexpr std::chrono::milliseconds QUIET_PERIOD {200};
inline constexpr std::chrono::milliseconds PORT_TIMEOUT {50};
inline constexpr std::size_t READ_CHUNK = 512;
inline constexpr int IDENTIFY_ATTEMPTS = 3;

// Received codes that start a quiet period, and requests that wait for it.
bool is_quiet_trigger(std::uint8_t code);
bool is_quiet_request(Endpoint endpoint);

enum class Direction : std::uint8_t { Tx = 0, Rx = 1 };

namespace session_event {
struct RawFrame {
  Frame frame;
  Direction direction;
};
struct Event {
  DeviceEvent event;
};
struct Error {
  std::string text;
};
struct Disconnected {
  std::string reason;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::RawFrame,
                                  session_event::Event,
                                  session_event::Error,
                                  session_event::Disconnected>;

// Called from the reader thread and from requesting threads, possibly at the
// same time, never with a session lock held.
using DeviceEventSink = std::function<void(SessionEvent)>;

class DeviceSession {
 public:
  struct Opened {
    std::shared_ptr<DeviceSession> session;
    FirmwareVersion firmware;
  };

  // Opens `port` at 115200 8N1, starts the reader and identifies the tester
  // (up to IDENTIFY_ATTEMPTS tries).
  static DeviceResult<Opened> open(const std::string& port, DeviceEventSink sink);

  // The same on an already opened port; `port_name` names it in messages.
  static DeviceResult<Opened> open_on(const std::string& port_name,
                                      std::unique_ptr<serial::SerialPort> transport,
                                      DeviceEventSink sink);

  // Sends one request and waits for its confirmation; returns the
  // confirmation's payload. A second concurrent call fails with Busy. The
  // write and the wait share REQUEST_TIMEOUT (after any quiet period): a
  // line that does not take the frame in time fails with NoAck.
  DeviceResult<Bytes> request(Endpoint endpoint, ByteView payload = {});

  DeviceResult<FirmwareVersion> identify();

  // Stops the connection and waits for the reader thread (unless called on
  // it). Idempotent.
  void close();

  const std::string& port_name() const;
  // "vx40b-reader {port}"
  std::string reader_name() const;
  // The reader thread's name as the system shows it (the longest prefix of
  // reader_name() that the platform keeps).
  const std::string& reader_thread_name() const { return thread_name_; }
  bool stopped() const;

  // Releasing the last reference stops the connection, waits for the reader
  // (unless released on it) and closes the port.
  ~DeviceSession();

  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // What the reader thread shares with the session: the reader holds this,
  // never the session itself, so that the owners' release stops it.
  struct Link;

 private:
  struct Private {};

 public:
  DeviceSession(Private, std::shared_ptr<Link> link, std::unique_ptr<serial::SerialPort> transport);

 private:
  std::shared_ptr<Link> link_;
  std::string thread_name_;

  std::mutex writer_;
  std::unique_ptr<serial::SerialPort> transport_;

  std::mutex reader_lock_;
  std::thread reader_handle_;
};

}  // namespace vx40b
