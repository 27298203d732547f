// An operator's first day in the real window, as one scenario driven through
// WebKitWebDriver against the tester simulator: the welcome dialog and the
// tour on a fresh start, a new project with a picture, two keys and an LED
// placed on it, the static reference scan, key discovery with one conflict,
// saving, a series of three keypads (one without its LED) into a live CSV,
// the export, the firmware check, and quitting with unsaved changes. GTK's
// file dialogs are answered with xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "file_dialog.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::button;
using testing::choose;
using testing::click_xpath;
using testing::Driver;
using testing::FileDialog;
using testing::Json;
using testing::poll;
using testing::text_of;
using testing::wait_text;
using test_support::read_file;

// A mouse click at (dx, dy) from the element's centre, as the operator clicks a picture.
bool click_at(Driver& driver, const std::string& element, int dx, int dy) {
  return testing::point_at(driver, element, dx, dy,
                           Json::array({{{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}}));
}

bool type_into(Driver& driver, const std::string& element, const std::string& text) {
  const Json body = {{"text", text}};
  auto answer = driver.call("POST", "/element/" + element + "/value", &body);
  return answer && (*answer)["value"].is_null();
}

bool dialogs_closed(Driver& driver) {
  return poll(10s, [&]() -> std::optional<bool> {
           auto open = driver.script("return document.querySelectorAll('[role=\"dialog\"]').length;");
           return open && *open == 0 ? std::optional(true) : std::nullopt;
         })
      .has_value();
}

bool tester_in(sim::TesterSimulator& tester, sim::TesterSimulator::Mode mode) {
  return poll(15s, [&]() -> std::optional<bool> { return tester.mode() == mode ? std::optional(true) : std::nullopt; })
      .has_value();
}

void tap(sim::TesterSimulator& tester, const std::string& key) {
  ASSERT_TRUE(tester.press(key));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(tester.release(key));
}

// The keypad on the bench: two keys on their own lines and a power LED.
sim::Keypad bench_keypad(bool with_led) {
  sim::Keypad keypad;
  if (with_led) keypad.leds = {{3, 7}};
  keypad.mech_keys = {{"A", 2, 6}, {"B", 4, 9}};
  return keypad;
}

const char* const PICTURE =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\" viewBox=\"0 0 300 200\">"
    "<rect width=\"300\" height=\"200\" rx=\"16\" fill=\"#dee2e6\"/></svg>\n";

TEST(DayWindow, AnOperatorsFirstDay) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(fs::exists(XDOTOOL_BINARY)) << "xdotool is missing";
  test_support::TempDir folder("vx40b-day-webdriver");
  const fs::path picture = folder / "panel-12.svg";
  const fs::path project_file = folder / "panel-12.json";
  const fs::path live_file = folder / "live.csv";
  const fs::path export_file = folder / "export.csv";
  std::ofstream(picture, std::ios::binary) << PICTURE;
  const std::string shots = std::string(ARTIFACT_DIR) + "/day-window-";

  sim::Options options;
  options.keypad = bench_keypad(true);
  auto tester = test_support::start_simulator(options);

  // A station that has never run the program: the driver's program has
  // folders of its own, with no web storage yet.
  Driver driver({"VX40B_UPDATE_CHECK=off"});
  ASSERT_TRUE(driver.ready()) << "the driver did not come up";
  ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";
  ASSERT_TRUE(poll(30s, [&] { return driver.find("[data-tour=\"status-bar\"]"); })) << "no page";
  const auto app = driver.app_pid(APP_BINARY);
  ASSERT_TRUE(app.has_value());

  // The welcome dialog, and the tour on the demo keypad up to its second step.
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Take the tour with the demo keypad")));
  const std::string step = "[role='dialog'] .MuiTypography-overline";
  ASSERT_EQ(wait_text(driver, step, "Step 1 / 10"), "Step 1 / 10");
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Next")));
  ASSERT_EQ(wait_text(driver, step, "Step 2 / 10"), "Step 2 / 10");
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Skip tour")));
  ASSERT_TRUE(dialogs_closed(driver));
  ASSERT_TRUE(click_xpath(driver, button("Disconnect")));

  // The tester. Its pseudo-terminal is on no port list, so the connection is
  // opened through the bridge, and the page, loaded afresh as at the
  // program's start, follows the back end's connection. The welcome dialog
  // does not come again.
  const Json empty = Json::object();
  ASSERT_TRUE(driver.call("POST", "/refresh", &empty));
  ASSERT_TRUE(poll(30s, [&] { return driver.find("[data-tour=\"status-bar\"]"); })) << "no page after the reload";
  // The page decides on the welcome dialog as it first renders; two frames
  // later whatever it opened is in the document.
  const auto dialogs = driver.execute_async(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => "
      "done(document.querySelectorAll(\"[role='dialog']\").length)));",
      Json::array());
  ASSERT_TRUE(dialogs) << "the page did not answer";
  EXPECT_EQ((*dialogs)["value"], 0) << "the welcome dialog came again";
  ASSERT_EQ(testing::connect_through_page(driver, tester->port_path()), tester->port_path());
  ASSERT_TRUE(poll(20s, [&]() -> std::optional<bool> {
    auto chips = text_of(driver, "[data-testid=\"connection-chips\"]");
    return chips && chips->find("VX40B V1.2.0") != std::string::npos ? std::optional(true) : std::nullopt;
  })) << "the page never showed the tester";

  // A new project with its picture from the real open dialog.
  ASSERT_TRUE(choose(driver, "File", "New project"));
  EXPECT_EQ(wait_text(driver, "[data-testid='project-caption']", "Untitled project"), "Untitled project");
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Project']"));
  ASSERT_TRUE(click_xpath(driver, "//*[@data-testid='canvas-placeholder']" + button("Load image…")));
  ASSERT_TRUE(testing::answer_file_dialog("Membrane image", picture, FileDialog::Open, shots + "no-image-dialog.png"));
  ASSERT_TRUE(poll(20s, [&] { return driver.find("[data-testid='canvas-panel'] img"); })) << "the picture never showed";
  // The canvas takes the clicks; the picture sits in its middle.
  auto image = driver.find("[data-testid='canvas-panel'] [data-testid='membrane-canvas']");
  ASSERT_TRUE(image);

  // Two keys and an LED placed on it.
  ASSERT_TRUE(click_xpath(driver, "//button[@aria-label='Add key']"));
  ASSERT_TRUE(click_at(driver, *image, -60, 30));
  ASSERT_TRUE(click_at(driver, *image, 60, 30));
  ASSERT_TRUE(click_xpath(driver, "//button[@aria-label='Add LED']"));
  ASSERT_TRUE(click_at(driver, *image, 0, -40));
  auto markers = driver.script(
      "return [...document.querySelectorAll('[data-testid=\"canvas-panel\"] [data-marker-id]')].map((m) => "
      "m.getAttribute('aria-label'));");
  ASSERT_TRUE(markers);
  EXPECT_EQ(*markers, Json::array({"B1", "B2", "L1"}));

  // The static reference of a good keypad, and the LED's pair from it.
  tester->insert_keypad();
  ASSERT_TRUE(click_xpath(driver, button("Scan static reference")));
  EXPECT_EQ(wait_text(driver, "[data-testid='static-summary']", "1 pair(s) — LEDs and shorts of a good keypad."),
            "1 pair(s) — LEDs and shorts of a good keypad.");
  ASSERT_TRUE(click_xpath(driver, "//*[@data-testid='led-pairs']//*[contains(@class,'MuiChip-root')]"));
  ASSERT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    auto filled = driver.script(
        "return document.querySelector('[data-testid=\"led-pairs\"] .MuiChip-filled') !== null;");
    return filled && *filled == true ? std::optional(true) : std::nullopt;
  })) << "the LED was not mapped";
  // The LED on tester pins 3 and 7 is DB25 pins 4 and 8, on its chip and on
  // the connector's circled pins alike.
  EXPECT_EQ(text_of(driver, "[data-testid='led-pairs'] .MuiChip-filled"), "4-8");
  auto circled = driver.script(
      "return [...document.querySelectorAll('[data-testid=\"led-mapper\"] g[data-pin]')]"
      ".filter((g) => g.querySelector('[data-selection]') !== null)"
      ".map((g) => [g.querySelector('text').textContent, g.getAttribute('aria-label')]);");
  ASSERT_TRUE(circled);
  EXPECT_EQ(*circled, Json::parse(R"([["4", "DB25 pin 4 · LED_A"], ["8", "DB25 pin 8 · LED_C"]])"));
  EXPECT_TRUE(driver.screenshot(shots + "project.png"));

  // Key discovery: A for B1; A again for B2 asks first and is kept; then B.
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Discovery']"));
  ASSERT_TRUE(click_xpath(driver, button("Start discovery")));
  const std::string prompt = "[data-testid='discovery-prompt']";
  ASSERT_EQ(wait_text(driver, prompt, "Press key “B1” on the keypad"), "Press key “B1” on the keypad");
  ASSERT_TRUE(tester_in(*tester, sim::TesterSimulator::Mode::ScanMech)) << "the key scan never began";
  tap(*tester, "A");
  ASSERT_EQ(wait_text(driver, prompt, "Press key “B2” on the keypad"), "Press key “B2” on the keypad");
  ASSERT_TRUE(tester_in(*tester, sim::TesterSimulator::Mode::ScanMech)) << "the key scan ended after B1";
  tap(*tester, "A");
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Keep, press another key")))
      << "no conflict dialog; the page shows: "
      << testing::shown_text(driver, "body").value_or("nothing")
      << (driver.screenshot(shots + "no-conflict.png") ? "" : " (no screenshot)");
  ASSERT_TRUE(dialogs_closed(driver));
  tap(*tester, "B");
  const std::string done = "Discovery finished. Check the mapping in the list, then save the project.";
  ASSERT_EQ(wait_text(driver, prompt, done), done);
  tester->remove_keypad();

  // Saved through the real save dialog, under the name the operator types.
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Project']"));
  auto name = driver.find("[data-testid='project-fields'] input");
  ASSERT_TRUE(name && type_into(driver, *name, "Panel 12"));
  ASSERT_TRUE(choose(driver, "File", "Save project"));
  ASSERT_TRUE(testing::answer_file_dialog("Save project", project_file, FileDialog::Save, shots + "no-save-dialog.png"));
  EXPECT_EQ(wait_text(driver, "[data-testid='project-caption']", "Panel 12 — " + project_file.string()),
            "Panel 12 — " + project_file.string());
  const Json saved = Json::parse(read_file(project_file), nullptr, false);
  ASSERT_FALSE(saved.is_discarded());
  EXPECT_EQ(saved["meta"]["name"], "Panel 12");
  ASSERT_EQ(saved["markers"].size(), 3u);
  EXPECT_EQ(saved["markers"][0]["contact"], (Json{{"kind", "mech"}, {"pin_a", 2}, {"pin_b", 6}}));
  EXPECT_EQ(saved["markers"][1]["contact"], (Json{{"kind", "mech"}, {"pin_a", 4}, {"pin_b", 9}}));
  EXPECT_EQ(saved["markers"][2]["contact"], (Json{{"kind", "led"}, {"pin_a", 3}, {"pin_b", 7}}));
  EXPECT_EQ(saved["image"]["dataUrl"].get<std::string>().rfind("data:image/svg+xml;base64,", 0), 0u);

  // A series into a live CSV: a good keypad, one without its LED, a good one.
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Test']"));
  ASSERT_TRUE(click_xpath(driver, button("Start with live CSV…")));
  ASSERT_TRUE(testing::answer_file_dialog("Live CSV log for this series", live_file, FileDialog::Save,
                                          shots + "no-live-dialog.png"));
  const std::string phase = "[data-testid='phase-text']";
  for (bool with_led : {true, false, true}) {
    ASSERT_EQ(wait_text(driver, phase, "Insert the next keypad"), "Insert the next keypad")
        << "the page shows: " << testing::shown_text(driver, "[data-testid='test-tab']").value_or("nothing")
        << (driver.screenshot(shots + "no-series.png") ? "" : " (no screenshot)");
    tester->set_keypad(bench_keypad(with_led));
    tester->insert_keypad();
    if (with_led) {
      ASSERT_EQ(wait_text(driver, phase, "Press every key"), "Press every key");
      ASSERT_TRUE(tester_in(*tester, sim::TesterSimulator::Mode::ScanMech));
      tap(*tester, "A");
      tap(*tester, "B");
    }
    ASSERT_EQ(wait_text(driver, phase, "Remove the keypad"), "Remove the keypad");
    EXPECT_EQ(text_of(driver, "[data-testid='verdict']"), with_led ? "PASS" : "FAIL");
    tester->remove_keypad();
  }
  // The buzzer call follows the verdict on the page; it may reach the tester a moment later.
  EXPECT_TRUE(poll(10s, [&]() -> std::optional<bool> {
    return tester->buz_ok_count() >= 2 && tester->buz_er_count() >= 1 ? std::optional(true) : std::nullopt;
  }));
  EXPECT_EQ(tester->buz_ok_count(), 2u);
  EXPECT_EQ(tester->buz_er_count(), 1u);
  EXPECT_TRUE(driver.screenshot(shots + "series.png"));
  ASSERT_TRUE(click_xpath(driver, button("End series")));
  EXPECT_EQ(wait_text(driver, phase, "No series running"), "No series running");

  // The live file holds the header block and the three rows, in order.
  std::string live;
  poll(10s, [&]() -> std::optional<bool> {
    live = read_file(live_file);
    return std::count(live.begin(), live.end(), '\n') == 10 ? std::optional(true) : std::nullopt;
  });
  EXPECT_EQ(live.rfind("Project;Panel 12\r\n", 0), 0u) << live;
  const auto rows = live.find("Index;Date;Time;Serial;Status;Failures;Duration ms\r\n");
  ASSERT_NE(rows, std::string::npos) << live;
  for (const char* row : {"\r\n1;", ";PASS;;", "\r\n2;", ";FAIL;LED L1: missing 4-8 LED_A/LED_C;", "\r\n3;"}) {
    EXPECT_NE(live.find(row, rows), std::string::npos) << row << " missing from\n" << live;
  }

  // The export through the real save dialog: the same text.
  ASSERT_TRUE(click_xpath(driver, button("Export CSV")));
  ASSERT_TRUE(testing::answer_file_dialog("Export session results", export_file, FileDialog::Save,
                                          shots + "no-export-dialog.png"));
  EXPECT_EQ(wait_text(driver, "[data-testid='notification']", "Results exported to " + export_file.string()),
            "Results exported to " + export_file.string());
  EXPECT_EQ(read_file(export_file), live);

  // The firmware check: the tester runs the firmware this program carries.
  ASSERT_TRUE(choose(driver, "Help", "Update device firmware…"));
  ASSERT_TRUE(poll(20s, [&]() -> std::optional<bool> {
    auto text = text_of(driver, "[role='dialog']");
    return text && text->find("Firmware is up to date (V1.2.0).") != std::string::npos ? std::optional(true)
                                                                                           : std::nullopt;
  })) << text_of(driver, "[role='dialog']").value_or("no dialog");
  ASSERT_TRUE(click_xpath(driver, "//*[@role='dialog']" + button("Cancel")));
  ASSERT_TRUE(dialogs_closed(driver));

  // An edit left unsaved: Quit asks, and Discard ends the program.
  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Project']"));
  name = driver.find("[data-testid='project-fields'] input");
  ASSERT_TRUE(name && type_into(driver, *name, " B"));
  EXPECT_EQ(wait_text(driver, "[data-testid='project-caption']", "• Panel 12 B — " + project_file.string()),
            "• Panel 12 B — " + project_file.string());
  ASSERT_TRUE(choose(driver, "File", "Quit"));
  ASSERT_TRUE(poll(20s, [&] { return driver.find_xpath("//*[@role='dialog']//h2[normalize-space(.)='Unsaved changes']"); }));
  EXPECT_TRUE(testing::running(*app)) << "the program quit before the operator decided";
  EXPECT_TRUE(driver.screenshot(shots + "unsaved-changes.png"));
  // The program may be gone before the click is answered.
  auto discard = driver.find_xpath("//*[@role='dialog']" + button("Discard"));
  ASSERT_TRUE(discard && testing::settled(driver));
  driver.click(*discard);
  EXPECT_TRUE(poll(20s, [&]() -> std::optional<bool> {
    return testing::running(*app) ? std::nullopt : std::optional(true);
  })) << "the program did not quit";
  EXPECT_EQ(Json::parse(read_file(project_file), nullptr, false)["meta"]["name"], "Panel 12");
}

}  // namespace
}  // namespace vx40b::factory
