// A stand-in for the HID library in tests: the hid_* functions IspClient
// calls (declared by hidapi.h), implemented over a simulated ROM
// bootloader. Link fake_hidapi.cpp instead of libhidapi. Tests script the
// bootloader and read back what it received through this C++ API; every
// function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx40b::fakehid {

using Bytes = std::vector<std::uint8_t>;

// How the bootloader answers one command (or the end of a data phase).
struct Answer {
  enum class Kind { Normal, Silent, Raw, ReadError };
  Kind kind = Kind::Normal;
  std::uint32_t status = 0;  // Normal: the status parameter
  Bytes raw;                 // Raw: the input report as read (its size is what the read returns)

  static Answer ok() { return {}; }
  static Answer with_status(std::uint32_t status) { return {Kind::Normal, status, {}}; }
  static Answer silent() { return {Kind::Silent, 0, {}}; }
  static Answer raw_report(Bytes bytes) { return {Kind::Raw, 0, std::move(bytes)}; }
  static Answer read_error() { return {Kind::ReadError, 0, {}}; }
};

// The status the bootloader gives a data phase that wrote over flash that
// was not erased first.
inline constexpr std::uint32_t STATUS_NOT_ERASED = 105;
// The simulated controller's flash.
inline constexpr std::size_t FLASH_SIZE = 0x40000;
// What the flash holds before anything is erased (the old firmware).
inline constexpr std::uint8_t OLD_FLASH_BYTE = 0x5A;

struct Script {
  bool present = true;            // the bootloader's device can be opened
  // When set, the device is there only while this holds (for instance while
  // a simulated tester sits in its bootloader). Called with the fake's lock
  // held: it must not call back into the fake.
  std::function<bool()> present_when;
  int failed_opens = 0;           // and yet hid_open fails this many times first
  // Other boards in update mode on the same bench: always listed, and
  // opened when the simulated one is not there. Nothing may be written to
  // them (Observed::writes_to_others counts what was).
  int others = 0;
  int init_failures = 0;          // hid_init fails this many times
  std::optional<std::uint32_t> max_packet_size = 56;  // none: status 0 without a value
  std::map<std::uint8_t, Answer> answers;  // by command tag; Answer::ok() when absent
  Answer data_phase;                       // the answer at the end of write-memory's data
  std::optional<std::size_t> short_write_at;   // this output report (0-based) is written one byte short
  std::optional<std::size_t> failed_write_at;  // this output report fails (-1)
  std::optional<std::size_t> throw_at_write;   // writing this report throws (work that never completes)
  // Called at the start of every bus listing (hid_enumerate), without the
  // fake's lock held: a test can hold a caller there.
  std::function<void()> on_enumerate;
  // The controller restarts after answering reset: its device goes away
  // and this is called (without the fake's lock held).
  std::function<void()> on_reset;
};

struct Observed {
  std::vector<Bytes> reports;             // every output report as written, in order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;  // start, length
  Bytes received;                         // the data of every data report, in order
  std::size_t data_reports = 0;
  Bytes flash;                            // FLASH_SIZE bytes
  std::vector<int> read_timeouts;         // the time-out of every read, in ms
  int init_calls = 0, enumerations = 0, freed_enumerations = 0;
  int open_attempts = 0, opens = 0, closes = 0;
  int resets = 0;
  int writes_to_others = 0;               // reports written to another board
  std::vector<std::string> misuse;        // calls the real library would not take
};

// A fresh bootloader with this script; forgets everything observed.
void reset(Script script = {});
// Changes the script of the running bootloader.
void update(const std::function<void(Script&)>& change);
Observed observed();

// Texts the fake reports through hid_error.
inline constexpr const char* NO_DEVICE_TEXT = "fake: no HID device 1fc9:0021";
inline constexpr const char* INIT_TEXT = "fake: cannot initialise HID";
inline constexpr const char* WRITE_TEXT = "fake: write failed (broken pipe)";
inline constexpr const char* READ_TEXT = "fake: read failed (device gone)";
inline constexpr const char* THROW_TEXT = "fake: the HID library blew up";

}  // namespace vx40b::fakehid
