// The real application driven through WebKitWebDriver: the page's bridge
// connects to a simulated tester and starts a measurement.
#include <gtest/gtest.h>

#include "vx40b/sim/tester_simulator.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

using testing::Driver;
using testing::Json;
using testing::poll;
using namespace std::chrono_literals;

TEST(WebDriver, PageBridgeConnectsToATesterAndMeasures) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  sim::Options options;
  options.keypad.leds = {{3, 7}};
  auto tester = sim::TesterSimulator::start(options);
  ASSERT_TRUE(tester) << tester.error();
  (*tester)->insert_keypad();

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
      {"args", {(*tester)->port_path()}}};
  auto answer = driver.call("POST", "/execute/async", &script);
  ASSERT_TRUE(answer);
  const Json& value = (*answer)["value"];
  ASSERT_TRUE(value.value("ok", false)) << value.dump();
  EXPECT_EQ(value["info"]["port"], (*tester)->port_path());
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
  auto received = (*tester)->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().code, code_of(Endpoint::MesStatic));
}

}  // namespace
}  // namespace vx40b::factory
