// A VX40B tester on a pseudo-terminal, for tests and for trying the
// application without hardware. The application talks to port_path() exactly
// as to the tester's USB serial port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "vx40b/firmware_version.hpp"
#include "vx40b/frame.hpp"

namespace vx40b::sim {

// Static pair: anode LED_A, cathode LED_C.
struct Led {
  std::uint8_t anode, cathode;
  std::int8_t vdrop_ac = 20, vdrop_ca = -20;
};
// Static pair: SHORT on both sides.
struct Short {
  std::uint8_t pin_a, pin_b;
};
// Pressed: the pair with BUT1 on both sides; released: BUT0.
struct MechKey {
  std::string name;
  std::uint8_t pin_a, pin_b;
};
// Touched: TCH1 on its pin; released: TCH0.
struct CapKey {
  std::string name;
  std::uint8_t pin;
};
struct Keypad {
  std::vector<Led> leds;
  std::vector<Short> shorts;
  std::vector<MechKey> mech_keys;
  std::vector<CapKey> cap_keys;
};

// Misbehaviour on demand. The confirmation faults change only the
// confirmation frame: what the request does (arming, measuring, ...) still
// happens.
struct Faults {
  std::set<std::uint8_t> unconfirmed;             // request codes never confirmed
  bool confirm_nothing = false;                   // no request is confirmed (a silent tester)
  std::chrono::milliseconds confirm_delay{0};     // requests are handled this late
  std::optional<std::uint8_t> confirm_with_code;  // confirm with this code instead of the request's
  bool noise_before_frames = false;               // a few random non-0x55 bytes before each frame sent
  bool damage_next_frame = false;                 // flip the CRC of the next frame sent (one-shot)
  bool bad_event_payload = false;                 // measurement events carry a count that does not match
};

// One line of wire traffic, for monitors (the command prints them).
struct WireRecord {
  enum class Direction { Received, Sent };
  Direction direction;
  Bytes bytes;                 // as on the wire (sent: including noise)
  std::optional<Frame> frame;  // the decoded frame; empty for raw bytes and damaged frames
  std::string note;            // a frame error, "raw", "noise", "damaged CRC", ...
};

// "rx Id ACK_REQUEST | 55 00 09 ..." and the like.
std::string describe(const WireRecord& record);

struct Options {
  FirmwareVersion firmware{1, 2, 0};
  Keypad keypad;  // the keypad placed when insert_keypad() is called
  Faults faults;
  std::chrono::milliseconds calibration_time{100};  // MesButtonCap -> OnCalibDone
  bool echo_model_tag = true;                       // false: Id reply without the tag (a foreign device)
  bool short_id_reply = false;                      // Id reply with the tag but no version bytes

  // A person at the tester who inserts the keypad auto_delay after
  // DetectInsert is armed, presses every key in turn while scanning (one key
  // every auto_key_interval, held for half of it) and removes the keypad
  // auto_delay after a buzzer request.
  bool auto_operator = false;
  std::chrono::milliseconds auto_delay{1000};
  std::chrono::milliseconds auto_key_interval{500};

  // Called on the simulator thread, without any simulator lock held, for
  // every frame received and every byte sequence sent.
  std::function<void(const WireRecord&)> monitor;
};

// The last Cfg request as received.
struct TesterConfig {
  std::uint8_t sensitivity = 0;
  std::uint8_t volume = 0;
  bool in_range = true;  // false: confirmed anyway, but the firmware would not use it
};

class TesterSimulator {
 public:
  enum class Mode { Idle, DetectInsert, DetectRemove, ScanMech, ScanCap, Bootloader };

  // Opens the pseudo-terminal (already in raw mode) and starts the thread.
  static tl::expected<std::unique_ptr<TesterSimulator>, std::string> start(Options options = {});
  ~TesterSimulator();  // stops the thread, closes the pty

  TesterSimulator(const TesterSimulator&) = delete;
  TesterSimulator& operator=(const TesterSimulator&) = delete;

  // The pty slave path, e.g. /dev/pts/7. The reference stays valid for the
  // simulator's lifetime; after come_back() the call returns the new path.
  const std::string& port_path() const;

  // Keypad handling, as a person at the tester would do it.
  void insert_keypad();
  void remove_keypad();  // also lets go of every key
  bool press(const std::string& key);    // false: no such key
  bool release(const std::string& key);  // false: no such key
  void set_keypad(Keypad keypad);        // another keypad type; keys start released

  // Faults and raw output.
  void set_faults(Faults faults);
  Faults faults() const;
  void set_firmware(FirmwareVersion version);
  void send_frame(const Frame& frame);  // as the tester would send it (noise and damage faults apply)
  void send_raw(std::span<const std::uint8_t> bytes);
  // Closes the master: the application's reads see a hang-up. Returns once
  // the pty is closed.
  void hang_up();
  // A freshly booted tester with this firmware on a new pseudo-terminal
  // (port_path() then names it; the system may hand out the old number again
  // when nothing holds the old one open). The keypad stays where it was.
  bool come_back(FirmwareVersion new_version);
  bool port_open() const;  // false after a hang-up, until come_back()

  // Benchmark traffic: `count` OnButtonMech reports alternating press and
  // release of the first mechanical key, one every `interval` (0: as fast as
  // the pty takes them). Needs mechanical scanning and a mechanical key;
  // false otherwise. The stream ends early when scanning ends.
  bool stream_key_reports(std::chrono::microseconds interval, std::size_t count);
  // True once the stream has ended and all its bytes are in the pty.
  bool wait_streamed(std::chrono::milliseconds timeout) const;
  std::size_t streamed_count() const;

  // What the simulator received (for checking the wire), in arrival order.
  std::vector<Frame> received() const;
  bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_received();
  std::size_t receive_errors() const;  // damaged frames received

  // State.
  Mode mode() const;
  bool keypad_inserted() const;
  std::size_t enter_boot_count() const;
  std::size_t wrong_guard_count() const;  // EnterBoot refused for its guard
  std::size_t buz_ok_count() const;
  std::size_t buz_er_count() const;
  std::optional<TesterConfig> config() const;
  // Requests confirmed although the firmware would not accept their payload,
  // e.g. "Cfg sensitivity 200 out of range 0..128".
  std::vector<std::string> anomalies() const;

 private:
  struct State;  // everything the simulator thread shares with callers
  explicit TesterSimulator(std::unique_ptr<State> state);
  // Runs `fn` under the state lock, then wakes the simulator thread.
  template <class Fn>
  auto with_state(Fn fn);
  std::unique_ptr<State> s_;
};

std::string_view mode_name(TesterSimulator::Mode mode);

}  // namespace vx40b::sim
