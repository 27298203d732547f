// The tester simulator reached from the window the way an operator reaches a
// tester, as the README's quick start has a newcomer do it: the program,
// started with a link to the simulator's port in VX40B_SIM_PORTS (as make
// try starts it), lists the port in its port selector as "VX40B simulator";
// choosing it and pressing Connect connects, and so does auto-detection.
// With the sample keypad's project, opened through the real file dialog, the
// sample keypad passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "file_dialog.hpp"
#include "vx40b/sim/keypad_file.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::button;
using testing::click_xpath;
using testing::Driver;
using testing::Json;
using testing::FileDialog;
using testing::poll;
using testing::text_of;
using testing::wait_text;

const std::string CHIPS = "[data-testid=\"connection-chips\"]";

// Waits until the status bar reads out the tester on `port`; the last
// read-out otherwise.
std::string connected_readout(Driver& driver, const std::string& port) {
  std::string last;
  poll(30s, [&]() -> std::optional<bool> {
    last = text_of(driver, CHIPS).value_or("");
    return last == "VX40B V1.2.0" + port ? std::optional<bool>(true) : std::nullopt;
  });
  return last;
}

// Points the mouse at the element at `xpath`, brought into view, and waits
// for a tooltip that reads `expected`; gives the last tooltip text seen.
// WebDriver takes no part of a drawing as a pointer's origin, so a pin is
// pointed at from the centre of its drawing.
std::string tooltip_over(Driver& driver, const std::string& xpath, const std::string& expected) {
  auto element = driver.find_xpath(xpath);
  if (!element) return "(no element " + xpath + ")";
  auto aim = driver.script(
      "const e = arguments[0]; e.scrollIntoView({block: 'center'});"
      "const origin = e.ownerSVGElement ?? e; const r = e.getBoundingClientRect(), o = origin.getBoundingClientRect();"
      "return [origin, Math.round(r.x + r.width / 2 - o.x - o.width / 2), Math.round(r.y + r.height / 2 - o.y - o.height / 2)];",
      Json::array({Json{{testing::ELEMENT_KEY, *element}}}));
  if (!aim || !aim->is_array() || aim->size() != 3) return "(no aim at " + xpath + ": " + driver.last_script_error() + ")";
  const std::string origin = (*aim)[0].begin().value().get<std::string>();
  if (!testing::point_at(driver, origin, (*aim)[1].get<int>(), (*aim)[2].get<int>())) {
    return "(the pointer did not reach " + xpath + ")";
  }
  std::string last;
  poll(10s, [&]() -> std::optional<bool> {
    last = text_of(driver, "[role=\"tooltip\"]").value_or("");
    return last == expected ? std::optional<bool>(true) : std::nullopt;
  });
  return last;
}

TEST(SimulatorWindow, ConnectsThroughThePortSelectorAndPassesTheSampleKeypad) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(fs::exists(DRIVER_BINARY)) << "WebKitWebDriver (webkit2gtk-driver) is missing";
  ASSERT_TRUE(fs::exists(XDOTOOL_BINARY)) << "xdotool is missing";
  const std::string shots = std::string(ARTIFACT_DIR) + "/simulator-window-";

  auto keypad = sim::load_keypad_file(VX40B_SAMPLE_KEYPAD);
  ASSERT_TRUE(keypad) << keypad.error();
  sim::Options options;
  options.keypad = keypad->keypad;
  auto tester = test_support::start_simulator(options);
  test_support::TempDir dir("vx40b-simulator-webdriver");
  const fs::path link = dir / "tester";
  fs::create_symlink(tester->port_path(), link);

  Driver driver({"VX40B_UPDATE_CHECK=off", "VX40B_SIM_PORTS=" + link.string()});
  ASSERT_TRUE(testing::open_operator_window(driver));
  EXPECT_EQ(wait_text(driver, CHIPS, "Disconnected"), "Disconnected");

  // The port behind the link, chosen in the selector.
  ASSERT_TRUE(testing::choose_port(driver, tester->port_path() + " · VX40B simulator"))
      << "the port selector offers no simulator port";
  ASSERT_TRUE(click_xpath(driver, button("Connect")));
  ASSERT_EQ(connected_readout(driver, tester->port_path()), "VX40B V1.2.0" + tester->port_path());
  EXPECT_TRUE(driver.screenshot(shots + "connected.png"));
  EXPECT_FALSE(tester->received().empty());

  // Auto-detection finds it as well.
  ASSERT_TRUE(click_xpath(driver, button("Disconnect")));
  ASSERT_EQ(wait_text(driver, CHIPS, "Disconnected"), "Disconnected");
  ASSERT_TRUE(testing::choose_port(driver, "Auto-detect VX40B"));
  ASSERT_TRUE(click_xpath(driver, button("Connect")));
  ASSERT_EQ(connected_readout(driver, tester->port_path()), "VX40B V1.2.0" + tester->port_path());

  // The sample keypad's project, and one keypad of it.
  const fs::path project = VX40B_SAMPLE_PROJECT;
  ASSERT_TRUE(testing::choose(driver, "File", "Open project…"));
  ASSERT_TRUE(testing::answer_file_dialog("Open project", project, FileDialog::Open, shots + "open-dialog.png"));
  ASSERT_EQ(wait_text(driver, "[data-testid=\"project-caption\"]", "Simulator sample keypad — " + project.string()),
            "Simulator sample keypad — " + project.string());
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Test']"));
  ASSERT_TRUE(click_xpath(driver, button("Start series")));
  ASSERT_EQ(wait_text(driver, "[data-testid=\"phase-text\"]", "Insert the next keypad"), "Insert the next keypad");

  tester->insert_keypad();
  ASSERT_TRUE(test_support::wait_until([&] { return tester->mode() == sim::TesterSimulator::Mode::ScanMech; }, 30s))
      << "the key scan never began; the page showed: " << text_of(driver, "[data-testid=\"phase-text\"]").value_or("");
  for (const std::string key : {"K1", "K2", "K3"}) {
    ASSERT_TRUE(tester->press(key) && tester->release(key)) << key;
  }
  EXPECT_EQ(wait_text(driver, "[data-testid=\"verdict\"]", "PASS"), "PASS");
  EXPECT_EQ(wait_text(driver, "[data-testid=\"stat-pass\"] [data-testid=\"stat-value\"]", "1"), "1");
  EXPECT_EQ(wait_text(driver, "[data-testid=\"phase-text\"]", "Remove the keypad"), "Remove the keypad");
  EXPECT_TRUE(test_support::wait_until([&] { return tester->buz_ok_count() == 1; }, 10s));
  EXPECT_EQ(tester->buz_er_count(), 0u);
  EXPECT_TRUE(driver.screenshot(shots + "pass.png"));

  // The picture and the connector name what the pointer is over, and the
  // name follows it from one marker or pin to the next.
  const std::string marker = "//*[@data-testid='keypad-panel']//*[@data-marker-id='";
  EXPECT_EQ(tooltip_over(driver, marker + "key-k1']", "K1"), "K1");
  EXPECT_EQ(tooltip_over(driver, marker + "led-l1']", "L1"), "L1");
  const std::string pin = "//*[@data-testid='connector-panel']//*[@data-pin='";
  for (const std::string index : {"2", "3"}) {
    const std::string shown = "DB25 pin " + std::to_string(std::stoi(index) + 1) + " · ";
    auto label = driver.script(
        "return document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
        "null).singleNodeValue?.getAttribute('aria-label') ?? null;",
        Json::array({pin + index + "']"}));
    ASSERT_TRUE(label && label->is_string() && label->get<std::string>().starts_with(shown)) << (label ? label->dump() : "");
    EXPECT_EQ(tooltip_over(driver, pin + index + "']", *label), *label);
  }
  EXPECT_TRUE(driver.screenshot(shots + "pin-tooltip.png"));
}

}  // namespace
}  // namespace vx40b::factory
