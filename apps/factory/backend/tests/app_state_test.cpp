#include "app_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

// A real session on a simulated tester.
struct Tester {
  // The simulator has to run first, since the session opens its port. Failure throws because
  // gtest's ASSERT macros cannot be used in a constructor; the destructor then does not run, so it
  // never meets a null session.
  Tester() {
    simulator = test_support::start_simulator();
    auto opened = DeviceSession::open(simulator->port_path(), nullptr);
    if (!opened) throw std::runtime_error(device_error_text(opened.error()));
    session = opened->session;
  }
  ~Tester() { session->close(); }

  ConnectionInfo info(std::optional<std::string> serial = std::nullopt) const {
    return {session->port_name(), {1, 2, 0}, std::move(serial)};
  }

  std::unique_ptr<sim::TesterSimulator> simulator;
  // Declared after the simulator and therefore released before it, so the fixture's reference to
  // the session goes while the simulated port still exists.
  std::shared_ptr<DeviceSession> session;
};

TEST(AppState, EmptyStateTakesNothing) {
  AppState state;
  EXPECT_EQ(state.take(), nullptr);
  EXPECT_EQ(state.device(), nullptr);
  EXPECT_FALSE(state.connection());
  EXPECT_EQ(state.clear_if_port("/dev/ttyACM0"), nullptr);
}

TEST(AppState, SetThenReadBothSlotsAndTakeThemOut) {
  Tester tester;
  AppState state;
  EXPECT_EQ(state.set(tester.session, tester.info("SN1")), nullptr);
  EXPECT_EQ(state.device(), tester.session);
  ASSERT_TRUE(state.connection());
  EXPECT_EQ(*state.connection(), tester.info("SN1"));

  auto copy = state.connection();
  copy->port = "changed";
  EXPECT_EQ(state.connection()->port, tester.session->port_name());  // a copy was handed out

  EXPECT_EQ(state.take(), tester.session);
  EXPECT_EQ(state.device(), nullptr);
  EXPECT_FALSE(state.connection());
  EXPECT_FALSE(tester.session->stopped());  // taking does not close
}

TEST(AppState, SetReturnsTheSessionItReplaces) {
  Tester first, second;
  AppState state;
  EXPECT_EQ(state.set(first.session, first.info()), nullptr);
  // Returning the session here would mislead a caller that closes whatever was replaced: it would
  // close the one still in use.
  EXPECT_EQ(state.set(first.session, first.info()), nullptr);  // storing the same again replaces nothing
  EXPECT_EQ(state.set(second.session, second.info()), first.session);
  EXPECT_EQ(state.device(), second.session);
}

TEST(AppState, ClearIfPortComparesThePortExactly) {
  Tester tester;
  AppState state;
  (void)state.set(tester.session, tester.info());
  const std::string port = tester.session->port_name();

  std::string other_case = port;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the loop below: a port name without lower-case letters would equal its upper-case form
  // and clear the state.
  ASSERT_NE(other_case, port);
  for (const std::string& wrong : {other_case, port + " ", std::string("/dev/ttyACM9")}) {
    EXPECT_EQ(state.clear_if_port(wrong), nullptr) << wrong;
    EXPECT_EQ(state.device(), tester.session);
    EXPECT_TRUE(state.connection());
  }

  EXPECT_EQ(state.clear_if_port(port), tester.session);
  EXPECT_EQ(state.device(), nullptr);
  EXPECT_FALSE(state.connection());
  EXPECT_EQ(state.clear_if_port(port), nullptr);
}

// take_connection hands out both slots at once; put_back stores them again
// only when nothing changed the state meanwhile.
TEST(AppState, PutBackOnlyWhenNothingChangedMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(AppState&, Tester& taken, Tester& other)> meanwhile;
    bool put_back;
  };
  const Case cases[] = {
      {"nothing", [](AppState&, Tester&, Tester&) {}, true},
      {"a take that finds nothing (a disconnect)", [](AppState& s, Tester&, Tester&) { (void)s.take(); }, false},
      {"a set (a connect)",
       [](AppState& s, Tester&, Tester& other) { (void)s.set(other.session, other.info()); }, false},
      {"a set and its take", [](AppState& s, Tester&, Tester& other) {
         (void)s.set(other.session, other.info());
         (void)s.take();
       }, false},
      {"a link loss of another port", [](AppState& s, Tester&, Tester&) { (void)s.clear_if_port("/dev/ttyACM9"); },
       true},
      {"the taken session's link went", [](AppState&, Tester& taken, Tester&) { taken.session->close(); }, false},
      {"another take_connection that finds nothing", [](AppState& s, Tester&, Tester&) {
         (void)s.take_connection();
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tester tester, other;
    AppState state;
    (void)state.set(tester.session, tester.info("SN1"));
    auto taken = state.take_connection();
    EXPECT_EQ(taken.session, tester.session);
    EXPECT_EQ(taken.connection, tester.info("SN1"));
    EXPECT_EQ(state.device(), nullptr);
    EXPECT_FALSE(state.connection());

    c.meanwhile(state, tester, other);
    const auto before = state.device();
    EXPECT_EQ(state.put_back(std::move(taken)), c.put_back);
    if (c.put_back) {
      EXPECT_EQ(state.device(), tester.session);
      EXPECT_EQ(state.connection(), tester.info("SN1"));
    } else {
      EXPECT_EQ(state.device(), before) << "what the state held meanwhile stays";
    }
  }
}

TEST(AppStateJson, ConnectionInfoAndVersion) {
  EXPECT_EQ(to_json(FirmwareVersion{1, 2, 0}).dump(), R"({"major":1,"minor":2,"patch":0})");
  // A missing serial number is written as null; the key is not left out.
  EXPECT_EQ(to_json(ConnectionInfo{"COM3", {1, 2, 0}, std::nullopt}).dump(),
            R"({"port":"COM3","firmware":{"major":1,"minor":2,"patch":0},"serial_number":null})");
  EXPECT_EQ(to_json(ConnectionInfo{"/dev/tty\"A\"", {0, 10, 255}, "SN-\u00e9"}).dump(),
            "{\"port\":\"/dev/tty\\\"A\\\"\",\"firmware\":{\"major\":0,\"minor\":10,\"patch\":255},"
            "\"serial_number\":\"SN-\u00e9\"}");
}

}  // namespace
}  // namespace vx40b::factory
