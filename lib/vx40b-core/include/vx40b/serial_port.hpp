// The serial-port layer: the platform seam of the tester link. The session
// and port discovery see serial ports only through this header; each
// platform provides one implementation (src/linux for Linux).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace vx40b::serial {

enum class ReadErrorKind {
  TimedOut,
  Interrupted,
  WouldBlock,
  // Anything else, including a hang-up or a vanished device: the link is gone.
  Other,
};

struct ReadError {
  ReadErrorKind kind;
  std::string message;
};

struct WriteError {
  // TimedOut: the line did not take the bytes by the deadline (a tester that
  // stopped reading); Other: the port failed.
  enum class Kind { TimedOut, Other } kind;
  std::string message;
};

using Deadline = std::chrono::steady_clock::time_point;

struct OpenError {
  bool permission_denied = false;  // EACCES / EPERM
  std::string message;
};

struct PortSettings {
  unsigned baud = 115200;  // always 8 data bits, no parity, 1 stop bit, no flow control
  unsigned timeout_ms = 50;
};

// A handle that reads from an open port.
class PortReader {
 public:
  virtual ~PortReader() = default;
  // Returns the number of bytes read (at least one) as soon as any have
  // arrived, or a TimedOut error after the port's time-out without data.
  virtual tl::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) = 0;
  // The same with a time-out of the caller's (0: do not wait). A reader
  // that cannot wait less than its port's time-out keeps to that one.
  virtual tl::expected<std::size_t, ReadError> read_within(std::span<std::uint8_t> buffer,
                                                           std::chrono::milliseconds timeout) {
    (void)timeout;
    return read(buffer);
  }
};

// An open serial port.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes every byte, then waits until they have been transmitted; gives up
  // at `deadline` with TimedOut. What was not transmitted by then is
  // discarded, so a write that was given up never reaches the other side
  // later.
  virtual tl::expected<void, WriteError> write_all_flush(std::span<const std::uint8_t> bytes,
                                                         Deadline deadline) = 0;
  // Writes what the line takes at once and never waits: returns how many of
  // the bytes that was, 0 when it has no room now. A port that cannot write
  // without waiting takes nothing here.
  virtual tl::expected<std::size_t, WriteError> write_now(std::span<const std::uint8_t> bytes) {
    (void)bytes;
    return 0;
  }
  // Whether written bytes still wait to be transmitted (a drain would wait).
  virtual bool output_queued() { return false; }
  virtual tl::expected<void, std::string> set_dtr(bool level) = 0;
  // A second handle on the same port, for reading.
  virtual tl::expected<std::unique_ptr<PortReader>, std::string> clone_reader() = 0;
};

// Opens `path` for exclusive use. A path that is not a terminal device is
// refused.
tl::expected<std::unique_ptr<SerialPort>, OpenError> open_port(const std::string& path,
                                                               const PortSettings& settings);

struct UsbDetails {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::uint8_t> interface;  // bInterfaceNumber of the serial function
};

struct PortListing {
  std::string name;                // the device path, e.g. /dev/ttyACM0
  std::optional<UsbDetails> usb;   // only for USB ports
};

using PortListingResult = tl::expected<std::vector<PortListing>, std::string>;

// Every serial port of the system.
PortListingResult list_ports();

}  // namespace vx40b::serial
