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

// How a request started with start_request ends: what request() would
// have returned.
using RequestDone = std::function<void(DeviceResult<Bytes>)>;
// Runs a job on a thread that may wait (the caller's pool of such threads).
// It may throw or drop the job when it cannot: the request then ends with
// an I/O error.
using Offload = std::function<void(std::function<void()>)>;

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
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

  // The same request without waiting on the calling thread, for a caller
  // that must never wait (a window's main thread). Returns false, having
  // done nothing and leaving `done` uncalled, when the request would have to
  // wait before its frame goes out: a quiet period still running for the
  // requests that wait for it, another thread still writing, or a line
  // without room; request() on a thread that may wait is then the way.
  // Otherwise `done` is called exactly once, never with a session lock
  // held: on the calling thread before the return when the request is
  // refused (NotConnected, Busy) or its write fails; else on the reader
  // thread, with the confirmation's payload, NoAck once REQUEST_TIMEOUT has
  // passed, or NotConnected when the link ends or the session is closed
  // first. When the line does not take and transmit the whole frame at
  // once, the rest of the write and its drain go to a job for `offload`
  // under the same deadline.
  bool start_request(Endpoint endpoint, ByteView payload, RequestDone done, const Offload& offload);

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
