// A test series in the real window, driven through WebKitWebDriver against
// the tester simulator: the project is opened through the real file dialog,
// three keypads are tested (the second one with its LED missing), the live
// results file on disk is checked byte for byte, and the export goes through
// the real save dialog. GTK's file dialogs are answered with xdotool.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <utility>

#include "file_dialog.hpp"
#include "project_fixture.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Driver;
using testing::FileDialog;
using testing::Json;
using testing::button;
using testing::click_xpath;
using testing::poll;
using testing::read_file;
using testing::text_of;
using testing::wait_text;

bool type_into(Driver& driver, const std::string& element, const std::string& text) {
  const Json body = {{"text", text}};
  auto answer = driver.call("POST", "/element/" + element + "/value", &body);
  return answer && (*answer)["value"].is_null();
}

// A keypad type with three keys on a common line and one LED, as a project
// file the operator would have saved, and as the simulator's keypad.
Json panel_project() {
  const auto key = [](const std::string& id, double x, int pin_a) {
    return testing::key_marker(id, x, 0.6, {{"kind", "mech"}, {"pin_a", pin_a}, {"pin_b", 12}});
  };
  // A lot that a spreadsheet would take for a formula.
  return testing::project_file(
      {"Panel 7", "ACME", "op1", "-L42"},
      {key("K1", 0.25, 0), key("K2", 0.5, 1), key("K3", 0.75, 2), testing::led_marker("pwr", "PWR", 0.5, 0.2, 3, 7)},
      {{{"pin_a", 3}, {"pin_b", 7}, {"state_a", "LED_A"}, {"state_b", "LED_C"}, {"vdrop_ab", 20}, {"vdrop_ba", -20}}});
}

sim::Keypad panel_keypad(bool with_led) {
  sim::Keypad keypad;
  if (with_led) keypad.leds = {{3, 7}};
  keypad.mech_keys = {{"K1", 0, 12}, {"K2", 1, 12}, {"K3", 2, 12}};
  return keypad;
}


// The cells of results-table row `index`, as shown.
std::vector<std::string> table_row(Driver& driver, int index) {
  auto cells = driver.script(
      "return [...document.querySelectorAll('[data-testid=\"results-table\"] tr[data-result-index=\"' + arguments[0] + "
      "'\"] td')].map((td) => td.textContent.trim());",
      Json::array({index}));
  std::vector<std::string> out;
  if (cells && cells->is_array())
    for (const auto& cell : *cells) out.push_back(cell.get<std::string>());
  return out;
}

TEST(SeriesWindow, TestsKeypadsAndWritesTheResultsFiles) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(fs::exists(DRIVER_BINARY)) << "WebKitWebDriver (webkit2gtk-driver) is missing";
  ASSERT_TRUE(fs::exists(XDOTOOL_BINARY)) << "xdotool is missing";
  ASSERT_EQ(sodium_init() >= 0, true);

  char dir_template[] = "/tmp/vx40b-series-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_at_end{dir};
  const fs::path project_file = dir / "panel-7.json";
  const fs::path live_file = dir / "live.csv";
  const fs::path export_file = dir / "export.csv";
  std::ofstream(project_file) << panel_project().dump(2) << "\n";

  // A person at the tester who inserts each keypad, presses every key and
  // takes the keypad out after the buzzer, slowly enough to type a serial.
  sim::Options options;
  options.keypad = panel_keypad(true);
  options.auto_operator = true;
  options.auto_delay = 1500ms;
  options.auto_key_interval = 200ms;
  auto tester = sim::TesterSimulator::start(options);
  ASSERT_TRUE(tester) << tester.error();

  // Local times in the file are UTC here, so the test can check them. The
  // driver and the application take this process's environment when started.
  const char* own_tz = std::getenv("TZ");
  const std::optional<std::string> saved_tz = own_tz ? std::optional<std::string>(own_tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  Driver driver({"VX40B_UPDATE_CHECK=off"});
  if (saved_tz) ::setenv("TZ", saved_tz->c_str(), 1); else ::unsetenv("TZ");
  ASSERT_TRUE(testing::open_operator_window(driver));
  const std::time_t started = std::time(nullptr);

  // The project, through File ▸ Open project… and the real dialog.
  ASSERT_TRUE(testing::choose(driver, "File", "Open project…"));
  ASSERT_TRUE(testing::answer_file_dialog("Open project", project_file, FileDialog::Open,
                                          std::string(ARTIFACT_DIR) + "/series-window-open-dialog.png"));
  EXPECT_EQ(wait_text(driver, "[data-testid=\"notification\"]", "Opened " + project_file.string()),
            "Opened " + project_file.string());
  ASSERT_EQ(wait_text(driver, "[data-testid=\"project-caption\"]", "Panel 7 — " + project_file.string()),
            "Panel 7 — " + project_file.string());

  // The simulator's port is not a USB device the port list would show, so the
  // connection is opened through the bridge; the page follows it as it
  // follows any connection the back end reports.
  ASSERT_EQ(testing::connect_through_page(driver, (*tester)->port_path()), (*tester)->port_path());
  ASSERT_TRUE(poll(20s, [&]() -> std::optional<bool> {
    auto chips = text_of(driver, "[data-testid=\"connection-chips\"]");
    if (chips && chips->find("VX40B V1.2.0") != std::string::npos) return true;
    return std::nullopt;
  })) << "the page never showed the tester";

  ASSERT_TRUE(click_xpath(driver, "//button[@role='tab' and normalize-space(.)='Test']"));
  ASSERT_TRUE(click_xpath(driver, button("Start with live CSV…")));
  ASSERT_TRUE(testing::answer_file_dialog("Live CSV log for this series", live_file, FileDialog::Save,
                                          std::string(ARTIFACT_DIR) + "/series-window-live-dialog.png"));
  ASSERT_EQ(wait_text(driver, "[data-testid=\"phase-text\"]", "Insert the next keypad"), "Insert the next keypad");

  // The first keypad gets a serial that needs quoting.
  auto serial = driver.find("[data-testid=\"series-panel\"] input");
  ASSERT_TRUE(serial);
  ASSERT_TRUE(type_into(driver, *serial, "SN;\"1\""));

  // The second keypad has no LED; the third is good again.
  ASSERT_TRUE(poll(60s, [&]() -> std::optional<bool> {
    return (*tester)->buz_ok_count() >= 1 ? std::optional<bool>(true) : std::nullopt;
  })) << "the first keypad never passed";
  (*tester)->set_keypad(panel_keypad(false));
  ASSERT_TRUE(poll(60s, [&]() -> std::optional<bool> {
    return (*tester)->buz_er_count() >= 1 ? std::optional<bool>(true) : std::nullopt;
  })) << "the second keypad never failed";
  (*tester)->set_keypad(panel_keypad(true));
  ASSERT_TRUE(poll(60s, [&]() -> std::optional<bool> {
    return (*tester)->buz_ok_count() >= 2 ? std::optional<bool>(true) : std::nullopt;
  })) << "the third keypad never passed";
  EXPECT_EQ(wait_text(driver, "[data-testid=\"stat-tested\"] [data-testid=\"stat-value\"]", "3"), "3");
  ASSERT_TRUE(click_xpath(driver, button("End series")));
  EXPECT_EQ(wait_text(driver, "[data-testid=\"phase-text\"]", "No series running"), "No series running");

  const std::time_t ended = std::time(nullptr);
  EXPECT_EQ((*tester)->buz_ok_count(), 2u);
  EXPECT_EQ((*tester)->buz_er_count(), 1u);

  // The live file: its header block, then one row per keypad with the time
  // and duration the table shows.
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 3; ++i) rows.push_back(table_row(driver, i));
  ASSERT_EQ(rows[0].size(), 6u);
  EXPECT_EQ(rows[0][2], "SN;\"1\"");
  EXPECT_EQ(rows[1][3], "FAIL");
  EXPECT_EQ(rows[1][4], "LED PWR: missing 4-8 LED_A/LED_C");

  std::string live;
  poll(10s, [&]() -> std::optional<bool> {
    live = read_file(live_file);
    return std::count(live.begin(), live.end(), '\n') == 11 ? std::optional<bool>(true) : std::nullopt;
  });
  const std::regex shape(
      "Project;Panel 7\r\nClient;ACME\r\nOperator;op1\r\nLot;'-L42\r\nStarted;(\\d{4}-\\d\\d-\\d\\d) "
      "(\\d\\d:\\d\\d:\\d\\d)\r\n\r\nIndex;Date;Time;Serial;Status;Failures;Duration ms\r\n"
      "1;(\\d{4}-\\d\\d-\\d\\d);(\\d\\d:\\d\\d:\\d\\d);.*\r\n2;(\\d{4}-\\d\\d-\\d\\d);(\\d\\d:\\d\\d:\\d\\d);.*\r\n"
      "3;(\\d{4}-\\d\\d-\\d\\d);(\\d\\d:\\d\\d:\\d\\d);.*\r\n");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(live, parts, shape)) << live;
  std::tm start_tm{};
  std::istringstream(parts[1].str() + " " + parts[2].str()) >> std::get_time(&start_tm, "%Y-%m-%d %H:%M:%S");
  const std::time_t series_start = timegm(&start_tm);
  EXPECT_GE(series_start, started - 1);
  EXPECT_LE(series_start, ended + 1);

  auto duration = [](const std::string& shown) { return shown.substr(0, shown.find(' ')); };
  const std::string expected =
      "Project;Panel 7\r\nClient;ACME\r\nOperator;op1\r\nLot;'-L42\r\n"
      "Started;" + parts[1].str() + " " + parts[2].str() + "\r\n\r\n"
      "Index;Date;Time;Serial;Status;Failures;Duration ms\r\n"
      "1;" + parts[3].str() + ";" + rows[0][1] + ";\"SN;\"\"1\"\"\";PASS;;" + duration(rows[0][5]) + "\r\n"
      "2;" + parts[5].str() + ";" + rows[1][1] + ";;FAIL;LED PWR: missing 4-8 LED_A/LED_C;" + duration(rows[1][5]) + "\r\n"
      "3;" + parts[7].str() + ";" + rows[2][1] + ";;PASS;;" + duration(rows[2][5]) + "\r\n";
  EXPECT_EQ(live, expected);

  // The export, through the results panel's button and the real save dialog:
  // the same text, written at once.
  const auto exported = click_xpath(driver, button("Export CSV"), 60s);
  if (!exported) driver.screenshot(std::string(ARTIFACT_DIR) + "/series-window-no-export.png");
  ASSERT_TRUE(exported);
  ASSERT_TRUE(testing::answer_file_dialog("Export session results", export_file, FileDialog::Save,
                                          std::string(ARTIFACT_DIR) + "/series-window-export-dialog.png"));
  EXPECT_EQ(wait_text(driver, "[data-testid=\"notification\"]", "Results exported to " + export_file.string()),
            "Results exported to " + export_file.string());
  EXPECT_EQ(read_file(export_file), expected);

  EXPECT_TRUE(driver.screenshot(std::string(ARTIFACT_DIR) + "/factory-window-series.png"));

  // Last, as it changes the window's size: at the smallest window the station
  // runs and at the usual one, the phase, the series buttons and the whole
  // verdict lie inside the visible part of their column; at 1400×900 the
  // connector view too. The keypad's picture fits each size.
  for (const auto& size : {std::pair{1100, 700}, std::pair{1400, 900}}) {
    // Plain names: clang 14 lets no lambda capture a structured binding.
    const int width = size.first;
    const int height = size.second;
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_TRUE(driver.resize(width, height));
    auto outside = poll(20s, [&]() -> std::optional<Json> {
      auto found = driver.script(
          "const [w, h, connector] = arguments;"
          "if (innerWidth !== w || innerHeight !== h) return null;"
          // The keypad's picture follows the window a moment later: it fills
          // the canvas's width or height and stays inside it.
          "const canvas = document.querySelector('[data-testid=\"test-tab\"] [data-testid=\"membrane-canvas\"]');"
          "const box = canvas.getBoundingClientRect(), picture = canvas.querySelector('img').getBoundingClientRect();"
          "const inside = picture.left >= box.left - 1 && picture.right <= box.right + 1 && "
          "picture.top >= box.top - 1 && picture.bottom <= box.bottom + 1;"
          "const fills = Math.abs(picture.width - box.width) <= 1 || Math.abs(picture.height - box.height) <= 1;"
          "if (!inside || !fills) return null;"
          "const column = document.querySelector('[data-testid=\"test-column\"]').getBoundingClientRect();"
          "const wanted = ['[data-testid=\"phase-strip\"]', '[data-testid=\"series-panel\"] button', "
          "'[data-testid=\"verdict-box\"]'];"
          "if (connector) wanted.push('[data-testid=\"connector-panel\"]');"
          "const out = [];"
          "for (const selector of wanted) for (const e of document.querySelectorAll(selector)) {"
          "  const r = e.getBoundingClientRect();"
          "  if (r.top < column.top - 1 || r.bottom > Math.min(column.bottom, innerHeight) + 1) out.push(selector);"
          "}"
          "return document.querySelector('[data-testid=\"verdict-box\"]') ? out : null;",
          Json::array({width, height, height >= 900}));
      return found && !found->is_null() ? found : std::nullopt;
    });
    ASSERT_TRUE(outside.has_value()) << "the window never took its size, or the keypad's picture never fitted it";
    EXPECT_EQ(*outside, Json::array());
    EXPECT_TRUE(driver.screenshot(std::string(ARTIFACT_DIR) + "/series-window-" + std::to_string(width) + "x" +
                                  std::to_string(height) + ".png"));
  }
}

}  // namespace
}  // namespace vx40b::factory
