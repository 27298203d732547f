// update_firmware end to end through the bridge and the dispatcher: the
// tester simulator on a pseudo-terminal reboots into its bootloader, the
// simulated ROM bootloader behind the fake HID library takes the image and
// restarts the tester, which comes back on a new pseudo-terminal.
#include "firmware_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_hidapi.h"
#include "linux/system_access_linux.hpp"
#include "test_shell.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

using fakehid::Answer;
using testing::Event;
using test_support::FakeSysfs;
using testing::Json;
using testing::TestShell;
using namespace std::chrono_literals;

// A flashed tester comes back with the version of the image it was given.
constexpr FirmwareVersion CAME_BACK_WITH = TESTER_FIRMWARE_VERSION;
using Erases = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

const std::string ENTERING = R"({"phase":"entering","message":"Rebooting into update mode…"})";
const std::string FLASHING_STARTS = R"({"phase":"flashing","progress":0.0,"message":"Writing firmware…"})";
const std::string VERIFYING = R"({"phase":"verifying","message":"Waiting for the device to restart…"})";
const std::string DISCONNECTED = R"({"state":"disconnected"})";

// Waits short enough that every failure row ends within a fraction of a
// second, long enough for a loaded machine.
FirmwareUpdateOptions quick(std::span<const std::uint8_t> image = TESTER_FIRMWARE) {
  FirmwareUpdateOptions o;
  o.image = image;
  o.isp = {3s, 5ms, 5000ms};
  o.restart_timeout = 3s;
  o.restart_interval = 20ms;
  return o;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  return out;
}

// An image of the tester firmware's length, for the counts that depend on
// it whatever image this build carries.
const std::vector<std::uint8_t>& image_76080() {
  static const auto image = pattern(76080);
  return image;
}

// A connected tester simulator, its sysfs listing and the shell. The
// bootloader is there while the simulator sits in it; its reset brings the
// tester back (unless a test scripts otherwise).
struct Rig {
  explicit Rig(FirmwareVersion firmware = {1, 2, 7}, FirmwareUpdateOptions options = quick(),
               fakehid::Script script = {})
      : tester(start(firmware, [this](const sim::WireRecord& r) { on_wire(r); })),
        sysfs({{tester->port_path()}}),
        shell(counting_listings(linux_system_access(sysfs.root(), {sysfs.root() / "root"})), options) {
    std::lock_guard lock(sysfs_lock);  // publishes the listing to the simulator's thread
    auto* t = tester.get();
    script.present_when = [t] { return t->mode() == sim::TesterSimulator::Mode::Bootloader; };
    if (!script.on_reset) script.on_reset = [this] { come_back(); };
    fakehid::reset(std::move(script));
    const auto connected = shell.invoke("connect", {{"port", tester->port_path()}});
    if (!connected.ok) throw std::runtime_error("connect failed: " + connected.value.dump());
    // The identify reply is reported by the reader thread, its frame and then
    // its decoded event, and both may reach the page after connect answered:
    // let them arrive before starting afresh.
    const bool settled = shell.wait_for([](const std::vector<Event>& events) {
      const auto reply = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.name == "raw-frame" && e.payload["dir"] == "rx";
      });
      return reply != events.end() && std::any_of(reply + 1, events.end(), [](const Event& e) {
               return e.name == "device-event" || e.name == "device-error";
             });
    });
    if (!settled) throw std::runtime_error("the identify reply was never reported");
    shell.clear_events();
  }

  ~Rig() {
    listening = false;
    std::lock_guard lock(sysfs_lock);  // the simulator's thread is done with the listing
  }

  // Every listing of the serial ports is counted: a reconnection attempt
  // makes one.
  SystemAccess counting_listings(SystemAccess system) {
    system.list_ports = [this, list = std::move(system.list_ports)] {
      ++port_listings;
      return list();
    };
    return system;
  }

  static std::unique_ptr<sim::TesterSimulator> start(FirmwareVersion firmware,
                                                     std::function<void(const sim::WireRecord&)> monitor) {
    sim::Options options;
    options.firmware = firmware;
    options.monitor = std::move(monitor);
    return test_support::start_simulator(std::move(options));
  }

  // The tester's serial port goes off the list when it reboots into its
  // bootloader (else a stale name could lead to another test's tester).
  void on_wire(const sim::WireRecord& r) {
    if (listening && r.direction == sim::WireRecord::Direction::Received && r.frame &&
        r.frame->code == static_cast<std::uint8_t>(Endpoint::EnterBoot)) {
      std::lock_guard lock(sysfs_lock);
      sysfs.unplug(0);
      if (on_enter_boot) on_enter_boot();
    }
  }

  void come_back() {
    tester->come_back(comes_back_with);
    std::lock_guard lock(sysfs_lock);
    sysfs.replug(0, tester->port_path());
  }

  // Runs update_firmware and waits until its last event has arrived.
  testing::Reply update() {
    auto reply = shell.invoke("update_firmware", Json::object(), 20s);
    const bool ended = shell.wait_for([&](const std::vector<Event>& events) {
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name != "fw-update") continue;
        return reply.ok ? it->payload["phase"] == "done" : it->payload["phase"] == "error";
      }
      return false;
    });
    if (!ended) ADD_FAILURE() << "the update's last event never came";
    if (!reply.ok)
      shell.wait_for(
          [](const std::vector<Event>& events) { return !events.empty() && events.back().name == "connection-state"; });
    return reply;
  }

  // The events the update itself sends, as text. "connection-state" events
  // with a reason are the old session's sink reporting its link going away,
  // which may or may not beat the session's close; they are left out.
  std::vector<std::string> update_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.name == "connection-state" && e.payload.contains("reason")) continue;
      if (e.name == "fw-update" || e.name == "connection-state") out.push_back(e.name + " " + e.payload.dump());
    }
    return out;
  }

  std::atomic<bool> listening{true};
  std::atomic<int> port_listings{0};
  FirmwareVersion comes_back_with = CAME_BACK_WITH;
  std::function<void()> on_enter_boot;  // on the simulator's thread, when the reboot request arrives
  std::mutex sysfs_lock;  // the listing is changed from the simulator's and the bootloader's threads
  std::unique_ptr<sim::TesterSimulator> tester;
  FakeSysfs sysfs;
  TestShell shell;
};

class FirmwareUpdateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& m : fakehid::observed().misuse) ADD_FAILURE() << "HID misuse: " << m;
    fakehid::reset();  // drops the callbacks into this test's rig
  }
};

std::string fw(const std::string& json) { return "fw-update " + json; }

std::string error_event(const std::string& text) {
  Json payload = Json::object();
  payload["phase"] = "error";
  payload["message"] = text;
  return fw(payload.dump());
}

// The progress events of a whole image sent in `chunk`-byte reports. The
// page reads each fraction as the number its shortest 32-bit decimal
// denotes (0.1, not the float's 0.10000000149011612).
std::vector<std::string> progress_events(std::size_t size, std::size_t chunk) {
  std::vector<std::string> out;
  for (std::size_t sent = chunk; sent < size + chunk; sent += chunk) {
    const float fraction = static_cast<float>(std::min(sent, size)) / static_cast<float>(size);
    char text[32];
    *std::to_chars(text, text + sizeof text - 1, fraction).ptr = '\0';
    Json payload = Json::object();
    payload["phase"] = "flashing";
    payload["progress"] = std::strtod(text, nullptr);
    out.push_back(fw(payload.dump()));
  }
  return out;
}

// Long event lists: say where they part, not all of both.
::testing::AssertionResult same_events(const std::vector<std::string>& actual,
                                       const std::vector<std::string>& expected) {
  const std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (actual[i] != expected[i]) {
      return ::testing::AssertionFailure()
             << "event " << i << " is\n  " << actual[i] << "\nexpected\n  " << expected[i];
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " events, expected " << expected.size()
                                         << "; next: " << (actual.size() > n ? actual[n] : expected[n]);
  }
  return ::testing::AssertionSuccess();
}

std::string connected_event(const std::string& port, FirmwareVersion firmware = CAME_BACK_WITH) {
  return R"(connection-state {"state":"connected","info":{"port":")" + port + R"(","firmware":)" +
         to_json(firmware).dump() + R"(,"serial_number":null}})";
}

std::string done_event(FirmwareVersion firmware = CAME_BACK_WITH) {
  return fw(R"({"phase":"done","message":"Updated to firmware )" + to_string(firmware) + R"(."})");
}

// ------------------------------------------------------------ the payload

TEST(FwUpdateProgressJson, KeysInOrderAndFloatsAsTheirShortestDecimal) {
  const struct {
    FwUpdateProgress progress;
    std::string json;
  } cases[] = {
      {{"entering", std::nullopt, "Rebooting into update mode…"}, ENTERING},
      {{"flashing", 0.0f, "Writing firmware…"}, FLASHING_STARTS},
      {{"flashing", 0.1f, std::nullopt}, R"({"phase":"flashing","progress":0.1})"},
      {{"flashing", 56.0f / 76080.0f, std::nullopt}, R"({"phase":"flashing","progress":0.0007360673})"},
      {{"flashing", 1.0f, std::nullopt}, R"({"phase":"flashing","progress":1.0})"},
      {{"flashing", std::nanf(""), std::nullopt}, R"({"phase":"flashing","progress":null})"},
      {{"done", std::nullopt, "Updated to firmware V1.2.0."},
       R"({"phase":"done","message":"Updated to firmware V1.2.0."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.progress).dump(), c.json);
}

// ------------------------------------------------------------ the image

TEST(TesterFirmwareImage, StartsWithTheControllersVectorTable) {
  ASSERT_GE(TESTER_FIRMWARE.size(), 8u);
  auto word = [](std::size_t at) {
    return static_cast<std::uint32_t>(TESTER_FIRMWARE[at]) | TESTER_FIRMWARE[at + 1] << 8 |
           TESTER_FIRMWARE[at + 2] << 16 | static_cast<std::uint32_t>(TESTER_FIRMWARE[at + 3]) << 24;
  };
  const std::uint32_t stack = word(0), reset = word(4);
  // The initial stack pointer lies in RAM (or its secure alias), the reset
  // handler is a Thumb address inside the image (or its secure alias).
  EXPECT_TRUE((stack & 0xEFF00000u) == 0x20000000u) << std::hex << stack;
  EXPECT_EQ(stack % 8, 0u) << std::hex << stack;
  EXPECT_EQ(reset & 1u, 1u) << std::hex << reset;
  EXPECT_LT((reset & 0x0FFFFFFEu), TESTER_FIRMWARE.size()) << std::hex << reset;
}

// ------------------------------------------------------------ success

TEST_F(FirmwareUpdateTest, FlashesTheImageAndReconnectsToTheRestartedTester) {
  Rig rig;
  const auto reply = rig.update();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, to_json(CAME_BACK_WITH));

  const std::string new_port = rig.tester->port_path();
  std::vector<std::string> expected = {fw(ENTERING), fw(FLASHING_STARTS)};
  for (auto& e : progress_events(TESTER_FIRMWARE.size(), 56)) expected.push_back(std::move(e));
  expected.push_back(fw(VERIFYING));
  expected.push_back(connected_event(new_port));
  expected.push_back(done_event());
  const auto events = rig.update_events();
  EXPECT_EQ(events.size(), (TESTER_FIRMWARE.size() + 55) / 56 + 5);
  EXPECT_TRUE(same_events(events, expected));

  // What reached the tester and its bootloader.
  EXPECT_EQ(rig.tester->enter_boot_count(), 1u);
  EXPECT_EQ(rig.tester->wrong_guard_count(), 0u);
  const auto seen = fakehid::observed();
  EXPECT_EQ(seen.erases, (Erases{{0, 0x18000}}));
  EXPECT_EQ(seen.data_reports, (TESTER_FIRMWARE.size() + 55) / 56);
  EXPECT_TRUE(std::equal(TESTER_FIRMWARE.begin(), TESTER_FIRMWARE.end(), seen.received.begin(), seen.received.end()));
  EXPECT_TRUE(std::equal(TESTER_FIRMWARE.begin(), TESTER_FIRMWARE.end(), seen.flash.begin()));
  EXPECT_EQ(seen.resets, 1);
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.closes, 1);

  // The new connection is stored, without the port's serial number, and works.
  const auto connection = rig.shell.invoke("get_connection");
  const Json as_event = {{"state", "connected"}, {"info", connection.value}};
  EXPECT_EQ("connection-state " + as_event.dump(), connected_event(new_port));
  EXPECT_TRUE(rig.shell.invoke("buz_ok").ok);
  EXPECT_EQ(rig.tester->buz_ok_count(), 1u);
}

TEST_F(FirmwareUpdateTest, OneProgressEventPerDataReportOfTheChosenChunkSize) {
  struct Case {
    const char* name;
    fakehid::Script script;
    std::size_t chunk, reports, last;
  };
  auto with = [](auto change) {
    fakehid::Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"56", with([](auto& s) { s.max_packet_size = 56; }), 56, 1359, 32},
      {"error status", with([](auto& s) { s.answers[isp::tag::GetProperty] = Answer::with_status(5); }), 32, 2378, 16},
      {"no answer", with([](auto& s) { s.answers[isp::tag::GetProperty] = Answer::silent(); }), 32, 2378, 16},
      {"too large", with([](auto& s) { s.max_packet_size = 64; }), 32, 2378, 16},
      {"60", with([](auto& s) { s.max_packet_size = 60; }), 60, 1268, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({1, 2, 0}, quick(image_76080()), c.script);
    ASSERT_TRUE(rig.update().ok);
    const auto seen = fakehid::observed();
    EXPECT_EQ(seen.data_reports, c.reports);
    EXPECT_EQ(seen.reports.back().size(), 8u);  // the reset packet
    EXPECT_EQ(seen.reports[seen.reports.size() - 2].size(), 4 + c.last);
    std::size_t progress = 0;
    for (const auto& e : rig.shell.events("fw-update")) progress += e["phase"] == "flashing" && !e.contains("message");
    EXPECT_EQ(progress, c.reports);
  }
}

TEST_F(FirmwareUpdateTest, TestersOfTheUsbUpdatableLineAreUpdated) {
  for (const FirmwareVersion version : {FirmwareVersion{1, 2, 0}, FirmwareVersion{1, 2, 9}, FirmwareVersion{2, 0, 0}}) {
    SCOPED_TRACE(to_string(version));
    Rig rig(version);
    EXPECT_TRUE(rig.update().ok);
    EXPECT_EQ(rig.tester->enter_boot_count(), 1u);
  }
}

TEST_F(FirmwareUpdateTest, ATesterThatDropsOffBeforeConfirmingIsStillFlashed) {
  Rig rig({1, 2, 7}, quick(image_76080()));
  sim::Faults faults;
  faults.unconfirmed = {static_cast<std::uint8_t>(Endpoint::EnterBoot)};
  rig.tester->set_faults(faults);
  ASSERT_TRUE(rig.update().ok);
  EXPECT_EQ(fakehid::observed().data_reports, 1359u);
  EXPECT_EQ(rig.update_events().back(), done_event());
}

// The tester comes back only after two reconnection attempts found no port.
TEST_F(FirmwareUpdateTest, ATesterThatComesBackLateIsFoundByTheRetries) {
  fakehid::Script script;
  Rig* rig_ptr = nullptr;
  std::thread later;
  std::atomic<bool> missed{false};
  script.on_reset = [&] {
    later = std::thread([&, listed = rig_ptr->port_listings.load()] {
      missed = !test_support::wait_until([&] { return rig_ptr->port_listings >= listed + 2; });
      rig_ptr->come_back();
    });
  };
  auto options = quick();
  options.restart_timeout = 60s;  // the attempts, not their time, decide here
  Rig rig({1, 2, 0}, options, script);
  rig_ptr = &rig;
  const auto reply = rig.update();
  if (later.joinable()) later.join();
  EXPECT_FALSE(missed) << "the update made fewer than two attempts before the tester came back";
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(rig.shell.invoke("get_connection").value["port"], rig.tester->port_path());
}

TEST_F(FirmwareUpdateTest, ALongerImageIsErasedAndWrittenWhole) {
  const auto image = pattern(0x18000 + 100);
  Rig rig({1, 2, 0}, quick(image));
  ASSERT_TRUE(rig.update().ok);
  const auto seen = fakehid::observed();
  EXPECT_EQ(seen.erases, (Erases{{0, 0x20000}}));
  EXPECT_EQ(seen.received, image);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), seen.flash.begin()));
  const auto progress = progress_events(image.size(), 56);
  const auto events = rig.update_events();
  ASSERT_GE(events.size(), progress.size() + 2);
  EXPECT_TRUE(same_events(
      std::vector<std::string>(events.begin() + 2, events.begin() + 2 + static_cast<long>(progress.size())), progress));
}

// ------------------------------------------------------------ refusals before anything is sent

TEST_F(FirmwareUpdateTest, RefusalsSendNothingAndKeepTheConnection) {
  {
    // Neither a connection nor a board in update mode.
    TestShell shell;
    fakehid::Script nothing;
    nothing.present = false;
    fakehid::reset(nothing);
    const auto reply = shell.invoke("update_firmware");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("device is not connected"));
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(fakehid::observed().open_attempts, 0);
  }
  {
    // Another board waits in update mode: the connected tester is not
    // rebooted, since its bootloader could not be told from the other.
    fakehid::Script other;
    other.others = 1;
    Rig rig({1, 2, 0}, quick(), other);
    const auto reply = rig.shell.invoke("update_firmware");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("another device is in update mode already: unplug it, or update it first, then try "
                                "again"));
    EXPECT_TRUE(rig.shell.events().empty());
    EXPECT_EQ(rig.tester->enter_boot_count(), 0u);
    EXPECT_FALSE(rig.shell.invoke("get_connection").value.is_null());
    EXPECT_EQ(fakehid::observed().open_attempts, 0);
  }
  for (const FirmwareVersion version : {FirmwareVersion{1, 1, 9}, FirmwareVersion{0, 9, 0}}) {
    Rig rig(version);
    const auto reply = rig.shell.invoke("update_firmware");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("This device (firmware " + to_string(version) +
                                ") is too old to update over USB. Contact Quorvane for a free update."));
    EXPECT_TRUE(rig.shell.events().empty());
    EXPECT_EQ(rig.tester->enter_boot_count(), 0u);
    EXPECT_FALSE(rig.shell.invoke("get_connection").value.is_null());
    EXPECT_EQ(fakehid::observed().open_attempts, 0);
  }
  {
    // Connection information without a session.
    Rig rig;
    rig.shell.state()->take()->close();
    [[maybe_unused]] auto none = rig.shell.state()->set(nullptr, {"/dev/pts/1", {1, 2, 0}, std::nullopt});
    const auto reply = rig.shell.invoke("update_firmware");
    EXPECT_EQ(reply.value, Json("device is not connected"));
    EXPECT_TRUE(rig.shell.events().empty());
  }
}

TEST_F(FirmwareUpdateTest, ASecondUpdateWhileOneRunsFindsNoConnection) {
  fakehid::Script script;
  script.present = false;  // the first update waits for a bootloader that never comes
  auto options = quick();
  options.isp.device_wait = 1000ms;
  Rig rig({1, 2, 0}, options, script);
  auto first = rig.shell.send("update_firmware");
  ASSERT_TRUE(rig.shell.wait_for([](const std::vector<Event>& events) {
    for (const auto& e : events)
      if (e.name == "fw-update" && e.payload.dump() == FLASHING_STARTS) return true;
    return false;
  }));
  const auto second = rig.shell.invoke("update_firmware");
  EXPECT_EQ(second.value, Json("device is not connected"));
  EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null());
  EXPECT_FALSE(rig.shell.await(first, 20s).ok);
}

// ------------------------------------------------------------ another command between the checks

// Holds the first caller of pass() until release(): here the update's count
// of the boards in update mode, which runs between its checks.
class Gate {
 public:
  ~Gate() { release(); }
  void pass() {
    std::unique_lock lock(mutex_);
    if (passes_++ > 0) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
  bool reached_ = false, open_ = false;
};

// Sends update_firmware and runs the main thread's queue until the update
// waits at the gate.
testing::TestShell::Pending update_held_at(Rig& rig, Gate& gate) {
  auto pending = rig.shell.send("update_firmware");
  if (!rig.shell.shell().run_until([&] { return gate.reached(); }, 10s))
    ADD_FAILURE() << "the update never counted the boards in update mode";
  return pending;
}

// What the update checked is what it flashes: a connect to a tester too old
// for the update, while the update counts the boards, cannot put that
// tester under it.
TEST_F(FirmwareUpdateTest, AConnectWhileTheUpdateChecksCannotSlipAnUncheckedTesterIn) {
  auto too_old = Rig::start({1, 1, 9}, nullptr);
  Gate gate;
  fakehid::Script script;
  script.on_enumerate = [&gate] { gate.pass(); };
  Rig rig({1, 2, 0}, quick(), script);
  auto pending = update_held_at(rig, gate);

  const auto connected = rig.shell.invoke("connect", {{"port", too_old->port_path()}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  gate.release();
  const auto reply = rig.shell.await(pending, 20s);

  EXPECT_EQ(too_old->enter_boot_count(), 0u) << "the tester that was never checked was rebooted for flashing";
  EXPECT_EQ(rig.tester->enter_boot_count(), 1u);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(fakehid::observed().resets, 1);
  EXPECT_EQ(rig.shell.invoke("get_connection").value["port"], rig.tester->port_path());
}

// A refusal after the connection was taken out leaves the state as the
// other commands made it meanwhile: the connection goes back only when
// nothing else changed it.
TEST_F(FirmwareUpdateTest, ARefusalPutsTheConnectionBackUnlessAnotherCommandChangedIt) {
  enum class Meanwhile { nothing, disconnect, connect };
  const std::pair<Meanwhile, const char*> cases[] = {
      {Meanwhile::nothing, "nothing else"}, {Meanwhile::disconnect, "a disconnect"}, {Meanwhile::connect, "a connect"}};
  for (const auto& [meanwhile, name] : cases) {
    SCOPED_TRACE(name);
    auto other = Rig::start({1, 2, 0}, nullptr);
    Gate gate;
    fakehid::Script script;
    script.others = 1;  // another board in update mode: the update refuses
    script.on_enumerate = [&gate] { gate.pass(); };
    Rig rig({1, 2, 0}, quick(), script);
    const auto first = rig.shell.state()->device();
    auto pending = update_held_at(rig, gate);
    EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null()) << "the update holds the connection";

    if (meanwhile == Meanwhile::disconnect) {
      ASSERT_TRUE(rig.shell.invoke("disconnect").ok);
    } else if (meanwhile == Meanwhile::connect) {
      ASSERT_TRUE(rig.shell.invoke("connect", {{"port", other->port_path()}}).ok);
    }
    gate.release();
    const auto reply = rig.shell.await(pending, 20s);
    EXPECT_EQ(reply.value, Json("another device is in update mode already: unplug it, or update it first, then try "
                                "again"));
    EXPECT_EQ(rig.tester->enter_boot_count(), 0u);
    EXPECT_EQ(other->enter_boot_count(), 0u);

    const auto connection = rig.shell.invoke("get_connection").value;
    switch (meanwhile) {
      case Meanwhile::nothing:
        EXPECT_EQ(rig.shell.state()->device(), first);
        EXPECT_FALSE(first->stopped());
        EXPECT_EQ(connection["port"], rig.tester->port_path());
        EXPECT_TRUE(rig.shell.invoke("buz_ok").ok);
        break;
      case Meanwhile::disconnect:
        EXPECT_TRUE(connection.is_null());
        EXPECT_TRUE(first->stopped()) << "the disconnected session was left running";
        break;
      case Meanwhile::connect:
        EXPECT_EQ(connection["port"], other->port_path());
        EXPECT_TRUE(first->stopped()) << "the replaced session was left running";
        EXPECT_TRUE(rig.shell.invoke("buz_ok").ok);
        EXPECT_EQ(other->buz_ok_count(), 1u);
        break;
    }
  }
}

// ------------------------------------------------------------ a tester left in its bootloader

// A failed flash leaves the tester in its ROM bootloader: no serial port, no
// connection. With exactly that one board in update mode, the retry flashes
// it as it is, without a reboot request.
TEST_F(FirmwareUpdateTest, ARetryAfterAFailedFlashFlashesTheTesterLeftInItsBootloader) {
  fakehid::Script script;
  script.answers[isp::tag::FlashEraseRegion] = Answer::with_status(10200);
  Rig rig({1, 2, 0}, quick(image_76080()), script);
  ASSERT_FALSE(rig.update().ok);
  ASSERT_TRUE(rig.shell.invoke("get_connection").value.is_null());
  ASSERT_EQ(rig.tester->mode(), sim::TesterSimulator::Mode::Bootloader);

  fakehid::update([](fakehid::Script& s) { s.answers.erase(isp::tag::FlashEraseRegion); });
  rig.shell.clear_events();
  const auto reply = rig.update();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, to_json(CAME_BACK_WITH));

  std::vector<std::string> expected = {fw(FLASHING_STARTS)};
  for (auto& e : progress_events(76080, 56)) expected.push_back(std::move(e));
  expected.push_back(fw(VERIFYING));
  expected.push_back(connected_event(rig.tester->port_path()));
  expected.push_back(done_event());
  EXPECT_TRUE(same_events(rig.update_events(), expected));
  EXPECT_EQ(rig.tester->enter_boot_count(), 1u) << "only the first attempt asked for the reboot";
  const auto seen = fakehid::observed();
  EXPECT_TRUE(std::equal(image_76080().begin(), image_76080().end(), seen.flash.begin()));
  EXPECT_EQ(rig.shell.invoke("get_connection").value["port"], rig.tester->port_path());
}

TEST_F(FirmwareUpdateTest, SeveralBoardsInUpdateModeAreNeverFlashed) {
  {
    // No connection, the tester in its bootloader and another board beside it.
    fakehid::Script script;
    script.answers[isp::tag::FlashEraseRegion] = Answer::with_status(10200);
    Rig rig({1, 2, 0}, quick(image_76080()), script);
    ASSERT_FALSE(rig.update().ok);
    fakehid::update([](fakehid::Script& s) {
      s.answers.erase(isp::tag::FlashEraseRegion);
      s.others = 1;
    });
    rig.shell.clear_events();
    const auto before = fakehid::observed();
    const auto reply = rig.shell.invoke("update_firmware");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
              Json("more than one device is in update mode (2 found): unplug all but the one to update, then try "
                   "again"));
    EXPECT_TRUE(rig.shell.events().empty());
    const auto after = fakehid::observed();
    EXPECT_EQ(after.open_attempts, before.open_attempts);
    EXPECT_EQ(after.reports.size(), before.reports.size());
  }
  {
    // Another board enters update mode while the tester reboots: nothing is
    // erased, neither board is written to.
    Rig rig({1, 2, 0}, quick(image_76080()));
    rig.on_enter_boot = [] { fakehid::update([](fakehid::Script& s) { s.others = 1; }); };
    const auto reply = rig.update();
    ASSERT_FALSE(reply.ok);
    const std::string text =
        "more than one device is in update mode (2 found): unplug all but the one to update, then try again";
    EXPECT_EQ(reply.value, Json(text));
    EXPECT_EQ(rig.update_events(), (std::vector<std::string>{fw(ENTERING), fw(FLASHING_STARTS), error_event(text),
                                                             "connection-state " + DISCONNECTED}));
    const auto seen = fakehid::observed();
    EXPECT_EQ(seen.opens, 0);
    EXPECT_TRUE(seen.erases.empty());
    EXPECT_EQ(seen.writes_to_others, 0);
  }
}

// ------------------------------------------------------------ a newer carried image

// A build that carries a newer image offers it to testers of the same line
// and expects it back from the flashed tester.
TEST_F(FirmwareUpdateTest, ANewerCarriedImageIsOfferedAndMustComeBack) {
  const FirmwareVersion carried{1, 2, 5};
  auto options = quick(image_76080());
  options.version = carried;
  {
    Rig rig({1, 2, 0}, options);
    rig.comes_back_with = carried;
    EXPECT_EQ(rig.shell.invoke("firmware_info").value,
              Json::parse(R"({"bundled":{"major":1,"minor":2,"patch":5},"current":{"major":1,"minor":2,"patch":0},)"
                          R"("update_available":true,"can_self_update":true})"));
    const auto reply = rig.update();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(rig.update_events().back(), done_event(carried));
    EXPECT_EQ(rig.shell.invoke("firmware_info").value["update_available"], false);
  }
  {
    // The tester restarts with its old firmware: a failure, with both
    // versions; the working tester stays connected.
    Rig rig({1, 2, 0}, options);
    rig.comes_back_with = {1, 2, 0};
    const auto reply = rig.shell.invoke("update_firmware", Json::object(), 20s);
    ASSERT_FALSE(reply.ok);
    const std::string text = "The device restarted with firmware V1.2.0, not the V1.2.5 just written.";
    EXPECT_EQ(reply.value, Json(text));
    // Other events (the link's own) may come after it; the order of the
    // update's events is checked below.
    ASSERT_TRUE(rig.shell.wait_for([&](const std::vector<Event>& events) {
      return std::any_of(events.begin(), events.end(), [](const Event& e) {
        return e.name == "fw-update" && e.payload["phase"] == "error";
      });
    }));
    const auto events = rig.update_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], fw(VERIFYING));
    EXPECT_EQ(events[events.size() - 2], connected_event(rig.tester->port_path(), {1, 2, 0}));
    EXPECT_EQ(events.back(), error_event(text));
    EXPECT_EQ(rig.shell.invoke("get_connection").value["firmware"], to_json(FirmwareVersion{1, 2, 0}));
    EXPECT_TRUE(rig.shell.invoke("buz_ok").ok);
  }
}

// ------------------------------------------------------------ failures after the connection was taken

TEST_F(FirmwareUpdateTest, EveryFailureIsReportedAndLeavesNoConnection) {
  auto with = [](auto change) {
    fakehid::Script s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    fakehid::Script script;
    std::string text;
    std::size_t progress_events;  // after "Writing firmware…"
    bool reached_bootloader;
  };
  const Case cases[] = {
      {"no bootloader", with([](auto& s) { s.present = false; }),
       std::string("timed out waiting for the ISP bootloader (1fc9:0021): cannot open ISP device: ") +
           fakehid::NO_DEVICE_TEXT,
       0, false},
      {"erase refused", with([](auto& s) { s.answers[isp::tag::FlashEraseRegion] = Answer::with_status(10200); }),
       "flash-erase-region failed, status 10200", 0, true},
      {"erase unanswered", with([](auto& s) { s.answers[isp::tag::FlashEraseRegion] = Answer::silent(); }),
       "no response from ISP device (timeout)", 0, true},
      {"write refused", with([](auto& s) { s.answers[isp::tag::WriteMemory] = Answer::with_status(10200); }),
       "write-memory command failed, status 10200", 0, true},
      {"data refused", with([](auto& s) { s.data_phase = Answer::with_status(10105); }),
       "write-memory data failed, status 10105", 1359, true},
      {"data report cut short", with([](auto& s) { s.short_write_at = 3 + 100; }),
       "HID write failed: only 59 of 60 report bytes were written", 100, true},
      {"data report fails", with([](auto& s) { s.failed_write_at = 3 + 10; }),
       std::string("HID write failed: ") + fakehid::WRITE_TEXT, 10, true},
      {"read error", with([](auto& s) { s.data_phase = Answer::read_error(); }),
       std::string("HID read failed: ") + fakehid::READ_TEXT, 1359, true},
      {"reset not written", with([](auto& s) { s.failed_write_at = 3 + 1359; }),
       std::string("HID write failed: ") + fakehid::WRITE_TEXT, 1359, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = quick(image_76080());
    if (!c.reached_bootloader) options.isp.device_wait = 200ms;
    Rig rig({1, 2, 0}, options, c.script);
    const auto reply = rig.update();
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(c.text));

    std::vector<std::string> expected = {fw(ENTERING), fw(FLASHING_STARTS)};
    auto progress = progress_events(76080, 56);
    expected.insert(expected.end(), progress.begin(), progress.begin() + static_cast<long>(c.progress_events));
    expected.push_back(error_event(c.text));
    expected.push_back("connection-state " + DISCONNECTED);
    EXPECT_TRUE(same_events(rig.update_events(), expected));

    EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null());
    EXPECT_EQ(rig.shell.invoke("buz_ok").value, Json("device is not connected"));
    const auto seen = fakehid::observed();
    EXPECT_EQ(seen.opens, c.reached_bootloader ? 1 : 0);
    EXPECT_EQ(seen.closes, seen.opens);  // the HID device is closed
    EXPECT_EQ(seen.resets, 0);           // nothing restarts a half-flashed tester
  }
}

TEST_F(FirmwareUpdateTest, WorkThatNeverCompletesRejectsWithItsFailureAndAnnouncesTheLoss) {
  fakehid::Script script;
  script.throw_at_write = 3 + 20;
  Rig rig({1, 2, 0}, quick(image_76080()), script);
  const auto reply = rig.shell.invoke("update_firmware", Json::object(), 20s);
  ASSERT_FALSE(reply.ok);
  const std::string text = std::string("task failed: ") + fakehid::THROW_TEXT;
  EXPECT_EQ(reply.value, Json(text));
  std::vector<std::string> expected = {fw(ENTERING), fw(FLASHING_STARTS)};
  auto progress = progress_events(76080, 56);
  expected.insert(expected.end(), progress.begin(), progress.begin() + 20);
  // The session is gone from the state, so the page is told, as on every
  // other failure.
  expected.push_back(error_event(text));
  expected.push_back("connection-state " + DISCONNECTED);
  EXPECT_TRUE(same_events(rig.update_events(), expected));
  EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null());
  EXPECT_EQ(fakehid::observed().closes, 1);  // the HID device is closed all the same
}

TEST_F(FirmwareUpdateTest, ATesterThatDoesNotConfirmTheRebootIsLeftClosed) {
  Rig rig;
  sim::Faults faults;
  faults.confirm_delay = 2s;  // well past the confirmation time-out
  rig.tester->set_faults(faults);
  const auto reply = rig.update();
  ASSERT_FALSE(reply.ok);
  const std::string text = "no acknowledge for EnterBoot within timeout (device busy? send IDLE)";
  EXPECT_EQ(reply.value, Json(text));
  EXPECT_EQ(rig.update_events(),
            (std::vector<std::string>{fw(ENTERING), error_event(text), "connection-state " + DISCONNECTED}));
  EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null());
  EXPECT_EQ(fakehid::observed().open_attempts, 0);
}

TEST_F(FirmwareUpdateTest, ATesterThatDoesNotComeBackFailsAfterFlashing) {
  fakehid::Script script;
  script.on_reset = [] {};  // the tester stays away
  auto options = quick();
  options.restart_timeout = 300ms;
  Rig rig({1, 2, 0}, options, script);
  const auto reply = rig.update();
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            Json("Flashed, but the device did not come back: no VX40B device found (no serial port with USB id "
                 "1fc9:82a3)"));
  const auto events = rig.update_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], fw(VERIFYING));
  EXPECT_EQ(events[events.size() - 2], error_event(reply.value.get<std::string>()));
  EXPECT_EQ(events.back(), "connection-state " + DISCONNECTED);
  EXPECT_EQ(fakehid::observed().resets, 1);
  EXPECT_TRUE(rig.shell.invoke("get_connection").value.is_null());
}

}  // namespace
}  // namespace vx40b::factory
