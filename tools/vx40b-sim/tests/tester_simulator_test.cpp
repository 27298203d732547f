#include "vx40b/sim/tester_simulator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "vx40b/device_event.hpp"
#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/test_support.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = TesterSimulator::Mode;

// Generous: the suite runs on loaded CI machines.
constexpr auto WAIT = 5s;

// The application's side of the line, with plain POSIX calls.
class Host {
 public:
  // A constructor has no return value, so a failed open leaves fd_ at -1 for is_open to report.
  // O_NOCTTY keeps the port from becoming the controlling terminal of the test process, and
  // O_NONBLOCK makes read return at once, so that the deadlines below are kept by poll.
  explicit Host(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    // Raw mode turns off echo, line editing, newline translation and flow control. Without it the
    // terminal layer could swallow or change bytes such as 0x0D, 0x11 and 0x13, and frames would
    // arrive damaged.
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~Host() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool is_open() const { return fd_ >= 0; }

  void send_bytes(const Bytes& bytes) {
    // The port does not block, so a write can be short; that counts as a failure and is not
    // retried. ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const Frame& frame) { send_bytes(encode_frame(frame)); }
  void request(Endpoint e, Bytes payload = {}) { send(Frame{code_of(e), ACK_REQUEST, std::move(payload)}); }
  void request(std::uint8_t code, Bytes payload = {}) { send(Frame{code, ACK_REQUEST, std::move(payload)}); }

  // The next decode result (frame or frame error); nullopt after WAIT.
  std::optional<DecodeResult> next_result(std::chrono::milliseconds timeout = WAIT) {
    // The deadline is fixed once, so bytes that trickle in without completing a frame cannot
    // stretch the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Decoding comes before reading, so bytes already in buffer_, for example those left by
      // peek, are used without waiting for the line. One read can bring several frames; the extra
      // results stay queued for later calls.
      for (auto& r : decode_frames(buffer_)) results_.push_back(std::move(r));
      if (!results_.empty()) break;
      if (!read_some(deadline)) return std::nullopt;
    }
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  // The next frame; a frame error or silence gives nullopt.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = WAIT) {
    auto r = next_result(timeout);
    // A frame error is used up as well, so the next call carries on with the result after it.
    // Tests that must tell an error from silence call next_result instead.
    if (!r || !std::holds_alternative<Frame>(*r)) return std::nullopt;
    return std::get<Frame>(*r);
  }

  // At least `count` raw bytes, left in place for decoding.
  Bytes peek(std::size_t count) {
    const auto deadline = Clock::now() + WAIT;
    // The loop has no body because read_some appends to buffer_ itself. When the deadline passes
    // or the line hangs up, fewer than `count` bytes are returned.
    while (buffer_.size() < count && read_some(deadline)) {
    }
    return buffer_;
  }
  // At least `count` raw bytes, taken out.
  Bytes raw(std::size_t count) {
    peek(count);
    // Empties buffer_ completely, so bytes beyond `count` are handed over too and later decoding
    // starts with whatever arrives next.
    return std::exchange(buffer_, {});
  }

  // True once the line reports a hang-up.
  bool wait_hangup() {
    // poll reports POLLHUP whether or not it was asked for, so requesting POLLIN is enough. The 50
    // ms slices let the loop look at its deadline regularly.
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline) {
      if (::poll(&p, 1, 50) > 0 && (p.revents & POLLHUP)) return true;
      if (p.revents & POLLIN) {  // drain whatever came before the hang-up
        std::uint8_t chunk[512];
        if (::read(fd_, chunk, sizeof chunk) > 0) continue;
      }
    }
    return false;
  }

  // Hands back the plain result of write, so a test can check that writing fails once the line is
  // gone.
  ssize_t write_byte() {
    const std::uint8_t b = 0;
    return ::write(fd_, &b, 1);
  }

 private:
  // Appends one chunk of at most 512 bytes to buffer_ and returns true as soon as something was
  // read. False means that the deadline has passed or the line has hung up.
  bool read_some(Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a whole millisecond rounds down to 0 and ends the wait. The check also keeps a
      // negative timeout from reaching poll, which would take it as "wait forever".
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll is not decided here; the loop goes round and the deadline
      // settles it.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (p.revents & POLLHUP) return false;
      std::uint8_t chunk[512];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
      }
    }
  }

  int fd_ = -1;
  // Incoming data passes through two stages: raw bytes wait in buffer_ until they are decoded,
  // then the results wait in results_ until a test asks for them. peek and raw see the first stage
  // alone.
  Bytes buffer_;
  std::deque<DecodeResult> results_;
};

Frame confirmation(std::uint8_t code, Bytes payload = {}) { return Frame{code, ACK_CONFIRMATION, std::move(payload)}; }
Frame confirmation(Endpoint e, Bytes payload = {}) { return confirmation(code_of(e), std::move(payload)); }
// What the simulator reports by itself carries NO_ACK, which sets it apart from the reply to a
// request even where only the code and payload look alike.
Frame event_frame(Endpoint e, Bytes payload = {}) { return Frame{code_of(e), NO_ACK, std::move(payload)}; }

// The model tag comes first and the version follows as three single bytes, so version 3.4.5 adds
// 3, 4, 5.
Bytes id_payload(FirmwareVersion v) {
  Bytes b(MODEL_TAG.begin(), MODEL_TAG.end());
  b.insert(b.end(), {v.major, v.minor, v.patch});
  return b;
}

Keypad sample_keypad() {
  auto file = load_keypad_file(VX40B_SAMPLE_KEYPAD);
  // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
  // load the test continues with an empty keypad.
  EXPECT_TRUE(file.has_value()) << file.error();
  return file ? file->keypad : Keypad{};
}

// Never dereferences an empty result: a missing frame is replaced by a default one and an
// undecodable event by Unknown. The failure is recorded here and the caller's comparison can still
// run.
DeviceEvent decoded(const std::optional<Frame>& frame) {
  EXPECT_TRUE(frame.has_value());
  auto event = decode_event(frame.value_or(Frame{}));
  EXPECT_TRUE(event.has_value()) << (event ? "" : device_error_text(event.error()));
  return event.value_or(DeviceEvent{event::Unknown{}});
}

// Both pins of a key carry the same state and the voltage drops are 0: key_pair(0, 12, true) gives
// pin 0 and pin 12 as BUT1.
PinPair key_pair(std::uint8_t a, std::uint8_t b, bool pressed) {
  const auto s = pressed ? PinState::BUT1 : PinState::BUT0;
  return PinPair{static_cast<std::int8_t>(a), s, static_cast<std::int8_t>(b), s, 0, 0};
}

// Names parameterised cases after their `name` field.
struct ByName {
  // A template, so it fits any case struct with a `name`. GoogleTest needs these names to be
  // unique within a suite and made of letters, digits and underscores.
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

class SimTest : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    sim = test_support::start_simulator(std::move(options));
    host = std::make_unique<Host>(sim->port_path());
    ASSERT_TRUE(host->is_open());
  }
  void start_with_sample_keypad(Options options = {}) {
    // Putting the keypad into the options only tells the simulator what it looks like. It counts
    // as removed until insert_keypad is called.
    options.keypad = sample_keypad();
    start(std::move(options));
    sim->insert_keypad();
  }
  // A request whose confirmation must come next.
  void request_confirmed(Endpoint e, Bytes payload = {}) {
    host->request(e, std::move(payload));
    // Strict about order: an event that arrives ahead of the confirmation fails here, just as
    // silence or a frame error does.
    EXPECT_EQ(host->next_frame(), confirmation(e)) << endpoint_name(e);
  }
  // Anything the simulator sent before this point has arrived once the
  // confirmation of a later request is the next frame.
  void expect_nothing_before_next_confirmation() {
    // The probe is an ordinary BuzOk request, so it adds one frame to the received list and one to
    // the buzzer count.
    host->request(Endpoint::BuzOk);
    EXPECT_EQ(host->next_frame(), confirmation(Endpoint::BuzOk));
  }

  // Members are destroyed in reverse order, so the Host closes its end of the line before the
  // simulator goes away.
  std::unique_ptr<TesterSimulator> sim;
  std::unique_ptr<Host> host;
};

// ---- identification and confirmations ----

struct IdCase {
  const char* name;
  // Changes the default options before the simulator starts; `reply` is then the complete payload
  // expected in the Id confirmation.
  std::function<void(Options&)> setup;
  Bytes reply;
};

// Readable, stable case names in test listings.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// SimTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class IdReply : public SimTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(IdReply, CarriesTagAndVersionAsConfigured) {
  Options options;
  GetParam().setup(options);
  start(std::move(options));
  host->request(Endpoint::Id, Bytes(MODEL_TAG.begin(), MODEL_TAG.end()));
  EXPECT_EQ(host->next_frame(), confirmation(Endpoint::Id, GetParam().reply));
}

const Bytes TAG(MODEL_TAG.begin(), MODEL_TAG.end());

// With version 1.2.0 the default reply is the tag followed by 1, 2, 0. Turning echo_model_tag off
// leaves just the three version bytes, and short_id_reply leaves just the tag.
INSTANTIATE_TEST_SUITE_P(
    Variants, IdReply,
    ::testing::Values(IdCase{"default", [](Options&) {}, id_payload({1, 2, 0})},
                      IdCase{"other_version", [](Options& o) { o.firmware = {2, 0, 7}; }, id_payload({2, 0, 7})},
                      IdCase{"foreign_device", [](Options& o) { o.echo_model_tag = false; }, Bytes{1, 2, 0}},
                      IdCase{"no_version_bytes", [](Options& o) { o.short_id_reply = true; }, TAG}),
    ByName{});

TEST_F(SimTest, SetFirmwareChangesLaterIdReplies) {
  start();
  // Set while the simulator is running, which shows that the reply is built from the current
  // version and not from the one given at the start.
  sim->set_firmware({3, 4, 5});
  host->request(Endpoint::Id, TAG);
  EXPECT_EQ(host->next_frame(), confirmation(Endpoint::Id, id_payload({3, 4, 5})));
}

// The code is a plain byte rather than an Endpoint, so that the table can also hold 0x42.
struct ConfirmCase {
  std::uint8_t code;
  Bytes payload;
};

// Without the conversion to int, the byte would be printed as a character.
void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << "code " << int(c.code); }

class ConfirmsRequest : public SimTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmsRequest, WithSameCodeAndEmptyPayloadFirst) {
  start();
  host->request(GetParam().code, GetParam().payload);
  // Looks at the first frame alone. Requests that also lead to an event may send more, which stays
  // unread.
  EXPECT_EQ(host->next_frame(), confirmation(GetParam().code));
}

// The case name is built from the code alone, so a code may appear once: 0x42 becomes code_66.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, ConfirmsRequest,
    ::testing::Values(ConfirmCase{code_of(Endpoint::Cfg), {64, 100}}, ConfirmCase{code_of(Endpoint::DetectInsert), {}},
                      ConfirmCase{code_of(Endpoint::MesStatic), {}}, ConfirmCase{code_of(Endpoint::MesButtonMech), {}},
                      ConfirmCase{code_of(Endpoint::MesButtonCap), {0, 1}},
                      ConfirmCase{code_of(Endpoint::DetectRemove), {}}, ConfirmCase{code_of(Endpoint::BuzEr), {}},
                      ConfirmCase{code_of(Endpoint::BuzOk), {}},
                      ConfirmCase{code_of(Endpoint::EnterBoot), {0, 0, 0, 0}},  // wrong guard: no reboot
                      ConfirmCase{code_of(Endpoint::Idle), {}}, ConfirmCase{0x42, {0xAA}}),
    [](const ::testing::TestParamInfo<ConfirmCase>& p) { return "code_" + std::to_string(p.param.code); });

TEST_F(SimTest, IgnoresFramesThatAreNotRequestsAndRecordsEverything) {
  start();
  host->send(Frame{code_of(Endpoint::Idle), NO_ACK, {}});
  host->send(Frame{code_of(Endpoint::MesStatic), ACK_CONFIRMATION, {}});
  expect_nothing_before_next_confirmation();
  // Three frames are expected: the two that get no answer and the BuzOk probe. Being ignored
  // affects the reply, not the record.
  ASSERT_TRUE(sim->wait_for_received(3, WAIT));
  const auto got = sim->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Frame{code_of(Endpoint::Idle), NO_ACK, {}}));
  EXPECT_EQ(got[2], (Frame{code_of(Endpoint::BuzOk), ACK_REQUEST, {}}));
  sim->clear_received();
  EXPECT_TRUE(sim->received().empty());
}

TEST_F(SimTest, IgnoresDamagedFramesAndAnswersTheNextOne) {
  start();
  auto damaged = encode_frame(Frame{code_of(Endpoint::Idle), ACK_REQUEST, {}});
  // Flips the lowest bit of the last byte, so the checksum no longer fits the frame. The length is
  // unchanged, and the request that follows must still be recognised.
  damaged.back() ^= 0x01;
  host->send_bytes(damaged);
  expect_nothing_before_next_confirmation();
  EXPECT_EQ(sim->receive_errors(), 1u);
}

TEST_F(SimTest, KeepsAnsweringWhenTheApplicationReopensThePort) {
  start();
  // The old Host is destroyed first on purpose. Assigning the new one directly would open the port
  // before closing the old descriptor, and the line would never be without an application.
  host.reset();
  host = std::make_unique<Host>(sim->port_path());
  request_confirmed(Endpoint::Idle);
}

// ---- configuration and buzzer ----

struct CfgCase {
  const char* name;
  Bytes payload;
  // Empty when the payload is too short to be kept; the test then skips the comparison of values
  // and in_range.
  std::optional<std::pair<int, int>> remembered;
  bool in_range;
  std::size_t anomalies;
};

void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

class CfgRequest : public SimTest, public ::testing::WithParamInterface<CfgCase> {};

TEST_P(CfgRequest, IsConfirmedAndRemembered) {
  start();
  request_confirmed(Endpoint::Cfg, GetParam().payload);
  expect_nothing_before_next_confirmation();  // the Cfg has been handled
  const auto cfg = sim->config();
  // Comparing presence first means that `remembered` is dereferenced only when it holds a pair.
  ASSERT_EQ(cfg.has_value(), GetParam().remembered.has_value());
  if (cfg) {
    EXPECT_EQ(cfg->sensitivity, GetParam().remembered->first);
    EXPECT_EQ(cfg->volume, GetParam().remembered->second);
    EXPECT_EQ(cfg->in_range, GetParam().in_range);
  }
  EXPECT_EQ(sim->anomalies().size(), GetParam().anomalies);
}

// Sensitivity 128 and volume 100 are still in range; 129 and 101 are not. Values out of range are
// remembered as sent and add one anomaly apiece, so {200, 101} gives two. A single byte is
// confirmed too, but leaves no configuration and one anomaly.
INSTANTIATE_TEST_SUITE_P(Payloads, CfgRequest,
                         ::testing::Values(CfgCase{"in_range", {128, 100}, std::pair{128, 100}, true, 0},
                                           CfgCase{"sensitivity_high", {129, 50}, std::pair{129, 50}, false, 1},
                                           CfgCase{"both_high", {200, 101}, std::pair{200, 101}, false, 2},
                                           CfgCase{"one_byte", {64}, std::nullopt, true, 1}),
                         ByName{});

TEST_F(SimTest, CountsBuzzerRequests) {
  start();
  request_confirmed(Endpoint::BuzOk);
  request_confirmed(Endpoint::BuzEr);
  request_confirmed(Endpoint::BuzOk);
  EXPECT_EQ(sim->buz_ok_count(), 2u);
  EXPECT_EQ(sim->buz_er_count(), 1u);
}

// ---- detection ----

struct DetectCase {
  const char* name;
  Endpoint arm;
  bool inserted_before;               // keypad state when detection is armed
  std::function<void(TesterSimulator&)> act;  // what the person does afterwards
  Endpoint expected;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class Detection : public SimTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(Detection, ReportsOnceAndDisarms) {
  const auto& c = GetParam();
  Options options;
  options.keypad = sample_keypad();
  start(std::move(options));
  // Must come before arming, since this case is about a keypad that is already in place when the
  // request arrives.
  if (c.inserted_before) sim->insert_keypad();
  request_confirmed(c.arm);
  c.act(*sim);
  EXPECT_EQ(host->next_frame(), event_frame(c.expected));
  EXPECT_EQ(sim->mode(), Mode::Idle);
  // Disarmed: the same change again reports nothing.
  sim->insert_keypad();
  sim->remove_keypad();
  sim->insert_keypad();
  sim->remove_keypad();
  expect_nothing_before_next_confirmation();
}

// Detection looks at the state as well as at the change. In the two "already" cases nobody acts
// after arming, and the event is still sent because the awaited state holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    ::testing::Values(
        DetectCase{"insert_after_arming", Endpoint::DetectInsert, false, [](auto& s) { s.insert_keypad(); },
                   Endpoint::OnInsert},
        DetectCase{"already_inserted", Endpoint::DetectInsert, true, [](auto&) {}, Endpoint::OnInsert},
        DetectCase{"remove_after_arming", Endpoint::DetectRemove, true, [](auto& s) { s.remove_keypad(); },
                   Endpoint::OnRemove},
        DetectCase{"already_removed", Endpoint::DetectRemove, false, [](auto&) {}, Endpoint::OnRemove}),
    ByName{});

TEST_F(SimTest, IdleDisarmsDetection) {
  start();
  request_confirmed(Endpoint::DetectInsert);
  EXPECT_EQ(sim->mode(), Mode::DetectInsert);
  request_confirmed(Endpoint::Idle);
  // This insertion would have been reported a moment earlier; after Idle it must stay silent.
  sim->insert_keypad();
  expect_nothing_before_next_confirmation();
  EXPECT_EQ(sim->mode(), Mode::Idle);
}

// ---- measurements ----

TEST_F(SimTest, StaticMeasurementReportsLedsThenShorts) {
  start_with_sample_keypad();
  request_confirmed(Endpoint::MesStatic);
  const auto event = decoded(host->next_frame());
  ASSERT_TRUE(std::holds_alternative<event::StaticMeasure>(event));
  // An LED gives its anode pin first, then its cathode pin, then the two drops: 3 and 7 with 20
  // and -20. A short marks both pins SHORT and has drops of 0. The comparison includes the order
  // of the pairs.
  const std::vector<PinPair> expected = {
      {3, PinState::LED_A, 7, PinState::LED_C, 20, -20},
      {4, PinState::LED_A, 7, PinState::LED_C, 18, -19},
      {10, PinState::SHORT, 11, PinState::SHORT, 0, 0},
  };
  EXPECT_EQ(std::get<event::StaticMeasure>(event).pairs, expected);
}

TEST_F(SimTest, StaticMeasurementWithoutKeypadIsEmpty) {
  Options options;
  options.keypad = sample_keypad();
  start(std::move(options));
  request_confirmed(Endpoint::MesStatic);
  // The report is still sent, with a single zero byte as its payload rather than none.
  EXPECT_EQ(host->next_frame(), event_frame(Endpoint::OnStaticMes, {0}));
}

TEST_F(SimTest, MechanicalScanReportsPressAndReleaseUntilIdle) {
  start_with_sample_keypad();
  ASSERT_TRUE(sim->press("K2"));  // held before scanning starts
  request_confirmed(Endpoint::MesButtonMech);
  // A key that is already down when scanning starts is reported at once, without a fresh press.
  EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(1, 12, true)}}));
  EXPECT_EQ(sim->mode(), Mode::ScanMech);

  ASSERT_TRUE(sim->press("K1"));
  ASSERT_TRUE(sim->press("K1"));  // already down: no second report
  ASSERT_TRUE(sim->release("K1"));
  EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(0, 12, true)}}));
  EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(0, 12, false)}}));
  // The result says whether the keypad has a key of that name, not whether anything changed: the
  // second press of K1 above returned true and K9 gives false.
  EXPECT_FALSE(sim->press("K9"));
  EXPECT_TRUE(sim->press("T1"));  // a capacitive key: nothing to report while scanning mechanically

  // The confirmation must be the next frame, so this also proves that pressing T1 sent nothing.
  request_confirmed(Endpoint::Idle);
  sim->press("K3");
  sim->release("K2");
  expect_nothing_before_next_confirmation();
}

TEST_F(SimTest, CapacitiveScanCalibratesThenReportsListedPins) {
  Options options;
  options.calibration_time = 50ms;
  start_with_sample_keypad(std::move(options));
  // The payload lists the pins to scan. Reports give the state of the listed pins in the same
  // order, so pin 20 comes before pin 5, and pin 5 appears although it has not changed.
  request_confirmed(Endpoint::MesButtonCap, {20, 5});
  EXPECT_EQ(host->next_frame(), event_frame(Endpoint::OnCalibDone));

  ASSERT_TRUE(sim->press("T1"));
  EXPECT_EQ(decoded(host->next_frame()),
            DeviceEvent(event::ButtonCap{{{20, PinState::TCH1}, {5, PinState::TCH0}}}));
  ASSERT_TRUE(sim->press("T2"));  // pin 21 is not scanned
  ASSERT_TRUE(sim->press("K1"));  // a mechanical key is not scanned either
  ASSERT_TRUE(sim->release("T1"));
  // The next report is already the release of T1, which shows that pressing T2 and K1 sent nothing
  // in between.
  EXPECT_EQ(decoded(host->next_frame()),
            DeviceEvent(event::ButtonCap{{{20, PinState::TCH0}, {5, PinState::TCH0}}}));
  request_confirmed(Endpoint::Idle);
  sim->press("T1");
  expect_nothing_before_next_confirmation();
}

TEST_F(SimTest, CapacitiveKeyHeldDuringCalibrationIsReportedAfterIt) {
  Options options;
  options.calibration_time = 50ms;
  start_with_sample_keypad(std::move(options));
  // Sent without waiting for the confirmation, so that the key goes down as early as possible in
  // the 50 ms of calibration. The report must then follow OnCalibDone, not precede it.
  host->request(Endpoint::MesButtonCap, {21});
  sim->press("T2");
  EXPECT_EQ(host->next_frame(), confirmation(Endpoint::MesButtonCap));
  EXPECT_EQ(host->next_frame(), event_frame(Endpoint::OnCalibDone));
  EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonCap{{{21, PinState::TCH1}}}));
}

// ---- faults ----

struct FaultCase {
  const char* name;
  Faults faults;
  // Runs against a started simulator with the sample keypad inserted.
  std::function<void(TesterSimulator&, Host&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, ShowsOnTheWire) {
  start_with_sample_keypad();
  // Faults are switched on after the start and the insertion, so set-up runs without them.
  sim->set_faults(GetParam().faults);
  GetParam().check(*sim, *host);
}

// Builds a Faults value inside an expression, so a table row can change one field and leave the
// others at their defaults.
Faults with(std::function<void(Faults&)> set) {
  Faults f;
  set(f);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fault,
    ::testing::Values(
        FaultCase{"silent_code", with([](Faults& f) { f.unconfirmed = {code_of(Endpoint::MesStatic)}; }),
                  [](TesterSimulator&, Host& h) {
                    h.request(Endpoint::MesStatic);
                    h.request(Endpoint::Idle);
                    // The measurement still happens; only its confirmation is missing.
                    auto first = h.next_frame();
                    ASSERT_TRUE(first);
                    // With its own confirmation held back, the first frame is the measurement
                    // itself. Idle is not in the set and is confirmed as usual.
                    EXPECT_EQ(first->code, code_of(Endpoint::OnStaticMes));
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::Idle));
                  }},
        FaultCase{"silent_tester", with([](Faults& f) { f.confirm_nothing = true; }),
                  [](TesterSimulator& s, Host& h) {
                    h.request(Endpoint::Idle);
                    h.request(Endpoint::BuzOk);
                    // Clearing the faults before both requests have arrived would let them be
                    // confirmed. Afterwards the Id reply must be the first frame, so the two
                    // earlier requests are not answered late either.
                    ASSERT_TRUE(s.wait_for_received(2, WAIT));
                    s.set_faults({});
                    h.request(Endpoint::Id, TAG);
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::Id, id_payload({1, 2, 0})));
                  }},
        FaultCase{"other_code", with([](Faults& f) { f.confirm_with_code = code_of(Endpoint::OnStaticMes); }),
                  [](TesterSimulator&, Host& h) {
                    h.request(Endpoint::Idle);
                    // Only the code is replaced; the frame is still marked as a confirmation.
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::OnStaticMes));
                  }},
        FaultCase{"late", with([](Faults& f) { f.confirm_delay = 300ms; }),
                  [](TesterSimulator&, Host& h) {
                    // The time is taken before sending, so the measured span covers the whole
                    // delay.
                    const auto sent = Clock::now();
                    h.request(Endpoint::Idle);
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::Idle));
                    EXPECT_GE(Clock::now() - sent, 300ms);  // a lower bound only: never flaky
                  }},
        FaultCase{"noise", with([](Faults& f) { f.noise_before_frames = true; }),
                  [](TesterSimulator&, Host& h) {
                    h.request(Endpoint::Idle);
                    // peek leaves the noise in the buffer, so the next call has to decode past it
                    // to reach the confirmation.
                    EXPECT_NE(h.peek(1).front(), FRAME_START);
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::Idle));  // no frame error first
                  }},
        FaultCase{"damaged_once", with([](Faults& f) { f.damage_next_frame = true; }),
                  [](TesterSimulator& s, Host& h) {
                    h.request(Endpoint::Idle);
                    // next_frame would turn the checksum error into nullopt, which looks the same
                    // as silence.
                    auto first = h.next_result();
                    ASSERT_TRUE(first);
                    ASSERT_TRUE(std::holds_alternative<FrameError>(*first));
                    EXPECT_TRUE(std::holds_alternative<CrcMismatch>(std::get<FrameError>(*first)));
                    // Rescanning a damaged 7-byte frame finds nothing more.
                    h.request(Endpoint::BuzOk);
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::BuzOk));
                    // The simulator clears the flag itself after one damaged frame, which is why
                    // the BuzOk confirmation above arrives whole.
                    EXPECT_FALSE(s.faults().damage_next_frame);
                  }},
        FaultCase{"bad_payload", with([](Faults& f) { f.bad_event_payload = true; }),
                  [](TesterSimulator&, Host& h) {
                    h.request(Endpoint::MesStatic);
                    EXPECT_EQ(h.next_frame(), confirmation(Endpoint::MesStatic));
                    auto report = h.next_frame();
                    ASSERT_TRUE(report);
                    EXPECT_EQ(report->code, code_of(Endpoint::OnStaticMes));
                    // The frame passed its checksum, or next_frame would have returned nothing.
                    // The fault lies in the payload, and it shows only when the event is decoded.
                    EXPECT_FALSE(decode_event(*report).has_value());
                  }}),
    ByName{});

// ---- hang-up, reboot, coming back ----

TEST_F(SimTest, HangUpIsSeenByTheApplication) {
  start();
  sim->hang_up();
  EXPECT_FALSE(sim->port_open());
  EXPECT_TRUE(host->wait_hangup());
  EXPECT_LT(host->write_byte(), 0);
}

TEST_F(SimTest, EnterBootConfirmsThenLeavesAndComesBackWithNewFirmware) {
  start();
  host->request(Endpoint::EnterBoot, Bytes(ENTER_BOOT_GUARD.begin(), ENTER_BOOT_GUARD.end()));
  EXPECT_EQ(host->next_frame(), confirmation(Endpoint::EnterBoot));
  // The confirmation goes out before the line drops. Waiting for the hang-up here makes sure the
  // reboot has happened before the mode and the port are checked.
  EXPECT_TRUE(host->wait_hangup());
  EXPECT_EQ(sim->mode(), Mode::Bootloader);
  EXPECT_EQ(sim->enter_boot_count(), 1u);
  EXPECT_FALSE(sim->port_open());

  ASSERT_TRUE(sim->come_back({1, 3, 0}));
  EXPECT_EQ(sim->mode(), Mode::Idle);
  // The old Host holds a descriptor of the line that hung up, so a new one is opened, with the
  // path asked for again after the return.
  Host fresh(sim->port_path());
  ASSERT_TRUE(fresh.is_open());
  fresh.request(Endpoint::Id, TAG);
  EXPECT_EQ(fresh.next_frame(), confirmation(Endpoint::Id, id_payload({1, 3, 0})));
}

TEST_F(SimTest, EnterBootWithWrongGuardStays) {
  start();
  // A wrong guard is confirmed like a right one, so the confirmation alone does not tell the
  // application that a reboot follows. The attempt is counted as a wrong guard and as an anomaly.
  request_confirmed(Endpoint::EnterBoot, {1, 2, 3, 4});
  request_confirmed(Endpoint::Idle);
  EXPECT_TRUE(sim->port_open());
  EXPECT_EQ(sim->enter_boot_count(), 0u);
  EXPECT_EQ(sim->wrong_guard_count(), 1u);
  EXPECT_EQ(sim->anomalies().size(), 1u);
}

// ---- raw output, streaming, the automatic operator ----

TEST_F(SimTest, SendsFramesAndRawBytesAsGiven) {
  start();
  const Bytes raw = {0x00, 0x13, 0x11, 0x0D, 0x0A, 0x03};  // bytes a cooked tty would mangle
  sim->send_raw(raw);
  // Taking the raw bytes out also empties the buffer, so the frame sent next is decoded without
  // them in front.
  EXPECT_EQ(host->raw(raw.size()), raw);
  const Frame frame{0x42, NO_ACK, {0x0D, 0x11, 0x13}};
  sim->send_frame(frame);
  EXPECT_EQ(host->next_frame(), frame);
}

TEST_F(SimTest, StreamsAlternatingKeyReportsWhileScanning) {
  start_with_sample_keypad();
  EXPECT_FALSE(sim->stream_key_reports(0us, 10));  // not scanning yet
  request_confirmed(Endpoint::MesButtonMech);
  constexpr std::size_t COUNT = 300;
  ASSERT_TRUE(sim->stream_key_reports(0us, COUNT));
  for (std::size_t i = 0; i < COUNT; ++i) {
    // Reports start with a press and alternate on key K1, pins 0 and 12: even numbers are presses,
    // odd ones releases, so 300 reports make 150 full strokes.
    const bool pressed = i % 2 == 0;
    ASSERT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(0, 12, pressed)}})) << i;
  }
  EXPECT_TRUE(sim->wait_streamed(WAIT));
  EXPECT_EQ(sim->streamed_count(), COUNT);
}

TEST_F(SimTest, StreamEndsWhenScanningEnds) {
  start_with_sample_keypad();
  request_confirmed(Endpoint::MesButtonMech);
  // At 10 ms apiece a million reports would take 10000 seconds, far beyond the 5 seconds of WAIT.
  // The wait below can succeed only because Idle ends the stream.
  ASSERT_TRUE(sim->stream_key_reports(std::chrono::microseconds(10ms), 1000000));
  host->request(Endpoint::Idle);
  EXPECT_TRUE(sim->wait_streamed(WAIT));
  EXPECT_LT(sim->streamed_count(), 1000000u);
}

TEST_F(SimTest, AutomaticOperatorRunsAKeypadCycle) {
  Options options;
  options.keypad = sample_keypad();
  options.auto_operator = true;
  options.auto_delay = 20ms;
  options.auto_key_interval = 20ms;
  start(std::move(options));
  // The test never inserts the keypad or presses a key itself. Requests set the automatic operator
  // going: arming detection brings the insertion, and starting the scan brings the keys.
  request_confirmed(Endpoint::DetectInsert);
  EXPECT_EQ(host->next_frame(), event_frame(Endpoint::OnInsert));
  request_confirmed(Endpoint::MesButtonMech);
  // The pin pairs of K1, K2 and K3 in keypad order. A key is released before the next one goes
  // down, so the reports come strictly in pairs.
  for (auto [a, b] : {std::pair<std::uint8_t, std::uint8_t>{0, 12}, {1, 12}, {2, 13}}) {
    EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(a, b, true)}}));
    EXPECT_EQ(decoded(host->next_frame()), DeviceEvent(event::ButtonMech{{key_pair(a, b, false)}}));
  }
  request_confirmed(Endpoint::BuzOk);
  request_confirmed(Endpoint::DetectRemove);
  EXPECT_EQ(host->next_frame(), event_frame(Endpoint::OnRemove));
}

TEST_F(SimTest, MonitorSeesBothDirections) {
  std::mutex m;
  std::vector<std::string> lines;
  Options options;
  // The callback refers to m and lines, which are locals of this test, while the simulator belongs
  // to the fixture and would outlive them. That is why it is destroyed further down, before the
  // lines are read without the lock.
  options.monitor = [&](const WireRecord& r) {
    std::lock_guard lock(m);
    lines.push_back(describe(r));
  };
  start(std::move(options));
  request_confirmed(Endpoint::Idle);
  request_confirmed(Endpoint::BuzOk);  // the Idle lines have been flushed by now
  sim.reset();  // no more calls into `lines`
  ASSERT_GE(lines.size(), 2u);
  // The confirmation repeats the request's code and differs in the fifth byte, 01 against 02, and
  // in the last two, which change with it.
  EXPECT_EQ(lines[0], "rx Idle ACK_REQUEST | 55 00 04 FF 01 0E D1");
  EXPECT_EQ(lines[1], "tx Idle ACK_CONFIRMATION | 55 00 04 FF 02 3E B2");
}

}  // namespace
}  // namespace vx40b::sim
