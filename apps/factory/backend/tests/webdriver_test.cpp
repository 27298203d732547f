// The real application driven through WebKitWebDriver: the page's bridge
// connects to a simulated tester and starts a measurement; the driver's
// window is the only one, and closing it ends the program at once.
#include <gtest/gtest.h>

#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

using testing::Driver;
using testing::Json;
using testing::poll;
using namespace std::chrono_literals;

// Two tests that are handed the same free port at once do not both start a
// driver on it: the second lease passes it over while the first holds it.
TEST(PortLease, APortHeldByOneLeaseIsPassedOverByTheNext) {
  std::optional<testing::PortLease> first;
  first.emplace();
  const int held = first->port();
  ASSERT_GT(held, 0);
  int offers = 0;
  {
    // The kernel offers the held port twice before another.
    testing::PortLease second([&] { return offers++ < 2 ? held : testing::free_port(); });
    EXPECT_NE(second.port(), held);
    EXPECT_GT(second.port(), 0);
    EXPECT_EQ(offers, 3);
  }
  // Once the first lease is gone, its port can be leased again.
  first.reset();
  testing::PortLease again([&] { return held; });
  EXPECT_EQ(again.port(), held);
}

TEST(WebDriver, PageBridgeConnectsToATesterAndMeasures) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  sim::Options options;
  options.keypad.leds = {{3, 7}};
  auto tester = test_support::start_simulator(options);
  tester->insert_keypad();

  Driver driver;
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("#root"); })) << "the page never loaded";

  // Everything through window.__VX40B_SHELL__, as the operator interface does.
  const Json script = {
      {"script", R"js(
        const [port, done] = arguments;
        const shell = window.__VX40B_SHELL__;
        const seen = [];
        shell.listen('device-event', (e) => seen.push(e.payload))
          .then(() => shell.invoke('connect', { port }))
          .then((info) => shell.invoke('mes_static').then((r) => [info, r]))
          .then(([info, r]) => {
            const wait = (n) => seen.some((p) => p.kind === 'static_measure') || n === 0
              ? done({ ok: true, info, result: r, events: seen })
              : setTimeout(() => wait(n - 1), 50);
            wait(100);
          }, (error) => done({ ok: false, error }));
      )js"},
      {"args", {tester->port_path()}}};
  auto answer = driver.call("POST", "/execute/async", &script);
  ASSERT_TRUE(answer);
  const Json& value = (*answer)["value"];
  ASSERT_TRUE(value.value("ok", false)) << value.dump();
  EXPECT_EQ(value["info"]["port"], tester->port_path());
  EXPECT_TRUE(value["result"].is_null());

  // The driver hands objects back with their keys in an order of its own.
  const nlohmann::json expected_pairs = nlohmann::json::parse(
      R"([{"pin_a":3,"state_a":"LED_A","pin_b":7,"state_b":"LED_C","vdrop_ab":20,"vdrop_ba":-20}])");
  bool measured = false;
  for (const auto& event : value["events"]) {
    if (event["kind"] == "static_measure") {
      measured = nlohmann::json::parse(event["payload"]["pairs"].dump()) == expected_pairs;
    }
  }
  EXPECT_TRUE(measured) << value["events"].dump();
  auto received = tester->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().code, code_of(Endpoint::MesStatic));
}

// Under automation the driver's window is the one window: no second one
// shows the page, receives events or owns the connection.
TEST(WebDriver, TheControlledWindowIsTheOnlyOne) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  Driver driver;
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("#root"); })) << "the page never loaded";
  auto app = driver.app_pid(APP_BINARY);
  ASSERT_TRUE(app) << "the application is not the driver's child";
  // A window opened at start would have had its page long before this one.
  EXPECT_EQ(testing::web_processes_of(*app), 1u);
  auto handles = driver.call("GET", "/window/handles");
  ASSERT_TRUE(handles);
  EXPECT_EQ((*handles)["value"].size(), 1u);
}

// Closing the window does not wait for running work: the program ends at
// once while a firmware update waits for a bootloader that never comes.
TEST(WebDriver, ClosingTheWindowDuringAFirmwareUpdateEndsTheProgramAtOnce) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  auto tester = test_support::start_simulator();
  Driver driver;
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("#root"); })) << "the page never loaded";
  auto app = driver.app_pid(APP_BINARY);
  ASSERT_TRUE(app);

  auto flashing = driver.execute_async(R"js(
        const [port, done] = arguments;
        const shell = window.__VX40B_SHELL__;
        shell.listen('fw-update', (e) => { if (e.payload.phase === 'flashing') done({ ok: true }); })
          .then(() => shell.invoke('connect', { port }))
          .then(() => { shell.invoke('update_firmware').catch(() => {}); }, (error) => done({ ok: false, error }));
      )js",
                                       {tester->port_path()});
  ASSERT_TRUE(flashing);
  ASSERT_TRUE((*flashing)["value"].value("ok", false)) << flashing->dump();
  EXPECT_EQ(tester->enter_boot_count(), 1u);

  (void)driver.execute_async("window.__VX40B_SHELL__.invoke('plugin:window|close'); arguments[0](true);", Json::array());
  // Far longer than the update's 20 s wait for its bootloader: a program that
  // waited for the update would end too, having logged its failure.
  ASSERT_TRUE(test_support::wait_until([&] { return !testing::running(*app); }, 60s)) << "still running";
  const auto log_file = driver.home()->root() / "state/vx40b-factory/logs/vx40b-factory.log";
  ASSERT_TRUE(std::filesystem::exists(log_file));
  const std::string log = test_support::read_file(log_file);
  EXPECT_EQ(log.find("the firmware update failed"), std::string::npos) << "the program waited for the update:\n" << log;
}

}  // namespace
}  // namespace vx40b::factory
