// The native commands through the real bridge and dispatcher, on the shell's
// headless backend, against the tester simulator on a pseudo-terminal.
#include "commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "factory_config.hpp"
#include "linux/system_access_linux.hpp"
#include "test_shell.hpp"
#include "vx40b/test_support.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using test_support::FakeSysfs;
using test_support::start_simulator;
using test_support::TempDir;
using testing::Event;
using testing::Json;
using testing::TestShell;

// The commands look at the fake tree; it has no udev.
SystemAccess on_fake_tree(const FakeSysfs& sysfs) { return linux_system_access(sysfs.root(), {sysfs.root() / "root"}); }

// Each payload becomes its JSON text, so a comparison with these strings also fixes the order of
// the members and fails on an extra or missing one, which reading single members would not show.
std::vector<std::string> texts(const std::vector<Json>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(p.dump());
  return out;
}

// serial_json goes in as ready JSON text: the caller brings the quotes for a string, as in
// R"("VX40B-0042")", or passes null bare. The firmware is fixed at 1.2.0, so this fits a simulator
// started without another version.
std::string connected_info(const std::string& port, const std::string& serial_json) {
  return R"({"port":")" + port + R"(","firmware":{"major":1,"minor":2,"patch":0},"serial_number":)" + serial_json +
         "}";
}

// ------------------------------------------------------------ immediate commands

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  TestShell shell;
  // Near misses of real names: another case, a trailing space, nothing at all, a longer name that
  // begins with a real one, a dash for the underscore. The lookup takes the exact name without
  // folding, trimming or prefix matching.
  for (const std::string name : {"Ping", "ping ", "", "update_firmware_", "list-ports"}) {
    auto reply = shell.invoke(name);
    EXPECT_FALSE(reply.ok);
    // The refusal is a plain JSON string with the name put in unchanged. For the empty name it
    // reads "command  not found", with two spaces.
    EXPECT_EQ(reply.value, Json("command " + name + " not found")) << name;
  }
}

// With no tester, firmware_info still succeeds. The whole text is compared to show that the
// "current" member is left out rather than written as null, and that both flags are false.
TEST(Dispatcher, ImmediateCommandsWithoutATester) {
  TestShell shell;
  auto info = shell.invoke("firmware_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value.dump(), R"({"bundled":)" + to_json(BUNDLED_FIRMWARE).dump() +
                                   R"(,"update_available":false,"can_self_update":false})");
  auto connection = shell.invoke("get_connection");
  ASSERT_TRUE(connection.ok);
  // Having no connection is an answer, not an error: the reply is ok and carries null.
  EXPECT_TRUE(connection.value.is_null());
}

TEST(Dispatcher, FirmwareInfoComparesWithTheBundledVersion) {
  // The table holds for the default carried version, 1.2.0; a build that
  // carries a newer one offers it to every tester below it as well.
  const struct {
    FirmwareVersion version;
    // The two flags have different sources. The first compares the tester with the carried
    // version; the second depends on the tester's version alone. With 1.2.0 carried, a tester at
    // 1.2.7 gives false and true, one at 1.1.9 gives true and false.
    bool update_available, can_self_update;
  } cases[] = {
      {{1, 2, 0}, BUNDLED_FIRMWARE > FirmwareVersion{1, 2, 0}, true},
      {{1, 2, 7}, BUNDLED_FIRMWARE > FirmwareVersion{1, 2, 7}, true},
      {{2, 0, 0}, BUNDLED_FIRMWARE > FirmwareVersion{2, 0, 0}, true},
      {{1, 1, 9}, true, false},
      {{0, 9, 0}, true, false},
  };
  // Each row gets its own simulator and its own shell, so no connection or version from the row
  // before can answer for this one.
  for (const auto& c : cases) {
    sim::Options options;
    options.firmware = c.version;
    auto tester = start_simulator(options);
    TestShell shell;
    ASSERT_TRUE(shell.invoke("connect", {{"port", tester->port_path()}}).ok);
    auto info = shell.invoke("firmware_info").value;
    EXPECT_EQ(info["current"], to_json(c.version));
    EXPECT_EQ(info["update_available"], c.update_available) << to_string(c.version);
    EXPECT_EQ(info["can_self_update"], c.can_self_update) << to_string(c.version);
  }
}

// One shell serves all rows while the variable changes under it, so a value remembered from an
// earlier call would fail the next row that expects another answer. Just the exact texts "0",
// "off" and "none" switch the check off; "Off" and " none" do not.
TEST(Dispatcher, UpdateCheckPolicyReadsTheEnvironmentAtEachCall) {
  TestShell shell;
  const struct {
    const char* value;  // nullptr: unset
    const char* answer;
  } cases[] = {{"0", "none"}, {"off", "none"}, {"none", "none"}, {"Off", "boot"}, {" none", "boot"},
               {"1", "boot"}, {"", "boot"},       {"false", "boot"}, {nullptr, "boot"}};
  for (const auto& c : cases) {
    // setenv needs a real string, so the unset case takes its own branch. It differs from the row
    // with "", where the variable exists but is empty; both answer "boot".
    if (c.value) {
      ::setenv("VX40B_UPDATE_CHECK", c.value, 1);
    } else {
      ::unsetenv("VX40B_UPDATE_CHECK");
    }
    EXPECT_EQ(shell.invoke("update_check_policy").value, Json(c.answer)) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VX40B_UPDATE_CHECK");
}

// ------------------------------------------------------------ connection commands

TEST(ConnectCommand, ByPathAnnouncesAndStoresTheConnection) {
  auto tester = start_simulator();
  // The fake listing names the simulator's own pseudo-terminal. The serial number in the reply
  // comes from this listing, so without a matching entry it would be null.
  FakeSysfs sysfs({{tester->port_path()}});
  TestShell shell(on_fake_tree(sysfs));

  auto reply = shell.invoke("connect", {{"port", tester->port_path()}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string info = connected_info(tester->port_path(), R"("VX40B-0042")");
  EXPECT_EQ(reply.value.dump(), info);
  // The complete list is compared: exactly two events, "connecting" before "connected", and the
  // second carries the same info object as the command's reply.
  EXPECT_EQ(texts(shell.events("connection-state")),
            (std::vector<std::string>{R"({"state":"connecting","port":")" + tester->port_path() + R"("})",
                                      R"({"state":"connected","info":)" + info + "}"}));
  EXPECT_EQ(shell.invoke("get_connection").value.dump(), info);

  // Both frames of the identify exchange reached the page's frame log. The
  // sent one is announced by the requesting thread after the write, so the
  // reply's may come first.
  auto frame_going = [](const std::string& dir) {
    // dir is copied into the returned predicate. The argument is a temporary string made from the
    // literal, so a predicate holding a reference could outlive it.
    return [dir](const Event& e) { return e.name == "raw-frame" && e.payload["dir"] == dir; };
  };
  ASSERT_TRUE(shell.wait_for([&](const std::vector<Event>& es) {
    return std::any_of(es.begin(), es.end(), frame_going("tx")) && std::any_of(es.begin(), es.end(), frame_going("rx"));
  }));
  const auto events = shell.events();
  // The iterator is used without a check against end() because the wait above has already seen a
  // frame in both directions.
  const auto sent = std::find_if(events.begin(), events.end(), frame_going("tx"))->payload;
  EXPECT_EQ(sent["decoded"], "ID (ACK_REQUEST) ping");
  EXPECT_EQ(sent["hex"], to_hex(sent["bytes"].get<Bytes>()));
  const auto received = std::find_if(events.begin(), events.end(), frame_going("rx"))->payload;
  // Byte 3 of a frame is the endpoint code, after the start byte and two length bytes: in 55 00 04
  // 0E 01 2E 21 it is 0E. at() throws on a shorter frame instead of reading past it.
  EXPECT_EQ(received["bytes"].get<Bytes>().at(3), code_of(Endpoint::Id));
}

TEST(ConnectCommand, NameThatDiffersFromTheListingGetsNoSerialNumber) {
  auto tester = start_simulator();
  FakeSysfs sysfs({{"/dev/pts/9999"}});  // lists some other port
  TestShell shell(on_fake_tree(sysfs));
  // A port missing from the listing can still be opened by its name. The connect succeeds and just
  // the serial number stays null.
  auto reply = shell.invoke("connect", {{"port", tester->port_path()}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value["serial_number"].is_null());
}

TEST(ConnectCommand, AutoDetectionFindsTheTesterAmongThePorts) {
  auto other = start_simulator();   // another USB device: never opened
  auto tester = start_simulator();
  // The foreign device is listed first, so detection has to pass over it by its USB id to reach
  // the tester. It is a live simulator, which lets the test prove at the end that not one byte was
  // sent to it.
  FakeSysfs sysfs({{other->port_path(), 0x0403, 0x6001, 0, "FT1"}, {tester->port_path()}});
  TestShell shell(on_fake_tree(sysfs));

  auto reply = shell.invoke("connect", {{"port", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["port"], tester->port_path());
  EXPECT_EQ(reply.value["serial_number"], "VX40B-0042");
  // With a null port the name is not yet known when the attempt is announced, so the event has no
  // "port" member. A connect by path does include it.
  EXPECT_EQ(shell.events("connection-state").front().dump(), R"({"state":"connecting"})");
  EXPECT_TRUE(other->received().empty());
}

TEST(ConnectCommand, AutoDetectionFailures) {
  sim::Options silent;
  // These simulators can be opened but acknowledge nothing, so a candidate port fails by time-out
  // and not at opening.
  silent.faults.confirm_nothing = true;
  auto mute1 = start_simulator(silent);
  auto mute2 = start_simulator(silent);
  const std::string no_tester = "no VX40B device found (no serial port with USB id 1fc9:82a3)";
  const struct {
    const char* name;
    std::vector<FakeSysfs::UsbPort> ports;
    std::string message;
  } cases[] = {
      {"no tester port", {{mute1->port_path(), 0x0403, 0x6001}}, no_tester},
      {"tester on a hidden interface", {{mute1->port_path(), TESTER_USB_VID, TESTER_USB_PID, 0}}, no_tester},
      {"every tester times out",
       {{mute1->port_path(), TESTER_USB_VID, TESTER_USB_PID, 3}, {mute2->port_path()}},
       "no VX40B device found (" + mute1->port_path() +
           ": no acknowledge for Id within timeout (device busy? send IDLE); " + mute2->port_path() +
           ": no acknowledge for Id within timeout (device busy? send IDLE))"},
  };
  // The rows separate two causes with one error kind. In the first two the port is filtered out by
  // its USB id or by interface 0, giving the bare message. In the third, interface 3 and the
  // default interface 2 both qualify, are tried in listing order, and their failures are joined
  // with "; ".
  for (const auto& c : cases) {
    FakeSysfs sysfs(c.ports);
    TestShell shell(on_fake_tree(sysfs));
    // Here the "port" argument is absent rather than null; both start the auto-detection.
    auto reply = shell.invoke("connect", Json::object());
    ASSERT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value.dump(), R"({"can_fix":false,"kind":"not_found","message":)" + Json(c.message).dump() + "}")
        << c.name;
    // The reason given to the page is the same text as the error's message, and the failed attempt
    // ends in "disconnected", so the page is not left showing "connecting".
    EXPECT_EQ(texts(shell.events("connection-state")),
              (std::vector<std::string>{R"({"state":"connecting"})",
                                        R"({"state":"disconnected","reason":)" + Json(c.message).dump() + "}"}))
        << c.name;
    EXPECT_TRUE(shell.invoke("get_connection").value.is_null());
  }
}

TEST(ConnectCommand, NamedPortThatCannotBeOpened) {
  TestShell shell;
  auto reply = shell.invoke("connect", {{"port", "/nonexistent/ttyACM7"}});
  ASSERT_FALSE(reply.ok);
  // A named port that fails is "other", while a fruitless search is "not_found". There is no
  // "path" member and can_fix is false, so the page has no repair to offer.
  EXPECT_EQ(reply.value["kind"], "other");
  EXPECT_FALSE(reply.value.contains("path"));
  EXPECT_EQ(reply.value["can_fix"], false);
  // Just the beginning is compared, because the cause that follows the port name is not part of
  // what this test fixes.
  EXPECT_EQ(reply.value["message"].get<std::string>().rfind("serial port error: /nonexistent/ttyACM7", 0), 0u);

  // An empty name is passed on as it is.
  reply = shell.invoke("connect", {{"port", ""}});
  ASSERT_FALSE(reply.ok);
  // Index 2 is the second attempt's first event: the failed attempt before it left "connecting"
  // and "disconnected" at 0 and 1. The empty "port" member shows that "" does not start the
  // auto-detection as null does.
  EXPECT_EQ(shell.events("connection-state")[2].dump(), R"({"state":"connecting","port":""})");
}

// The argument is converted before the command starts, so not even "connecting" is announced. The
// error is a plain string naming the argument and the command, unlike the object a failed connect
// returns.
TEST(ConnectCommand, WrongArgumentTypeIsRejectedWithoutEvents) {
  TestShell shell;
  auto reply = shell.invoke("connect", {{"port", 7}});
  ASSERT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string());
  EXPECT_NE(reply.value.get<std::string>().find("port"), std::string::npos);
  EXPECT_NE(reply.value.get<std::string>().find("connect"), std::string::npos);
  EXPECT_TRUE(shell.events().empty());
}

TEST(ConnectCommand, ConnectingElsewhereClosesTheOldSessionFirst) {
  auto first = start_simulator();
  auto second = start_simulator();
  TestShell shell;
  ASSERT_TRUE(shell.invoke("connect", {{"port", first->port_path()}}).ok);
  // This handle keeps the old session reachable after the state has replaced it, so stopped() can
  // still be asked.
  auto old_session = shell.state()->device();
  ASSERT_TRUE(shell.invoke("connect", {{"port", second->port_path()}}).ok);
  EXPECT_TRUE(old_session->stopped());
  EXPECT_EQ(shell.state()->device()->port_name(), second->port_path());

  // A failed connect leaves nothing connected.
  ASSERT_FALSE(shell.invoke("connect", {{"port", "/nonexistent"}}).ok);
  // The second tester was connected until this attempt. The session is given up before the new
  // port is opened, so a failure does not fall back to it.
  EXPECT_EQ(shell.state()->device(), nullptr);
}

TEST(ConnectCommand, OverlappingConnectsLeaveOneSessionRunning) {
  auto first = start_simulator();
  auto second = start_simulator();
  TestShell shell;
  // send() returns without waiting for the reply, so both connects are under way before either is
  // awaited. Which one ends up stored is left open, and the checks below name no port.
  auto a = shell.send("connect", {{"port", first->port_path()}});
  auto b = shell.send("connect", {{"port", second->port_path()}});
  ASSERT_TRUE(shell.await(a).ok);
  ASSERT_TRUE(shell.await(b).ok);
  auto stored = shell.state()->device();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->stopped());
  // Whichever was stored first was replaced and closed: only one reader runs.
  EXPECT_TRUE(test_support::wait_for_threads("vx40b-reader", 1));
}

TEST(DisconnectCommand, ClosesAndAnnouncesConnectedOrNot) {
  auto tester = start_simulator();
  TestShell shell;
  // Disconnecting with nothing connected still succeeds and is announced, so the page can rely on
  // getting the event.
  auto reply = shell.invoke("disconnect");
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(texts(shell.events("connection-state")), (std::vector<std::string>{R"({"state":"disconnected"})"}));

  ASSERT_TRUE(shell.invoke("connect", {{"port", tester->port_path()}}).ok);
  auto session = shell.state()->device();
  // Without this, the events of the first disconnect and of the connect would be in the list
  // compared below.
  shell.clear_events();
  ASSERT_TRUE(shell.invoke("disconnect").ok);
  EXPECT_TRUE(session->stopped());
  EXPECT_EQ(texts(shell.events("connection-state")), (std::vector<std::string>{R"({"state":"disconnected"})"}));
  EXPECT_TRUE(shell.invoke("get_connection").value.is_null());
}

TEST(ConnectionCommands, HangUpClearsOnlyTheStoredPort) {
  auto tester = start_simulator();
  TestShell shell;
  ASSERT_TRUE(shell.invoke("connect", {{"port", tester->port_path()}}).ok);
  tester->hang_up();
  ASSERT_TRUE(shell.wait_for([](const std::vector<Event>& es) {
    // back() needs a list that is not empty; the connect has already logged its events by now. The
    // last event is looked at because the earlier ones belong to the connect.
    return es.back().name == "connection-state" && es.back().payload["state"] == "disconnected";
  }));
  // A lost port carries a reason; a disconnect the page asked for does not. That is how the two
  // can be told apart.
  EXPECT_TRUE(shell.events("connection-state").back().contains("reason"));
  EXPECT_TRUE(shell.invoke("get_connection").value.is_null());
  EXPECT_EQ(shell.invoke("idle").value, Json("device is not connected"));
}

TEST(ConnectionCommands, ListPortsWritesEveryMember) {
  auto tester = start_simulator();
  FakeSysfs sysfs({{tester->port_path()}, {"/dev/pts/77", 0x0403, 0x6001, 1, "FT9"}});
  TestShell shell(on_fake_tree(sysfs));
  auto reply = shell.invoke("list_ports");
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(reply.value.size(), 2u);
  // The ids are written in decimal: 8137 is 0x1FC9 and 33443 is 0x82A3. Texts the device lacks are
  // written as null and not left out, so the page finds the same members for every port.
  EXPECT_EQ(reply.value[0].dump(), R"({"path":")" + tester->port_path() +
                                       R"(","vid":8137,"pid":33443,"serial_number":"VX40B-0042","manufacturer":null,)"
                                       R"("product":null,"interface":2,"is_vx40b":true})");
  EXPECT_EQ(reply.value[1]["is_vx40b"], false);

  FakeSysfs empty(std::vector<FakeSysfs::UsbPort>{});
  TestShell none(on_fake_tree(empty));
  EXPECT_EQ(none.invoke("list_ports").value.dump(), "[]");

  // A listing that exists but holds no ports is a success with []; a tree that cannot be read is
  // an error. The page can thus tell "nothing plugged in" from "could not look".
  TestShell failing(linux_system_access("/nonexistent-sysfs"));
  auto failed = failing.invoke("list_ports");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.get<std::string>().rfind("serial port error: ", 0), 0u);
}

// A tester simulator's port as list_ports writes it.
std::string simulator_port_json(const std::string& path) {
  return R"({"path":")" + path +
         R"(","vid":null,"pid":null,"serial_number":null,"manufacturer":null,"product":"VX40B simulator",)"
         R"("interface":null,"is_vx40b":true})";
}

std::vector<std::string> listed_paths(const Json& ports) {
  std::vector<std::string> paths;
  for (const auto& p : ports) paths.push_back(p["path"]);
  return paths;
}

TEST(SimulatorPorts, TheVariableNamesPathsSeparatedByColons) {
  const struct {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"/dev/pts/3", {"/dev/pts/3"}},
      {"/dev/pts/3:/tmp/try it/tester", {"/dev/pts/3", "/tmp/try it/tester"}},
      {"::/dev/pts/3::/dev/pts/4:", {"/dev/pts/3", "/dev/pts/4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(simulator_ports_named(c.value), c.expected) << c.value;
}

TEST(SimulatorPorts, ListedWithTheSystemsAsTesterPortsWhileTheyLeadToATerminal) {
  auto first = start_simulator();
  auto second = start_simulator();
  TempDir links;
  fs::create_symlink(second->port_path(), links / "tester");
  fs::create_symlink(links / "nothing", links / "dangling");
  FakeSysfs sysfs({{"/dev/pts/77", 0x0403, 0x6001, 1, "FT9"}});
  // By path, through a link (listed as the terminal it leads to), and two
  // that lead to no terminal.
  TestShell shell(linux_system_access(
      sysfs.root(), {sysfs.root() / "root"},
      {first->port_path(), (links / "tester").string(), (links / "dangling").string(), "/dev/pts/no-such"}));
  auto reply = shell.invoke("list_ports");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::vector<std::string> simulators = {first->port_path(), second->port_path()};
  std::sort(simulators.begin(), simulators.end());
  ASSERT_EQ(listed_paths(reply.value), (std::vector<std::string>{simulators[0], simulators[1], "/dev/pts/77"}));
  EXPECT_EQ(reply.value[0].dump(), simulator_port_json(simulators[0]));
  EXPECT_EQ(reply.value[1].dump(), simulator_port_json(simulators[1]));
  EXPECT_EQ(reply.value[2]["is_vx40b"], false);
}

TEST(SimulatorPorts, AutoDetectionFindsASimulatorPort) {
  auto other = start_simulator();  // another USB device: never opened
  auto tester = start_simulator();
  FakeSysfs sysfs({{other->port_path(), 0x0403, 0x6001, 0, "FT1"}});
  TestShell shell(linux_system_access(sysfs.root(), {sysfs.root() / "root"}, {tester->port_path()}));
  auto reply = shell.invoke("connect", {{"port", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), connected_info(tester->port_path(), "null"));
  EXPECT_TRUE(other->received().empty());

  // Without simulator ports the same system has no tester.
  TestShell without(on_fake_tree(sysfs));
  auto refused = without.invoke("connect", {{"port", nullptr}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "not_found");
}

// The program's own access reads the variable only in builds with the
// option; release builds list the system's ports alone whatever it names.
TEST(SimulatorPorts, ThePlatformsAccessReadsTheVariableOnlyWithTheBuildOption) {
  auto tester = start_simulator();
  ASSERT_EQ(::setenv(SIMULATOR_PORTS_VARIABLE, tester->port_path().c_str(), 1), 0);
  auto reply = TestShell(platform_system_access()).invoke("list_ports");
  ::unsetenv(SIMULATOR_PORTS_VARIABLE);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto listed = std::find_if(reply.value.begin(), reply.value.end(),
                                   [&](const Json& p) { return p["path"] == tester->port_path(); });
  if (VX40B_SIMULATOR_PORTS) {
    ASSERT_NE(listed, reply.value.end()) << reply.value.dump();
    EXPECT_EQ(listed->dump(), simulator_port_json(tester->port_path()));
  } else {
    EXPECT_EQ(listed, reply.value.end()) << reply.value.dump();
  }

  // Unset, it names nothing.
  auto unset = TestShell(platform_system_access()).invoke("list_ports");
  ASSERT_TRUE(unset.ok);
  for (const auto& p : unset.value) EXPECT_NE(p["product"], "VX40B simulator") << unset.value.dump();
}

TEST(ConnectionCommands, PingReportsWhatTheTesterSaysNow) {
  auto tester = start_simulator();
  TestShell shell;
  EXPECT_EQ(shell.invoke("ping").value, Json("device is not connected"));
  ASSERT_TRUE(shell.invoke("connect", {{"port", tester->port_path()}}).ok);
  // The version changes after the connect. ping asks the tester again and returns 1.4.2, while the
  // stored connection keeps the 1.2.0 it was identified with; a ping does not refresh it.
  tester->set_firmware({1, 4, 2});
  auto reply = shell.invoke("ping");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value.dump(), R"({"major":1,"minor":4,"patch":2})");
  EXPECT_EQ(shell.invoke("get_connection").value["firmware"].dump(), R"({"major":1,"minor":2,"patch":0})");
}

TEST(ConnectionCommands, InstallUdevRuleWithoutUdev) {
  TempDir root;
  // The empty directory is the root searched for udev, so the refusal does not depend on what is
  // installed on the machine running the test.
  TestShell shell(linux_system_access("/sys", {root.path()}));
  auto reply = shell.invoke("install_udev_rule");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json("installing a udev rule only makes sense on Linux"));
}

// ------------------------------------------------------------ tester commands

class TesterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tester = start_simulator();
    shell = std::make_unique<TestShell>();
    ASSERT_TRUE(shell->invoke("connect", {{"port", tester->port_path()}}).ok);
    // Connecting already exchanged the identify request. It is dropped here so that the tests can
    // count what their own commands send.
    tester->clear_received();
  }

  std::unique_ptr<sim::TesterSimulator> tester;
  // Declared after the simulator and so destroyed before it: the session closes while the other
  // end of its port still exists.
  std::unique_ptr<TestShell> shell;
};

TEST_F(TesterCommands, EachSendsItsOneRequest) {
  const struct {
    const char* command;
    Json args;
    // Where this is null, the frame is compared through the table below or its payload after the
    // loop. The row with pin 24 checks just that the pin is accepted and one request goes out.
    const char* wire;
  } cases[] = {
      {"idle", Json::object(), "55 00 04 FF 01 0E D1"},
      {"buz_ok", Json::object(), "55 00 04 0E 01 2E 21"},
      {"buz_err", Json::object(), nullptr},
      {"mes_static", Json::object(), nullptr},
      {"mes_button_mech", Json::object(), nullptr},
      {"detect_insert", Json::object(), "55 00 04 02 01 6B 4C"},
      {"detect_remove", Json::object(), nullptr},
      {"set_config", {{"sensitivity", 64}, {"buzzer", 100}}, "55 00 06 01 40 64 01 38 16"},
      {"set_config", {{"sensitivity", 128}, {"buzzer", 100}}, nullptr},
      {"mes_button_cap", {{"pins", {0, 1}}}, "55 00 06 08 00 01 01 22 13"},
      {"mes_button_cap", {{"pins", {24}}}, nullptr},
      {"mes_button_cap", {{"pins", {5, 5, 2}}}, nullptr},
  };
  const std::map<std::string, Frame> frames = {
      {"buz_err", {0x0D, ACK_REQUEST, {}}},       {"mes_static", {0x04, ACK_REQUEST, {}}},
      {"mes_button_mech", {0x06, ACK_REQUEST, {}}}, {"detect_remove", {0x0A, ACK_REQUEST, {}}},
  };
  for (const auto& c : cases) {
    tester->clear_received();
    auto reply = shell->invoke(c.command, c.args);
    ASSERT_TRUE(reply.ok) << c.command << ": " << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    auto received = tester->received();
    ASSERT_EQ(received.size(), 1u) << c.command;
    if (c.wire) {
      // In 55 00 06 01 40 64 01 38 16 the values 64 and 100 are the bytes 40 and 64, between the
      // endpoint 01 and the flag 01. The length 6 counts everything after itself: endpoint, two
      // payload bytes, flag and two CRC bytes.
      EXPECT_EQ(to_hex(encode_frame(received[0])), c.wire) << c.command;
    } else if (frames.count(c.command)) {
      EXPECT_EQ(received[0], frames.at(c.command)) << c.command;
    }
  }
  // Payloads of the cases without a wire text.
  tester->clear_received();
  ASSERT_TRUE(shell->invoke("mes_button_cap", {{"pins", {5, 5, 2}}}).ok);
  // The pins go out as given: the duplicate 5 is not merged and the order is not sorted.
  EXPECT_EQ(tester->received().at(0).payload, (Bytes{5, 5, 2}));
  tester->clear_received();
  ASSERT_TRUE(shell->invoke("set_config", {{"sensitivity", 128}, {"buzzer", 100}}).ok);
  EXPECT_EQ(tester->received().at(0).payload, (Bytes{0x80, 0x64}));
}

TEST_F(TesterCommands, ChecksRefuseBeforeAnythingIsSent) {
  // One pin more than a request carries. The pin number 3 is valid in itself, so the length alone
  // causes the refusal.
  const std::vector<std::uint8_t> too_many(1021, 3);
  const struct {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"set_config", {{"sensitivity", 129}, {"buzzer", 0}}, "invalid argument: sensitivity 129 > 128"},
      {"set_config", {{"sensitivity", 10}, {"buzzer", 101}}, "invalid argument: buzzer 101 > 100"},
      {"set_config", {{"sensitivity", 200}, {"buzzer", 200}}, "invalid argument: sensitivity 200 > 128"},
      {"mes_button_cap", {{"pins", Json::array()}}, "invalid argument: pin list is empty"},
      {"mes_button_cap", {{"pins", {3, 30, 25}}}, "invalid argument: pin 30 out of range 0..25"},
      {"mes_button_cap", {{"pins", too_many}},
       "invalid argument: pin list has 1021 pins, a request carries at most 1020"},
  };
  // The first fault found is the one reported: with both values at 200 the text names the
  // sensitivity, and in {3, 30, 25} it names 30, since 25 is the highest pin allowed.
  for (const auto& c : cases) {
    auto reply = shell->invoke(c.command, c.args);
    ASSERT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.value, Json(c.error));
  }
  EXPECT_TRUE(tester->received().empty());

  // The longest list a frame carries still goes out.
  ASSERT_TRUE(shell->invoke("mes_button_cap", {{"pins", std::vector<std::uint8_t>(1020, 3)}}).ok);
  EXPECT_EQ(tester->received().at(0).payload.size(), 1020u);
}

TEST_F(TesterCommands, ArgumentErrorsComeFirst) {
  const struct {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"set_config", {{"sensitivity", 10}}, "buzzer"},
      {"set_config", {{"sensitivity", 300}, {"buzzer", 1}}, "sensitivity"},
      {"set_config", {{"sensitivity", -1}, {"buzzer", 1}}, "sensitivity"},
      {"set_config", {{"sensitivity", 1.5}, {"buzzer", 1}}, "sensitivity"},
      {"set_config", {{"sensitivity", "5"}, {"buzzer", 1}}, "sensitivity"},
      {"mes_button_cap", Json::object(), "pins"},
      {"mes_button_cap", {{"pins", 3}}, "pins"},
      {"mes_button_cap", {{"pins", {1, 256}}}, "pins"},
      {"read_text_file", Json::object(), "path"},
      {"save_text_file", {{"path", "/tmp/x"}}, "contents"},
      {"append_text_file", {{"path", 5}, {"contents", ""}}, "path"},
  };
  // These values fail while being converted to bytes, before the command's own limits apply. 300,
  // -1 and 1.5 do not fit a byte; 200 would, and is refused by the range check with a different
  // text.
  for (const auto& c : cases) {
    auto reply = shell->invoke(c.command, c.args);
    ASSERT_FALSE(reply.ok) << c.command;
    const std::string text = reply.value.get<std::string>();
    EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << text;
  }
  EXPECT_TRUE(tester->received().empty());
}

TEST_F(TesterCommands, NoAckLeavesTheConnectionUsable) {
  sim::Faults faults;
  // Just this one endpoint stays unacknowledged, so the failure belongs to the request and not to
  // a dead link. The next command on the same session must work once the fault is lifted.
  faults.unconfirmed = {code_of(Endpoint::MesStatic)};
  tester->set_faults(faults);
  auto reply = shell->invoke("mes_static");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, Json("no acknowledge for MesStatic within timeout (device busy? send IDLE)"));
  tester->set_faults({});
  EXPECT_TRUE(shell->invoke("buz_ok").ok);
  EXPECT_TRUE(shell->state()->device());
}

// Calls overlap freely: the session refuses a second request while one is
// pending, and both calls are answered.
TEST_F(TesterCommands, AnOverlappingCommandIsRefusedBusyAndBothAreAnswered) {
  sim::Faults faults;
  faults.unconfirmed = {code_of(Endpoint::MesStatic)};
  tester->set_faults(faults);
  auto pending = shell->send("mes_static");
  ASSERT_TRUE(tester->wait_for_received(1, std::chrono::seconds(5)));
  for (const char* command : {"buz_ok", "idle", "set_config"}) {
    SCOPED_TRACE(command);
    const Json args = std::string(command) == "set_config" ? Json{{"sensitivity", 10}, {"buzzer", 20}} : Json::object();
    auto refused = shell->invoke(command, args);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, Json("another request (MesStatic) is still pending"));
  }
  auto first = shell->await(pending);
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.value, Json("no acknowledge for MesStatic within timeout (device busy? send IDLE)"));

  tester->set_faults({});
  EXPECT_TRUE(shell->invoke("buz_ok").ok);
  const auto received = tester->received();
  ASSERT_EQ(received.size(), 2u);  // the refused ones never reached the tester
  EXPECT_EQ(received[0].code, code_of(Endpoint::MesStatic));
  EXPECT_EQ(received[1].code, code_of(Endpoint::BuzOk));
}

// A measurement right after the tester's insert event waits out the quiet
// period (on a worker), a buzzer request does not need to.
TEST_F(TesterCommands, RequestsRightAfterATriggerFrameAreAnswered) {
  ASSERT_TRUE(shell->invoke("detect_insert").ok);
  shell->clear_events();
  tester->clear_received();
  tester->insert_keypad();
  ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& es) {
    for (const auto& e : es)
      if (e.name == "device-event" && e.payload["kind"] == "insert") return true;
    return false;
  }));
  auto buzzed = shell->invoke("buz_ok");
  EXPECT_TRUE(buzzed.ok) << buzzed.value.dump();
  auto measured = shell->invoke("mes_static");
  EXPECT_TRUE(measured.ok) << measured.value.dump();
  const auto received = tester->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].code, code_of(Endpoint::BuzOk));
  EXPECT_EQ(received[1].code, code_of(Endpoint::MesStatic));
}

TEST_F(TesterCommands, EventsReachThePageInOrder) {
  ASSERT_TRUE(shell->invoke("detect_insert").ok);
  shell->clear_events();
  tester->insert_keypad();
  // The whole list is searched rather than its last entry, because a late "ack" event may also be
  // in it.
  ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& es) {
    for (const auto& e : es)
      if (e.name == "device-event" && e.payload["kind"] == "insert") return true;
    return false;
  }));
  // The frame comes first, then its event. What came before it (the
  // confirmation's "ack" event may arrive after the command's answer) is
  // no part of this.
  const auto events = shell->events();
  const auto frame = std::find_if(events.begin(), events.end(), [](const Event& e) {
    return e.name == "raw-frame" && e.payload["decoded"] == "ON_INSERT (NO_ACK)";
  });
  ASSERT_NE(frame, events.end());
  ASSERT_NE(frame + 1, events.end());
  // frame is an iterator, so frame[1] is the event straight after it. The line above has made sure
  // there is one.
  EXPECT_EQ(frame[1].name, "device-event");
  EXPECT_EQ(frame[1].payload.dump(), R"({"kind":"insert"})");

  // A damaged frame becomes a device-error, and the link goes on.
  Bytes damaged = encode_frame({code_of(Endpoint::OnRemove), NO_ACK, {}});
  // Flipping the last byte damages the CRC and leaves the length right, so the reader still finds
  // the frame's end and reports a mismatch.
  damaged.back() ^= 0xFF;
  tester->send_raw(damaged);
  ASSERT_TRUE(shell->wait_for([](const std::vector<Event>& es) {
    return !es.empty() && es.back().name == "device-error";
  }));
  EXPECT_EQ(shell->events("device-error").back()["message"].get<std::string>().rfind("CRC mismatch", 0), 0u);
  EXPECT_TRUE(shell->invoke("idle").ok);
}

// Sensitivity 200 and an empty pin list would both be refused by the value checks, yet the answer
// is the missing device: the session is looked up first.
TEST(TesterCommandsOffline, DeviceLookupComesBeforeTheChecks) {
  TestShell shell;
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"idle", Json::object()},
           {"set_config", {{"sensitivity", 200}, {"buzzer", 1}}},
           {"mes_button_cap", {{"pins", Json::array()}}},
           {"mes_static", Json::object()}}) {
    EXPECT_EQ(shell.invoke(command, args).value, Json("device is not connected")) << command;
  }
}

// ------------------------------------------------------------ file commands

TEST(FileCommandsThroughTheBridge, SaveAppendReadAndPicture) {
  TempDir dir;
  TestShell shell;
  const std::string text_path = (dir / "results.csv").string();
  // The file does not exist yet: the first append creates it and the second adds to it. The later
  // save replaces the whole content.
  ASSERT_TRUE(shell.invoke("append_text_file", {{"path", text_path}, {"contents", "a;b\n"}}).ok);
  ASSERT_TRUE(shell.invoke("append_text_file", {{"path", text_path}, {"contents", "\u00e9;1\n"}}).ok);
  EXPECT_EQ(shell.invoke("read_text_file", {{"path", text_path}}).value, Json("a;b\n\u00e9;1\n"));
  ASSERT_TRUE(shell.invoke("save_text_file", {{"path", text_path}, {"contents", "new"}}).ok);
  EXPECT_EQ(shell.invoke("read_text_file", {{"path", text_path}}).value, Json("new"));

  const std::string picture = (dir / "Membrane.PNG").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. Its content is no picture, so the type image/png comes from the name,
  // whose extension may be in capitals.
  std::ofstream(picture) << "abc";
  EXPECT_EQ(shell.invoke("read_file_base64", {{"path", picture}}).value.dump(),
            R"({"data_url":"data:image/png;base64,YWJj","mime":"image/png","size":3})");

  auto missing = shell.invoke("read_text_file", {{"path", (dir / "none.json").string()}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, Json("No such file or directory (os error 2)"));
}

// ------------------------------------------------------------ descriptors

std::string describe(const std::vector<test_support::Descriptor>& leaks) {
  // Builds text for a failure message, such as " 7 -> /dev/pts/3" for one descriptor. Each entry
  // starts with a space, so it can follow the colon directly.
  std::string text;
  for (const auto& d : leaks) text += " " + std::to_string(d.fd) + " -> " + d.target;
  return text;
}

// Programs the application starts (the udev helper, the URL opener, its own
// restart) must inherit nothing of what the commands hold: the port, its
// reading handle, files, the listing.
TEST(Descriptors, NothingTheCommandsOpenIsInheritedByStartedPrograms) {
  // Taken before the simulator, the fake tree and the shell exist, so whatever they open later
  // counts as new, while descriptors the test program already had do not.
  const auto before = test_support::open_descriptors();
  auto tester = start_simulator();
  FakeSysfs sysfs({{tester->port_path()}});
  TempDir dir;
  TestShell shell(on_fake_tree(sysfs));
  const std::string file = (dir / "project.json").string();
  const std::string picture = (dir / "membrane.png").string();
  std::ofstream(picture) << "png";

  // The order matters: ping and idle need the connection made above them, and the file is read
  // after it was saved. A null port makes connect go through the listing as well as open the port.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_ports", Json::object()},
      {"connect", {{"port", nullptr}}},
      {"ping", Json::object()},
      {"idle", Json::object()},
      {"save_text_file", {{"path", file}, {"contents", "{}"}}},
      {"append_text_file", {{"path", file}, {"contents", "\n"}}},
      {"read_text_file", {{"path", file}}},
      {"read_file_base64", {{"path", picture}}},
  };
  for (const auto& [command, args] : calls) {
    const auto reply = shell.invoke(command, args);
    ASSERT_TRUE(reply.ok) << command << ": " << reply.value.dump();
  }
  // Checked while the session is still open, since the port and its reading handle are held just
  // then. The check after the disconnect covers what closing might leave behind.
  EXPECT_TRUE(test_support::inheritable_since(before).empty())
      << "while connected:" << describe(test_support::inheritable_since(before));
  ASSERT_TRUE(shell.invoke("disconnect").ok);
  EXPECT_TRUE(test_support::inheritable_since(before).empty())
      << "after disconnecting:" << describe(test_support::inheritable_since(before));
}

}  // namespace
}  // namespace vx40b::factory
