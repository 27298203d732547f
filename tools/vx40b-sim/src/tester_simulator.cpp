/*
 * Plays the tester's side of the serial protocol on a pseudo-terminal. One thread runs State::run:
 * it polls the pty, decodes requests, confirms and acts on them, fires timers and writes the
 * queued output. Public methods on other threads change State under its mutex and wake that
 * thread; work that opens or closes the pty is posted as a task and waited for. What goes out
 * passes through an outbox, so nothing blocks on a slow host. The monitor gets its records in
 * batches, after the mutex has been released.
 */
#include "vx40b/sim/tester_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "vx40b/device_event.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::sim {

using Clock = std::chrono::steady_clock;
using Mode = TesterSimulator::Mode;
using namespace std::chrono_literals;

namespace {

// The thread wakes at least this often, so stopping is prompt.
constexpr auto IDLE_POLL = 20ms;
// After EnterBoot the confirmation must reach the host before the pty goes:
// a hang-up throws away whatever the host has not read yet.
constexpr auto BOOT_POLL = 2ms;
// How long the host's input must stay empty before the hang-up, if no unread bytes were ever seen
// there.
constexpr auto BOOT_QUIET_WINDOW = 100ms;
// Counted from EnterBoot, for a host that leaves the confirmation unread.
constexpr auto BOOT_HANGUP_DEADLINE = 2s;
// Unlimited-rate streaming keeps at most this much queued ahead of the pty.
constexpr std::size_t STREAM_AHEAD = 4096;

// Call it right after the failing call, before a close or another call can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Resets the descriptor to -1, so closing twice is harmless and "master < 0" can serve as the test
// for a hung-up port.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Just carries the descriptors and closes nothing itself; whoever receives it has to close both.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
};

bool make_raw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// Raw mode is set before the path is known to anyone, so no byte is ever
// echoed, mapped (CR/NL) or swallowed (XON/XOFF). The simulator keeps its own
// slave fd open: without it, the master reads EIO whenever the application
// closes the port, and the line settings would reset on its next open.
tl::expected<Pty, std::string> open_pty() {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) return tl::unexpected(errno_text("posix_openpt"));
  char name[128];
  if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
      ::ptsname_r(pty.master, name, sizeof name) != 0) {
    // The text is taken before close_fd, which could overwrite errno.
    auto error = errno_text("pty set-up");
    close_fd(pty.master);
    return tl::unexpected(error);
  }
  pty.path = name;
  pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The master must not block: read_in and write_out go on until the kernel refuses, and they do
  // so with the mutex held.
  if (pty.slave < 0 || !make_raw(pty.slave) ||
      ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK) != 0) {
    auto error = errno_text(pty.path.c_str());
    close_fd(pty.slave);
    close_fd(pty.master);
    return tl::unexpected(error);
  }
  return pty;
}

// Appends a record of six bytes: pin and state twice, then two signed values in two's complement,
// so -5 goes out as 0xFB.
void put_pair(Bytes& out, std::uint8_t a, PinState sa, std::uint8_t b, PinState sb, std::int8_t ab,
              std::int8_t ba) {
  out.insert(out.end(), {a, static_cast<std::uint8_t>(sa), b, static_cast<std::uint8_t>(sb),
                         static_cast<std::uint8_t>(ab), static_cast<std::uint8_t>(ba)});
}

// A count byte that claims one record more than follows makes the payload
// undecodable without touching the records themselves.
void set_count(Bytes& payload, std::size_t records, bool bad) {
  // Needs a payload that already has its count byte, which is why reports start as Bytes{0}. Two
  // records give 2, or 3 when bad; the cap keeps the value within one byte.
  payload[0] = static_cast<std::uint8_t>(std::min<std::size_t>(records + (bad ? 1 : 0), 255));
}

// Both pins of the key carry the same state, and the two signed values are zero. The result is
// seven bytes: the count and one record.
Bytes mech_report(const MechKey& key, bool pressed, bool bad) {
  Bytes payload{0};
  const auto state = pressed ? PinState::BUT1 : PinState::BUT0;
  put_pair(payload, key.pin_a, state, key.pin_b, state, 0, 0);
  set_count(payload, 1, bad);
  return payload;
}

std::string code_text(std::uint8_t code) {
  if (auto e = endpoint_from_code(code)) return std::string(endpoint_name(*e));
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", code);
  return text;
}

}  // namespace

// There is no default case, so a compiler can warn when a new mode is left out.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Idle: return "Idle";
    case Mode::DetectInsert: return "DetectInsert";
    case Mode::DetectRemove: return "DetectRemove";
    case Mode::ScanMech: return "ScanMech";
    case Mode::ScanCap: return "ScanCap";
    case Mode::Bootloader: return "Bootloader";
  }
  return "?";
}

// A frame gives "rx NAME ACK (note) | hex". Raw output has no frame and gives "tx (raw) | hex"; a
// decoding error has neither frame nor bytes and gives just the note.
std::string describe(const WireRecord& record) {
  std::string line = record.direction == WireRecord::Direction::Received ? "rx " : "tx ";
  if (record.frame) {
    line += code_text(record.frame->code);
    line += ' ';
    line += ack_name(record.frame->ack).value_or("?");
  }
  if (!record.note.empty()) {
    if (record.frame) line += ' ';
    line += "(" + record.note + ")";
  }
  if (!record.bytes.empty()) line += " | " + to_hex(record.bytes);
  return line;
}

// Everything the simulator's thread shares with callers. The helpers expect `m` to be held and do
// not lock it themselves, so they can call each other freely. There is no destructor: the owner
// closes the descriptors after the thread has been joined.
struct TesterSimulator::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;  // firmware, keypad and faults change at run time, under `m`

  mutable std::mutex m;
  mutable std::condition_variable changed;  // received frames, stream end, drained output, tasks

  // The pty and the wake-up fd belong to the thread once it runs; other
  // threads reach them only through tasks.
  int master = -1;
  int slave = -1;
  // An eventfd that ends the thread's poll early when another thread has changed something.
  int wake = -1;
  std::deque<std::string> paths;  // every path handed out stays valid
  // Atomic so that port_path can read it without `m`. It points into `paths`, a deque, where
  // push_back leaves earlier elements in place.
  std::atomic<const std::string*> path{nullptr};

  Bytes rx;  // thread only
  Bytes outbox;
  // Bytes before this position in the outbox are already written. The outbox is cleared once all
  // of it has gone, which saves moving the rest after every partial write.
  std::size_t out_pos = 0;

  // Sorted by due time; entries due at the same moment run in the order they were added. Callbacks
  // run on the simulator's thread with `m` held.
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::uint64_t generation = 0;  // bumped on every mode change; mode-bound timers check it

  Mode mode = Mode::Idle;
  bool inserted = false;
  std::set<std::string> held;  // pressed keys, by name
  // The pins named by the last MesButtonCap, in the order of the request, which is also their
  // order in the reports.
  std::vector<std::uint8_t> cap_pins;
  bool calibrated = false;

  std::optional<TesterConfig> config;
  std::vector<std::string> anomalies;
  std::size_t enter_boot = 0, wrong_guard = 0, buz_ok = 0, buz_er = 0, rx_errors = 0;
  std::vector<Frame> received;

  // `next` matters for a paced stream alone. `pressed` is the state sent last, so starting from
  // false makes the first report a press.
  struct Stream {
    bool active = false;
    std::chrono::microseconds interval{0};
    std::size_t remaining = 0;
    std::size_t sent = 0;
    Clock::time_point next;
    bool pressed = false;
  } stream;

  // Exists from EnterBoot until the port closes. `empty_since` is when the host's input was first
  // found empty, and `seen_queued` records that it held unread bytes at some point.
  struct BootHangup {
    Clock::time_point since;
    std::optional<Clock::time_point> empty_since;
    bool seen_queued = false;
  };
  std::optional<BootHangup> boot_hangup;

  std::deque<std::function<void()>> tasks;
  // Tasks run in the order posted, so a caller knows its own has run once tasks_done reaches the
  // number it was given.
  std::uint64_t tasks_posted = 0, tasks_done = 0;

  // Filled under `m` and handed to the monitor outside it.
  std::vector<WireRecord> log;
  // The fixed seed makes the noise repeat from run to run.
  std::minstd_rand rng{0x5EED};

  std::atomic<bool> stop{false};
  // Lets on_thread notice that it was called from the monitor, on the simulator's own thread.
  std::atomic<std::thread::id> thread_id{};
  std::thread thread;

  // ---- helpers; every one below runs with `m` held ----

  void notify_thread() const {
    // An eventfd takes eight-byte values and adds them up, so several wake-ups before the next
    // read count as one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  std::size_t pending_out() const { return outbox.size() - out_pos; }

  void queue(Bytes bytes, std::optional<Frame> frame, std::string note) {
    if (master < 0) return;  // hung up: nobody is listening
    outbox.insert(outbox.end(), bytes.begin(), bytes.end());
    // Without a monitor nothing may be logged, because run() calls it for every record it finds.
    if (options.monitor) {
      log.push_back({WireRecord::Direction::Sent, std::move(bytes), std::move(frame), std::move(note)});
    }
  }

  // Builds the bytes with the noise and damage faults applied. The record keeps the intended frame
  // beside the bytes really sent, so a damaged frame can still be named in the log.
  void emit(const Frame& frame) {
    Bytes wire;
    std::string note;
    if (options.faults.noise_before_frames) {
      // One to four bytes.
      const auto n = 1 + rng() % 4;
      for (unsigned i = 0; i < n; ++i) {
        // The value is 0..254, and from FRAME_START upwards it moves up by one. Noise can thus
        // take any value but FRAME_START and never looks like the beginning of a frame.
        auto b = static_cast<std::uint8_t>(rng() % 255);
        wire.push_back(b >= FRAME_START ? static_cast<std::uint8_t>(b + 1) : b);
      }
      note = "noise first";
    }
    auto encoded = encode_frame(frame);
    if (options.faults.damage_next_frame) {
      options.faults.damage_next_frame = false;
      // Flipping every bit guarantees that both bytes differ from the right ones.
      encoded[encoded.size() - 1] ^= 0xFF;
      encoded[encoded.size() - 2] ^= 0xFF;
      note += note.empty() ? "damaged CRC" : ", damaged CRC";
    }
    wire.insert(wire.end(), encoded.begin(), encoded.end());
    queue(std::move(wire), frame, std::move(note));
  }

  void emit_event(Endpoint e, Bytes payload = {}) { emit(Frame{code_of(e), NO_ACK, std::move(payload)}); }

  // The generation moves on even when the mode stays the same, so a repeated scan request cancels
  // the key presses planned for the earlier one. A stream survives if the new mode is ScanMech
  // again.
  void set_mode(Mode next) {
    mode = next;
    ++generation;
    if (next != Mode::ScanMech) end_stream();
    if (next != Mode::ScanCap) {
      cap_pins.clear();
      calibrated = false;
    }
  }

  // Wakes wait_streamed. The number sent is left alone, so streamed_count can still report it.
  void end_stream() {
    if (!stream.active) return;
    stream.active = false;
    changed.notify_all();
  }

  void after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    timers.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), std::move(fn));
  }

  // A timer that does nothing once the mode has changed since it was set.
  void after_in_mode(std::chrono::nanoseconds delay, std::function<void()> fn) {
    // The generation is copied when the timer is set. A timer set in generation 7 finds 8 after a
    // mode change and does nothing.
    after(delay, [this, g = generation, fn = std::move(fn)] {
      if (generation == g) fn();
    });
  }

  // The pointer leads into options.keypad, so it must not be kept after `m` is released:
  // set_keypad may replace the list.
  const MechKey* find_mech(const std::string& name) const {
    for (const auto& k : options.keypad.mech_keys)
      if (k.name == name) return &k;
    return nullptr;
  }
  const CapKey* find_cap(const std::string& name) const {
    for (const auto& k : options.keypad.cap_keys)
      if (k.name == name) return &k;
    return nullptr;
  }

  // Called both when a detection is requested and when the keypad moves, so a keypad already in
  // place is reported at once. Going back to Idle first limits each request to one event.
  void check_detection() {
    if (mode == Mode::DetectInsert && inserted) {
      set_mode(Mode::Idle);
      emit_event(Endpoint::OnInsert);
    } else if (mode == Mode::DetectRemove && !inserted) {
      set_mode(Mode::Idle);
      emit_event(Endpoint::OnRemove);
    }
  }

  void insert() {
    if (inserted) return;
    inserted = true;
    check_detection();
  }

  // Taking the keypad out lets go of all keys without sending release reports.
  void remove() {
    if (!inserted) return;
    inserted = false;
    held.clear();
    check_detection();
  }

  // With no keypad in the tester the record list is empty, so the count byte is 0 unless bad
  // payloads are on.
  Bytes static_payload() const {
    Bytes payload{0};
    std::size_t n = 0;
    if (inserted) {
      for (const auto& led : options.keypad.leds) {
        put_pair(payload, led.anode, PinState::LED_A, led.cathode, PinState::LED_C, led.vdrop_ac,
                 led.vdrop_ca);
        ++n;
      }
      for (const auto& s : options.keypad.shorts) {
        put_pair(payload, s.pin_a, PinState::SHORT, s.pin_b, PinState::SHORT, 0, 0);
        ++n;
      }
    }
    set_count(payload, n, options.faults.bad_event_payload);
    return payload;
  }

  bool cap_pin_listed(std::uint8_t pin) const {
    return std::find(cap_pins.begin(), cap_pins.end(), pin) != cap_pins.end();
  }

  // Covers every listed pin, not just the one that changed: three pins make a count and three
  // pairs, seven bytes. A pin reads as touched if any held key uses it.
  void send_cap_report() {
    Bytes payload{0};
    for (auto pin : cap_pins) {
      bool touched = false;
      for (const auto& k : options.keypad.cap_keys) touched |= k.pin == pin && held.count(k.name);
      payload.push_back(pin);
      payload.push_back(static_cast<std::uint8_t>(touched ? PinState::TCH1 : PinState::TCH0));
    }
    set_count(payload, cap_pins.size(), options.faults.bad_event_payload);
    emit_event(Endpoint::OnButtonCap, std::move(payload));
  }

  // Returns false for an unknown name alone; a key already in the wanted state changes nothing and
  // still gives true. Mechanical keys are searched first, so they win if a name is in both lists.
  bool set_key(const std::string& name, bool down) {
    const auto* mech = find_mech(name);
    const auto* cap = mech ? nullptr : find_cap(name);
    if (!mech && !cap) return false;
    // Keys of a keypad that is not in the tester touch nothing.
    if (!inserted || held.count(name) == static_cast<std::size_t>(down)) return true;
    if (down)
      held.insert(name);
    else
      held.erase(name);
    // The key is remembered in every mode, but a report goes out just while the matching scan
    // runs. Keys held earlier are reported when that scan starts.
    if (mech && mode == Mode::ScanMech) {
      emit_event(Endpoint::OnButtonMech, mech_report(*mech, down, options.faults.bad_event_payload));
    } else if (cap && mode == Mode::ScanCap && calibrated && cap_pin_listed(cap->pin)) {
      send_cap_report();
    }
    return true;
  }

  // The person's keys, one after another, while this scan lasts.
  template <class Keys>
  void auto_tap(const Keys& keys) {
    const auto step = options.auto_key_interval;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Copied, because the keypad may be replaced before the timers fire.
      const auto name = keys[i].name;
      // With a step of 200 ms, the first key goes down at 200 ms and up at 300 ms, the second goes
      // down at 400 ms.
      const auto at = step * static_cast<long>(i + 1);
      after_in_mode(at, [this, name] { set_key(name, true); });
      after_in_mode(at + step / 2, [this, name] { set_key(name, false); });
    }
  }

  Bytes id_reply() const {
    Bytes reply;
    if (options.echo_model_tag) reply.assign(MODEL_TAG.begin(), MODEL_TAG.end());
    if (!options.short_id_reply) {
      reply.insert(reply.end(), {options.firmware.major, options.firmware.minor, options.firmware.patch});
    }
    return reply;
  }

  // `unconfirmed` is checked against the request's own code, before confirm_with_code replaces it.
  void confirm(std::uint8_t code, Bytes payload) {
    const auto& f = options.faults;
    if (f.confirm_nothing || f.unconfirmed.count(code)) return;
    emit(Frame{f.confirm_with_code.value_or(code), ACK_CONFIRMATION, std::move(payload)});
  }

  void note_anomaly(std::string text) { anomalies.push_back(std::move(text)); }

  // The confirmation is queued ahead of any event the request causes. A code with no known
  // endpoint is confirmed too and then has no further effect.
  void handle_request(const Frame& request) {
    const auto endpoint = endpoint_from_code(request.code);
    confirm(request.code, endpoint == Endpoint::Id ? id_reply() : Bytes{});
    if (!endpoint) return;
    const auto& p = request.payload;
    switch (*endpoint) {
      case Endpoint::Cfg:
        // A payload of the wrong size leaves the previous configuration in place.
        if (p.size() != 2) {
          note_anomaly("Cfg payload of " + std::to_string(p.size()) + " bytes, expected 2");
          break;
        }
        // Values out of range are stored as well, with the last field false, so a test can see
        // what the host really sent.
        config = TesterConfig{p[0], p[1], p[0] <= MAX_SENSITIVITY && p[1] <= MAX_BUZZER_VOLUME};
        if (p[0] > MAX_SENSITIVITY)
          note_anomaly("Cfg sensitivity " + std::to_string(p[0]) + " out of range 0..128");
        if (p[1] > MAX_BUZZER_VOLUME)
          note_anomaly("Cfg volume " + std::to_string(p[1]) + " out of range 0..100");
        break;
      case Endpoint::DetectInsert:
        set_mode(Mode::DetectInsert);
        check_detection();
        // check_detection may already have answered and gone back to Idle, and then there is
        // nothing left to insert.
        if (options.auto_operator && mode == Mode::DetectInsert)
          after_in_mode(options.auto_delay, [this] { insert(); });
        break;
      case Endpoint::DetectRemove:
        set_mode(Mode::DetectRemove);
        check_detection();
        break;
      case Endpoint::MesStatic:
        // The mode stays as it is, so a running scan goes on.
        emit_event(Endpoint::OnStaticMes, static_payload());
        break;
      case Endpoint::MesButtonMech:
        set_mode(Mode::ScanMech);
        for (const auto& k : options.keypad.mech_keys)
          if (held.count(k.name))
            emit_event(Endpoint::OnButtonMech, mech_report(k, true, options.faults.bad_event_payload));
        if (options.auto_operator) auto_tap(options.keypad.mech_keys);
        break;
      case Endpoint::MesButtonCap:
        if (p.empty()) note_anomaly("MesButtonCap without pins");
        for (auto pin : p)
          if (pin > MAX_PIN) note_anomaly("MesButtonCap pin " + std::to_string(pin) + " out of range 0..24");
        set_mode(Mode::ScanCap);
        cap_pins = p;
        // No touch is reported until calibration is over; keys already held on a listed pin are
        // reported then. The automatic taps start here for the same reason.
        after_in_mode(options.calibration_time, [this] {
          calibrated = true;
          emit_event(Endpoint::OnCalibDone);
          bool any = false;
          for (const auto& k : options.keypad.cap_keys) any |= held.count(k.name) && cap_pin_listed(k.pin);
          if (any) send_cap_report();
          if (options.auto_operator) auto_tap(options.keypad.cap_keys);
        });
        break;
      case Endpoint::BuzOk:
      case Endpoint::BuzEr:
        ++(*endpoint == Endpoint::BuzOk ? buz_ok : buz_er);
        // Not tied to the mode: the host may ask for DetectRemove during the delay, and the keypad
        // must still come out.
        if (options.auto_operator) after(options.auto_delay, [this] { remove(); });
        break;
      case Endpoint::EnterBoot:
        // This form of std::equal compares the lengths too, so neither a prefix of the guard nor a
        // longer payload passes.
        if (std::equal(p.begin(), p.end(), ENTER_BOOT_GUARD.begin(), ENTER_BOOT_GUARD.end())) {
          ++enter_boot;
          set_mode(Mode::Bootloader);
          // The port stays open for now, since the confirmation may still be in the outbox.
          // check_boot_hangup closes it later.
          boot_hangup = BootHangup{Clock::now(), std::nullopt, false};
        } else {
          ++wrong_guard;
          note_anomaly("EnterBoot with a wrong guard: " + (p.empty() ? std::string("none") : to_hex(p)));
        }
        break;
      case Endpoint::Idle:
        set_mode(Mode::Idle);
        break;
      default:
        break;  // tester events sent as requests: confirmed, nothing else
    }
  }

  void on_frame(const Frame& frame) {
    received.push_back(frame);
    changed.notify_all();
    if (options.monitor) log.push_back({WireRecord::Direction::Received, encode_frame(frame), frame, {}});
    // Confirmations from the host are recorded but not answered, and the same goes for requests
    // that arrive in Bootloader mode.
    if (frame.ack != ACK_REQUEST || mode == Mode::Bootloader) return;
    if (options.faults.confirm_delay > 0ms) {
      // Both the confirmation and the effect of the request wait, so their order stays the same.
      after(options.faults.confirm_delay, [this, frame] { handle_request(frame); });
    } else {
      handle_request(frame);
    }
  }

  // Runs on the simulator's thread. Dropping the timers also cancels delayed confirmations and
  // planned key presses; the mode and the keypad are left as they are.
  void close_pty() {
    close_fd(master);
    close_fd(slave);
    outbox.clear();
    out_pos = 0;
    rx.clear();
    timers.clear();
    boot_hangup.reset();
    end_stream();
    changed.notify_all();
  }

  // Expects the old pty to be closed already. On failure the master stays -1 and the last path
  // stays in place.
  tl::expected<void, std::string> open_new_pty() {
    auto pty = open_pty();
    if (!pty) return tl::unexpected(pty.error());
    master = pty->master;
    slave = pty->slave;
    paths.push_back(pty->path);
    path.store(&paths.back());
    return {};
  }

  void feed_stream(Clock::time_point now) {
    if (!stream.active) return;
    const auto* key = options.keypad.mech_keys.empty() ? nullptr : &options.keypad.mech_keys.front();
    // A new mode, a keypad without mechanical keys or a hang-up ends the stream early.
    if (mode != Mode::ScanMech || !key || master < 0) return end_stream();
    while (stream.remaining > 0) {
      // Unpaced, the loop stops once STREAM_AHEAD bytes are waiting; paced, it stops at the first
      // report not yet due.
      if (stream.interval.count() == 0 ? pending_out() >= STREAM_AHEAD : now < stream.next) break;
      stream.pressed = !stream.pressed;
      emit_event(Endpoint::OnButtonMech, mech_report(*key, stream.pressed, options.faults.bad_event_payload));
      --stream.remaining;
      ++stream.sent;
      // Counted from the planned time, not from now, so late wake-ups do not lower the rate. With
      // 500 us between reports and a wake-up 2 ms after the first was due, those for 0, 500, 1000,
      // 1500 and 2000 us go out together.
      stream.next += stream.interval;
    }
    if (stream.remaining == 0) end_stream();
  }

  void check_boot_hangup(Clock::time_point now) {
    if (!boot_hangup || pending_out() > 0) return;
    int queued = 0;
    // Asks the slave side how many bytes the host has not read yet. If the call fails, the input
    // counts as empty.
    if (::ioctl(slave, FIONREAD, &queued) != 0) queued = 0;
    auto& b = *boot_hangup;
    if (queued > 0) {
      b.seen_queued = true;
      b.empty_since.reset();
      if (now - b.since < BOOT_HANGUP_DEADLINE) return;
    } else {
      if (!b.empty_since) b.empty_since = now;
      // Bytes seen earlier and gone now mean that the host has read them, so the port can close at
      // once. If none were ever seen, the host may have been quicker than this check or nothing
      // was sent, and the quiet window decides.
      const bool read_by_host = b.seen_queued;
      if (!read_by_host && now - *b.empty_since < BOOT_QUIET_WINDOW && now - b.since < BOOT_HANGUP_DEADLINE)
        return;
    }
    close_pty();
  }

  void write_out() {
    while (master >= 0 && pending_out() > 0) {
      const auto n = ::write(master, outbox.data() + out_pos, pending_out());
      if (n <= 0) break;  // full (EAGAIN): poll says when to go on
      out_pos += static_cast<std::size_t>(n);
    }
    // Wakes wait_streamed, which also waits for the output to drain.
    if (pending_out() == 0 && !outbox.empty()) {
      outbox.clear();
      out_pos = 0;
      changed.notify_all();
    }
  }

  // The shortest of the idle limit, the next timer, the next paced report and the hang-up check.
  // An unpaced stream is not counted here, because run() waits for POLLOUT instead.
  int poll_timeout_ms(Clock::time_point now) const {
    if (!tasks.empty()) return 0;
    auto wait = std::chrono::duration_cast<Clock::duration>(IDLE_POLL);
    if (!timers.empty()) wait = std::min(wait, timers.begin()->first - now);
    if (stream.active && stream.interval.count() > 0) wait = std::min(wait, stream.next - now);
    if (boot_hangup) wait = std::min<Clock::duration>(wait, BOOT_POLL);
    if (wait <= Clock::duration::zero()) return 0;
    // Round up: waking early would only spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  void read_in() {
    std::uint8_t chunk[4096];
    // Reads until the master has nothing more, which shows as a negative result since it does not
    // block.
    for (;;) {
      const auto n = ::read(master, chunk, sizeof chunk);
      if (n <= 0) return;
      rx.insert(rx.end(), chunk, chunk + n);
      for (auto& result : decode_frames(rx)) {
        if (auto* frame = std::get_if<Frame>(&result)) {
          on_frame(*frame);
        } else {
          ++rx_errors;
          if (options.monitor)
            log.push_back({WireRecord::Direction::Received, {}, std::nullopt,
                           frame_error_text(std::get<FrameError>(result))});
        }
      }
    }
  }

  // One round runs tasks, reads requests, fires timers, feeds the stream, writes, checks for the
  // hang-up and then calls the monitor. Answers are produced before write_out, so they leave in
  // the same round if the pty has room.
  void run() {
    thread_id = std::this_thread::get_id();
    std::unique_lock lock(m);
    while (!stop) {
      const auto now = Clock::now();
      // An unpaced stream refills as soon as the pty takes more.
      const bool want_out = pending_out() > 0 || (stream.active && stream.interval.count() == 0);
      pollfd fds[2] = {{wake, POLLIN, 0}, {master, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}};
      // After a hang-up just the wake-up descriptor is polled, so the thread can still be told to
      // come back or stop.
      const nfds_t count = master >= 0 ? 2 : 1;
      const int timeout = poll_timeout_ms(now);
      // Released while waiting, or every getter would be held up for the length of the poll.
      lock.unlock();
      ::poll(fds, count, timeout);
      if (fds[0].revents & POLLIN) {
        // Left unread, the eventfd would stay readable and poll would return at once every time.
        std::uint64_t drained;
        [[maybe_unused]] auto n = ::read(wake, &drained, sizeof drained);
      }
      lock.lock();

      while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
        ++tasks_done;
        changed.notify_all();
      }
      // A task may have closed or replaced the pty since the poll, so the master is tested again.
      // On a fresh pty the read simply finds nothing.
      if (master >= 0 && (fds[1].revents & POLLIN)) read_in();
      while (!timers.empty() && timers.begin()->first <= Clock::now()) {
        // Moved out before the entry is erased, so the function outlives its place in the map and
        // may add timers itself.
        auto fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        fn();
      }
      feed_stream(Clock::now());
      write_out();
      check_boot_hangup(Clock::now());

      if (!log.empty()) {
        auto lines = std::move(log);
        log.clear();
        // The monitor may be slow or call back into the simulator, and either would be trouble
        // with `m` held.
        lock.unlock();
        for (const auto& line : lines) options.monitor(line);
        lock.lock();
      }
    }
  }

  // Runs `fn` on the simulator thread (which owns the fds) and waits for it.
  void on_thread(std::function<void()> fn) {
    // Waiting for a task here would mean waiting for itself. The monitor is called without `m`, so
    // it can be locked and the work done directly.
    if (std::this_thread::get_id() == thread_id.load()) {
      std::lock_guard lock(m);
      fn();
      return;
    }
    std::unique_lock lock(m);
    tasks.push_back(std::move(fn));
    // If this is the third task posted, the wait ends when three are done. Stopping the simulator
    // ends it too.
    const auto ticket = ++tasks_posted;
    notify_thread();
    changed.wait(lock, [&] { return tasks_done >= ticket || stop; });
  }
};

// ---- public interface ----

tl::expected<std::unique_ptr<TesterSimulator>, std::string> TesterSimulator::start(Options options) {
  auto state = std::make_unique<State>(std::move(options));
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return tl::unexpected(errno_text("eventfd"));
  if (auto opened = state->open_new_pty(); !opened) {
    close_fd(state->wake);
    return tl::unexpected(opened.error());
  }
  // Moving the unique_ptr does not move the State, so the thread's pointer stays valid until the
  // destructor has joined the thread.
  auto* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TesterSimulator>(new TesterSimulator(std::move(state)));
}

TesterSimulator::TesterSimulator(std::unique_ptr<State> state) : s_(std::move(state)) {}

TesterSimulator::~TesterSimulator() {
  {
    // Setting `stop` under the mutex ensures that a thread about to wait on `changed` does not
    // miss it.
    std::lock_guard lock(s_->m);
    s_->stop = true;
    s_->notify_thread();
    s_->changed.notify_all();
  }
  if (s_->thread.joinable()) s_->thread.join();
  // Closed after the join, because the thread uses these descriptors until its last round.
  close_fd(s_->master);
  close_fd(s_->slave);
  close_fd(s_->wake);
}

// A reference obtained before come_back stays valid, but it still names the old port.
const std::string& TesterSimulator::port_path() const { return *s_->path.load(); }

// For calls that change something. `wake` is declared after the lock, so its destructor signals
// the thread before the mutex is released; without it, new output could wait for the idle poll to
// run out.
template <class Fn>
auto TesterSimulator::with_state(Fn fn) {
  std::lock_guard lock(s_->m);
  struct Wake {
    State& s;
    ~Wake() { s.notify_thread(); }
  } wake{*s_};
  return fn(*s_);
}

namespace {
// A consistent snapshot of one part of the state.
template <class S, class Fn>
auto snapshot(S& s, Fn fn) {
  std::lock_guard lock(s.m);
  // The auto return type yields a copy made under the lock, so callers hold nothing that refers to
  // the live state.
  return fn(s);
}
}  // namespace

void TesterSimulator::insert_keypad() {
  with_state([](State& s) { s.insert(); });
}
void TesterSimulator::remove_keypad() {
  with_state([](State& s) { s.remove(); });
}
bool TesterSimulator::press(const std::string& key) {
  return with_state([&](State& s) { return s.set_key(key, true); });
}
bool TesterSimulator::release(const std::string& key) {
  return with_state([&](State& s) { return s.set_key(key, false); });
}
void TesterSimulator::set_keypad(Keypad keypad) {
  with_state([&](State& s) {
    s.options.keypad = std::move(keypad);
    // The held names belong to the old keypad. Whether a keypad is inserted does not change, and
    // no event is sent.
    s.held.clear();
  });
}
void TesterSimulator::set_faults(Faults faults) {
  with_state([&](State& s) { s.options.faults = std::move(faults); });
}
void TesterSimulator::set_firmware(FirmwareVersion version) {
  with_state([&](State& s) { s.options.firmware = version; });
}
void TesterSimulator::send_frame(const Frame& frame) {
  // Goes through emit, so noise and damage apply as they do to the tester's own frames.
  with_state([&](State& s) { s.emit(frame); });
}
void TesterSimulator::send_raw(std::span<const std::uint8_t> bytes) {
  // Bypasses the faults: the bytes go out exactly as given.
  with_state([&](State& s) { s.queue(Bytes(bytes.begin(), bytes.end()), std::nullopt, "raw"); });
}

void TesterSimulator::hang_up() {
  // Returns when the port is closed, since on_thread waits for the task.
  s_->on_thread([this] { s_->close_pty(); });
}

// Gives the application a new port, as after a restart: Idle mode, no configuration, the new
// firmware version. The keypad, the counters and the received frames are kept.
bool TesterSimulator::come_back(FirmwareVersion new_version) {
  bool ok = false;
  s_->on_thread([&] {
    auto& s = *s_;
    s.close_pty();
    // The old port is already closed by now, so a failure leaves the simulator hung up with its
    // previous version and mode.
    if (!s.open_new_pty()) return;
    ok = true;
    s.options.firmware = new_version;
    s.set_mode(Mode::Idle);
    s.config.reset();
  });
  return ok;
}

bool TesterSimulator::stream_key_reports(std::chrono::microseconds interval, std::size_t count) {
  return with_state([&](State& s) {
    if (s.mode != Mode::ScanMech || s.options.keypad.mech_keys.empty() || s.master < 0) return false;
    // Replaces any stream still running. The first report is due at once, and a count of 0 gives
    // an inactive stream.
    s.stream = State::Stream{count > 0, interval, count, 0, Clock::now(), false};
    return true;
  });
}

// True once the stream has ended and all output has been written to the pty; the host need not
// have read it yet. False means the time ran out.
bool TesterSimulator::wait_streamed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->m);
  return s_->changed.wait_for(lock, timeout, [&] { return !s_->stream.active && s_->pending_out() == 0; });
}

// Counts decoded frames of any kind, confirmations included, since the last clear_received.
bool TesterSimulator::wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->m);
  return s_->changed.wait_for(lock, timeout, [&] { return s_->received.size() >= count; });
}

void TesterSimulator::clear_received() {
  snapshot(*s_, [](State& s) { s.received.clear(); });
}

Faults TesterSimulator::faults() const {
  return snapshot(*s_, [](const State& s) { return s.options.faults; });
}
bool TesterSimulator::port_open() const {
  return snapshot(*s_, [](const State& s) { return s.master >= 0; });
}
std::size_t TesterSimulator::streamed_count() const {
  // Counts reports as they are queued, which may be before they reach the pty.
  return snapshot(*s_, [](const State& s) { return s.stream.sent; });
}
std::vector<Frame> TesterSimulator::received() const {
  return snapshot(*s_, [](const State& s) { return s.received; });
}
std::size_t TesterSimulator::receive_errors() const {
  return snapshot(*s_, [](const State& s) { return s.rx_errors; });
}
TesterSimulator::Mode TesterSimulator::mode() const {
  return snapshot(*s_, [](const State& s) { return s.mode; });
}
bool TesterSimulator::keypad_inserted() const {
  return snapshot(*s_, [](const State& s) { return s.inserted; });
}
std::size_t TesterSimulator::enter_boot_count() const {
  return snapshot(*s_, [](const State& s) { return s.enter_boot; });
}
std::size_t TesterSimulator::wrong_guard_count() const {
  return snapshot(*s_, [](const State& s) { return s.wrong_guard; });
}
std::size_t TesterSimulator::buz_ok_count() const {
  return snapshot(*s_, [](const State& s) { return s.buz_ok; });
}
std::size_t TesterSimulator::buz_er_count() const {
  return snapshot(*s_, [](const State& s) { return s.buz_er; });
}
std::optional<TesterConfig> TesterSimulator::config() const {
  // Empty until a Cfg with two bytes arrives, and again after come_back.
  return snapshot(*s_, [](const State& s) { return s.config; });
}
std::vector<std::string> TesterSimulator::anomalies() const {
  return snapshot(*s_, [](const State& s) { return s.anomalies; });
}

}  // namespace vx40b::sim
