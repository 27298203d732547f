// Key discovery in the real window against the tester simulator: a project
// with two unmapped keys is opened through the real file dialog, the run takes
// the static reference, maps the first key, asks before it moves that contact
// to the second key, and maps the second key to the contact pressed next.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "file_dialog.hpp"
#include "project_fixture.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Driver;
using testing::Json;
using testing::button;
using testing::click_xpath;
using testing::poll;
using testing::text_of;
using testing::wait_text;

// Two keys not mapped yet and an LED, as the operator placed them.
Json unmapped_project() {
  return testing::project_file({"Panel 9", "", "", ""}, {testing::key_marker("K1", 0.3, 0.6, nullptr),
                                             testing::key_marker("K2", 0.7, 0.6, nullptr),
                                             testing::led_marker("pwr", "PWR", 0.5, 0.2, 3, 7)});
}

TEST(DiscoveryWindow, MapsTheKeysOfAKeypadOnTheTester) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  test_support::TempDir folder("vx40b-discovery-webdriver");
  const fs::path project_file = folder / "panel 9.json";
  std::ofstream(project_file, std::ios::binary) << unmapped_project().dump(2) << "\n";

  sim::Options options;
  options.keypad.leds = {{3, 7}};
  options.keypad.mech_keys = {{"A", 2, 6}, {"B", 4, 9}};
  auto tester = test_support::start_simulator(options);
  tester->insert_keypad();

  Driver driver({"VX40B_UPDATE_CHECK=off"});
  ASSERT_TRUE(testing::open_operator_window(driver));

  ASSERT_TRUE(testing::choose(driver, "File", "Open project…"));
  ASSERT_TRUE(testing::answer_file_dialog("Open project", project_file, testing::FileDialog::Open,
                                          std::string(ARTIFACT_DIR) + "/discovery-window-no-dialog.png"));
  ASSERT_EQ(wait_text(driver, "[data-testid='project-caption']", "Panel 9 — " + project_file.string()),
            "Panel 9 — " + project_file.string());

  ASSERT_EQ(testing::connect_through_page(driver, tester->port_path()), tester->port_path());

  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Discovery']"));
  ASSERT_TRUE(click_xpath(driver, button("Start discovery")));
  const std::string prompt = "[data-testid='discovery-prompt']";
  ASSERT_EQ(wait_text(driver, prompt, "Press key “K1” on the keypad"), "Press key “K1” on the keypad");
  ASSERT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    return tester->mode() == sim::TesterSimulator::Mode::ScanMech ? std::optional(true) : std::nullopt;
  })) << "the key scan never began";

  ASSERT_TRUE(tester->press("A"));
  ASSERT_TRUE(tester->release("A"));
  ASSERT_EQ(wait_text(driver, prompt, "Press key “K2” on the keypad"), "Press key “K2” on the keypad");

  // K1's contact pressed for K2: asked first; kept, then another key.
  ASSERT_TRUE(tester->press("A"));
  ASSERT_TRUE(tester->release("A"));
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Keep, press another key")));
  ASSERT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    auto open = driver.script("return document.querySelectorAll('[role=\"dialog\"]').length;");
    return open && *open == 0 ? std::optional(true) : std::nullopt;
  }));
  ASSERT_TRUE(tester->press("B"));
  ASSERT_TRUE(tester->release("B"));
  const std::string done = "Discovery finished. Check the mapping in the list, then save the project.";
  ASSERT_EQ(wait_text(driver, prompt, done), done);

  EXPECT_EQ(text_of(driver, "[data-key-row='K1'] .MuiChip-label"), "3-7");
  EXPECT_EQ(text_of(driver, "[data-key-row='K2'] .MuiChip-label"), "5-10");
  EXPECT_EQ(text_of(driver, "[data-testid='project-caption']"), "• Panel 9 — " + project_file.string());
  // The run's static measurement became the reference, and the tester was left idle.
  EXPECT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    return tester->mode() == sim::TesterSimulator::Mode::Idle ? std::optional(true) : std::nullopt;
  }));
  // The last key's chip and marker take their colours in a short transition.
  EXPECT_TRUE(testing::settled(driver));
  EXPECT_TRUE(driver.screenshot(std::string(ARTIFACT_DIR) + "/discovery-window.png"));
}

}  // namespace
}  // namespace vx40b::factory
