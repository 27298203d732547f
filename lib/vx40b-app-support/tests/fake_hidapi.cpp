// The simulated ROM bootloader behind the hid_* functions. Answers are
// queued when a command is written, so a read never has to wait: an empty
// queue is a time-out at once (the time-out asked for is recorded).
#include "fake_hidapi.h"

#include <hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

// hidapi.h only declares this type, so the fake supplies its members; the name and the global
// scope must match that declaration.
struct hid_device_ {
  bool open = true;
  bool gone = false;   // the controller restarted under this handle
  bool other = false;  // another board in update mode, not the simulated one
  std::wstring error = L"Success";
};

namespace vx40b::fakehid {
namespace {

constexpr std::uint8_t TAG_ERASE = 0x02, TAG_WRITE = 0x04, TAG_GET_PROPERTY = 0x07, TAG_RESET = 0x0B;
constexpr std::uint8_t GENERIC_RESPONSE = 0xA0, PROPERTY_RESPONSE = 0xA7;
constexpr std::uint8_t INPUT_REPORT_ID = 0x03;
constexpr std::size_t REPORT_SIZE = 64;

// One result for a future read. With read_error set the read returns -1 and the bytes are not
// used.
struct Input {
  bool read_error = false;
  Bytes bytes;
};

// Everything the fake knows, shared by all hid_* functions and the test API. The mutex is not
// recursive: the public functions lock it, and the helpers taking a State expect it to be held
// already.
struct State {
  std::mutex m;
  Script script;
  Observed seen;
  bool initialised = false;
  bool present_now = true;  // false after the controller restarted
  std::deque<Input> inputs;
  std::vector<std::unique_ptr<hid_device_>> devices;  // kept, so use after close is caught
  std::wstring global_error = L"Success";
  // The data phase of write-memory in progress.
  std::optional<std::uint32_t> data_address;
  std::size_t data_left = 0;
  bool data_hit_unerased = false;
};

// Built on first use, so it is ready even if a static object elsewhere calls in early.
State& state() {
  static State s;
  return s;
}

// Widens byte by byte, which is correct for ASCII texts such as the fake's own.
std::wstring wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Builds a full 64-byte report with the layout parse_response expects: length at 2 and 3, tag at
// 4, count at 7, parameters from 8. There is room for 14 parameters; the callers here pass one or
// two.
void queue_packet(State& s, std::uint8_t tag, const std::vector<std::uint32_t>& params) {
  Bytes report(REPORT_SIZE, 0);
  report[0] = INPUT_REPORT_ID;
  const std::size_t plen = 4 + 4 * params.size();
  report[2] = static_cast<std::uint8_t>(plen);
  report[3] = static_cast<std::uint8_t>(plen >> 8);
  report[4] = tag;
  report[7] = static_cast<std::uint8_t>(params.size());
  for (std::size_t i = 0; i < params.size(); ++i)
    for (int b = 0; b < 4; ++b) report[8 + 4 * i + b] = static_cast<std::uint8_t>(params[i] >> (8 * b));
  s.inputs.push_back({false, std::move(report)});
}

// Queues `answer`; returns the status a Normal answer carried (0 for the
// others, which the host cannot tell apart from success anyway).
std::uint32_t answer(State& s, const Answer& a, std::uint8_t tag, const std::vector<std::uint32_t>& params) {
  switch (a.kind) {
    case Answer::Kind::Normal: {
      auto p = params;
      // The status goes in front of the given parameters. An accepted erase thus answers {0,
      // 0x02}: the status, then the tag of the command.
      p.insert(p.begin(), a.status);
      queue_packet(s, tag, p);
      return a.status;
    }
    case Answer::Kind::Silent: return 0;
    case Answer::Kind::Raw: s.inputs.push_back({false, a.raw}); return 0;
    case Answer::Kind::ReadError: s.inputs.push_back({true, {}}); return 0;
  }
  return 0;
}

Answer scripted(const State& s, std::uint8_t tag) {
  auto it = s.script.answers.find(tag);
  return it == s.script.answers.end() ? Answer::ok() : it->second;
}

// A command packet arrived; returns whether the controller restarts now.
bool on_command(State& s, const Bytes& packet) {
  // A packet with a wrong length is noted and gets no answer, so the host's next read finds an
  // empty queue unless older answers are waiting. A wrong parameter count or flag is noted too,
  // but the command is still carried out as far as possible.
  if (packet.size() < 4) {
    s.seen.misuse.push_back("command packet of " + std::to_string(packet.size()) + " bytes");
    return false;
  }
  const std::uint8_t tag = packet[0];
  const std::size_t count = packet[3];
  // Also keeps param(i) inside the packet for every i below count.
  if (packet.size() != 4 + 4 * count) {
    s.seen.misuse.push_back("command packet length does not match its parameter count");
    return false;
  }
  auto param = [&](std::size_t i) { return le32(packet.data() + 4 + 4 * i); };
  switch (tag) {
    case TAG_GET_PROPERTY: {
      const Answer a = scripted(s, tag);
      std::vector<std::uint32_t> value;
      // The value is added only for property 11, on a successful answer and when the script has
      // one. Otherwise the answer holds the status alone, and get_property turns that into
      // nullopt.
      if (a.kind == Answer::Kind::Normal && a.status == 0 && s.script.max_packet_size && count == 1 &&
          param(0) == 11)
        value.push_back(*s.script.max_packet_size);
      answer(s, a, PROPERTY_RESPONSE, value);
      return false;
    }
    case TAG_ERASE: {
      if (count != 2 || packet[1] != 0) s.seen.misuse.push_back("flash-erase-region packet malformed");
      const std::uint32_t start = count > 0 ? param(0) : 0, length = count > 1 ? param(1) : 0;
      // Silent and ReadError answers count as 0 here, so the erase still happens although the host
      // sees a failure. A Raw answer or a non-zero status leaves the flash as it was.
      if (answer(s, scripted(s, tag), GENERIC_RESPONSE, {tag}) == 0 && scripted(s, tag).kind != Answer::Kind::Raw) {
        s.seen.erases.emplace_back(start, length);
        // Clips the region to the flash: start 0x3F000 with length 0x2000 would end at 0x41000 and
        // stops at 0x40000. A start beyond the end erases nothing.
        const std::size_t end = std::min<std::size_t>(FLASH_SIZE, std::size_t{start} + length);
        for (std::size_t i = start; i < end; ++i) s.seen.flash[i] = 0xFF;
      }
      return false;
    }
    case TAG_WRITE: {
      if (count != 2 || packet[1] != 0x01) s.seen.misuse.push_back("write-memory packet malformed");
      const Answer a = scripted(s, tag);
      // Stricter than the erase: only a Normal answer with status 0 opens the data phase. After
      // any other answer, data reports count as misuse.
      if (answer(s, a, GENERIC_RESPONSE, {tag}) == 0 && a.kind == Answer::Kind::Normal && count == 2) {
        s.data_address = param(0);
        s.data_left = param(1);
        s.data_hit_unerased = false;
      }
      return false;
    }
    case TAG_RESET:
      if (count != 0) s.seen.misuse.push_back("reset packet with parameters");
      // The restart does not depend on the scripted answer. A queued answer stays readable
      // afterwards, since hid_read_timeout does not look at the gone flag.
      answer(s, scripted(s, tag), GENERIC_RESPONSE, {tag});
      ++s.seen.resets;
      return true;
    default:
      s.seen.misuse.push_back("unknown command tag " + std::to_string(tag));
      return false;
  }
}

void on_data(State& s, const Bytes& data) {
  ++s.seen.data_reports;
  // Recorded before any check, so even stray data shows up in what the test observes.
  s.seen.received.insert(s.seen.received.end(), data.begin(), data.end());
  if (!s.data_address) {
    s.seen.misuse.push_back("data report outside a write-memory data phase");
    return;
  }
  // Surplus bytes are noted and still written below.
  if (data.size() > s.data_left) s.seen.misuse.push_back("data report beyond the announced byte count");
  for (std::uint8_t byte : data) {
    const std::size_t at = (*s.data_address)++;
    if (at >= FLASH_SIZE) {
      // Writing past the end shares the flag for unerased cells, so it ends in the same status.
      s.data_hit_unerased = true;
      continue;
    }
    // Flash only takes writes into erased cells.
    if (s.seen.flash[at] != 0xFF) s.data_hit_unerased = true;
    // The byte is stored even over an unerased cell; the mistake shows in the status at the end of
    // the phase.
    s.seen.flash[at] = byte;
  }
  // Limited so the unsigned count cannot wrap: with 44 bytes left, a 56-byte report leaves 0.
  s.data_left -= std::min(s.data_left, data.size());
  if (s.data_left == 0) {
    s.data_address.reset();
    Answer end = s.script.data_phase;
    // Only a scripted success is overruled. A scripted failure, silence or raw report goes out as
    // the test asked, even if the flash was not erased.
    if (end.kind == Answer::Kind::Normal && end.status == 0 && s.data_hit_unerased)
      end = Answer::with_status(STATUS_NOT_ERASED);
    answer(s, end, GENERIC_RESPONSE, {TAG_WRITE});
  }
}

bool device_there(const State& s) {
  return s.script.present && s.present_now && (!s.script.present_when || s.script.present_when());
}

// Refuses null and closed handles and notes the misuse. A handle whose controller restarted
// passes, because closing it is still correct; hid_write tests for that case itself.
bool usable(State& s, hid_device* dev, const char* call) {
  if (!dev) {
    s.seen.misuse.push_back(std::string(call) + " on a null device");
    return false;
  }
  if (!dev->open) {
    s.seen.misuse.push_back(std::string(call) + " after hid_close");
    return false;
  }
  return true;
}

}  // namespace

void reset(Script script) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.script = std::move(script);
  s.seen = Observed{};
  // Filled with a byte other than 0xFF, so a write without an erase before it is detected.
  s.seen.flash.assign(FLASH_SIZE, OLD_FLASH_BYTE);
  // hid_init stays done: the library's initialisation is per process.
  s.present_now = true;
  s.inputs.clear();
  s.global_error = L"Success";
  s.data_address.reset();
  s.data_left = 0;
  // Devices stay allocated: a client from an earlier test may still hold one.
  for (auto& d : s.devices) d->gone = true;
}

void update(const std::function<void(Script&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.m);
  // Runs with the lock held, so the callback must change only the script it is given; calling back
  // into the fake would lock the mutex twice.
  change(s.script);
  // Any update brings a restarted controller back while the script says present, even if the
  // change concerned something else.
  if (s.script.present) s.present_now = true;
}

Observed observed() {
  auto& s = state();
  std::lock_guard lock(s.m);
  // Returns a copy made under the lock, so the test can inspect it while other threads go on.
  return s.seen;
}

}  // namespace vx40b::fakehid

using namespace vx40b::fakehid;

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  auto& s = state();
  std::lock_guard lock(s.m);
  ++s.seen.init_calls;
  if (s.script.init_failures > 0) {
    // Counts down, so with init_failures at 2 the third call succeeds.
    --s.script.init_failures;
    s.global_error = wide(INIT_TEXT);
    return -1;
  }
  s.initialised = true;
  s.global_error = L"Success";
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  auto& s = state();
  std::function<void()> hook;
  {
    std::lock_guard lock(s.m);
    hook = s.script.on_enumerate;
  }
  if (hook) hook();
  std::lock_guard lock(s.m);
  ++s.seen.enumerations;
  if (!s.initialised) s.seen.misuse.push_back("hid_enumerate before hid_init");
  if (vendor_id != 0 || product_id != 0) s.seen.misuse.push_back("hid_enumerate filtered");
  // The simulated board first, then the others, each with a path of its own.
  static const char* const paths[] = {"/dev/hidraw-fake0", "/dev/hidraw-fake1", "/dev/hidraw-fake2",
                                      "/dev/hidraw-fake3"};
  const int count = std::min(4, (device_there(s) ? 1 : 0) + std::max(0, s.script.others));
  hid_device_info* head = nullptr;
  for (int i = count; i-- > 0;) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    info->path = const_cast<char*>(paths[i]);
    info->vendor_id = 0x1FC9;
    info->product_id = 0x0021;
    info->next = head;
    head = info;
  }
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  auto& s = state();
  {
    std::lock_guard lock(s.m);
    ++s.seen.freed_enumerations;
  }
  while (devs) {
    auto* next = devs->next;
    // Only the node is freed: its path points to a string literal.
    std::free(devs);
    devs = next;
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  auto& s = state();
  std::lock_guard lock(s.m);
  ++s.seen.open_attempts;
  if (!s.initialised) s.seen.misuse.push_back("hid_open before hid_init");
  if (serial_number) s.seen.misuse.push_back("hid_open with a serial number");
  const bool ids = vendor_id == 0x1FC9 && product_id == 0x0021;
  const bool present = device_there(s) && ids;
  // The simulated board has priority. Another one is opened only when it is absent, and
  // failed_opens does not apply then.
  if (!present && ids && s.script.others > 0) {
    // hid_open takes the first board it finds, whichever that is.
    ++s.seen.opens;
    s.devices.push_back(std::make_unique<hid_device_>());
    s.devices.back()->other = true;
    return s.devices.back().get();
  }
  if (!present || s.script.failed_opens > 0) {
    // Counted down only while the board is there, so attempts made before it appears do not use up
    // the scripted failures.
    if (present) --s.script.failed_opens;
    s.global_error = wide(NO_DEVICE_TEXT);
    return nullptr;
  }
  ++s.seen.opens;
  s.global_error = L"Success";
  // Drops answers left over from an earlier handle, such as one to a reset that nobody read.
  s.inputs.clear();
  s.devices.push_back(std::make_unique<hid_device_>());
  return s.devices.back().get();
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  auto& s = state();
  std::function<void()> restarted;
  int result = 0;
  {
    std::lock_guard lock(s.m);
    if (!usable(s, dev, "hid_write")) return -1;
    if (dev->other) {
      ++s.seen.writes_to_others;
      dev->error = wide(WRITE_TEXT);
      return -1;
    }
    // The 0-based number that the script's *_write_at fields refer to. It counts each report
    // recorded since reset(), including those that then fail, but not writes to other boards.
    const std::size_t index = s.seen.reports.size();
    s.seen.reports.emplace_back(data, data + length);
    if (dev->gone) {
      dev->error = wide(WRITE_TEXT);
      return -1;
    }
    // An unset optional never equals the index. The lock guard releases the mutex as the exception
    // leaves.
    if (s.script.throw_at_write == index) throw std::runtime_error(THROW_TEXT);
    if (s.script.failed_write_at == index) {
      dev->error = wide(WRITE_TEXT);
      return -1;
    }
    if (s.script.short_write_at == index) {
      // The device got a cut report and drops it.
      return static_cast<int>(length) - 1;
    }
    if (length < 4) {
      s.seen.misuse.push_back("output report shorter than its header");
      return static_cast<int>(length);
    }
    const std::size_t plen = data[2] | static_cast<std::size_t>(data[3]) << 8;
    if (data[1] != 0) s.seen.misuse.push_back("output report padding byte not 0");
    if (length != 4 + plen) s.seen.misuse.push_back("output report length does not match its packet length");
    if (length > 64) s.seen.misuse.push_back("output report longer than 64 bytes");
    // Bounded by what was passed in: a 10-byte report announcing 12 packet bytes gives a packet of
    // 6.
    const Bytes packet(data + 4, data + std::min(length, 4 + plen));
    if (data[0] == 1) {
      if (on_command(s, packet)) {
        // The controller restarts: the device disappears until it is
        // present again (a new script or update()).
        s.present_now = false;
        // Marks older handles as well, so writes fail until the host opens the device again.
        for (auto& d : s.devices) d->gone = true;
        restarted = s.script.on_reset;
      }
    } else if (data[0] == 2) {
      on_data(s, packet);
    } else {
      s.seen.misuse.push_back("output report id " + std::to_string(data[0]));
    }
    result = static_cast<int>(length);
  }
  // Called after the lock is released, so the callback may use update() or observed(). It is empty
  // unless a reset came in and the script set one.
  if (restarted) restarted();
  return result;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  auto& s = state();
  std::lock_guard lock(s.m);
  if (!usable(s, dev, "hid_read_timeout")) return -1;
  // Recorded before the outcome is known, so reads that time out or fail are counted too.
  s.seen.read_timeouts.push_back(milliseconds);
  if (dev->other) return 0;  // another board: nothing scripted answers
  if (s.inputs.empty()) return 0;  // nothing will come: the time-out
  Input input = std::move(s.inputs.front());
  s.inputs.pop_front();
  if (input.read_error) {
    dev->error = wide(READ_TEXT);
    return -1;
  }
  // A raw report longer than the caller's buffer is cut to fit, and the rest is lost.
  const std::size_t n = std::min(length, input.bytes.size());
  std::copy_n(input.bytes.begin(), n, data);
  return static_cast<int>(n);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  auto& s = state();
  std::lock_guard lock(s.m);
  // The pointer refers to the stored string and is usable until that error text is next changed,
  // so callers should copy it at once, as narrow does.
  return dev ? dev->error.c_str() : s.global_error.c_str();
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  auto& s = state();
  std::lock_guard lock(s.m);
  if (!usable(s, dev, "hid_close")) return;
  // The object stays allocated, which lets usable recognise a later call on it. A second close is
  // noted as misuse and not counted in closes.
  dev->open = false;
  ++s.seen.closes;
}

}  // extern "C"
