// The operator interface in the real window, driven through WebKitWebDriver
// like an operator would use it: the status bar reads out a simulated tester
// that the back end connects to and loses; a project file is opened and saved
// through the real GTK file dialogs (answered with xdotool on the test's X
// server), and the title bar follows the project's name and changed mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_dialog.hpp"
#include "vx40b/sim/tester_simulator.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

using testing::Driver;
using testing::FileDialog;
using testing::Json;
using testing::poll;
using testing::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A project file exactly as the page writes one.
constexpr const char* PROJECT_FILE = R"({
  "schemaVersion": 1,
  "meta": {
    "name": "Keypad Größe 7",
    "client": "QUORVANE",
    "operator": "",
    "lot": "L-1",
    "notes": "",
    "createdAt": "2026-01-02T03:04:05.000Z",
    "updatedAt": "2026-01-02T03:04:05.000Z"
  },
  "config": {
    "sensitivity": 64,
    "buzzer": 100,
    "capacitive": false,
    "dutTimeoutS": 30,
    "detectAutoSkipMs": 2000
  },
  "image": null,
  "markers": [
    {
      "id": "k1",
      "kind": "button",
      "name": "K1",
      "x": 0.25,
      "y": 0.5,
      "contact": {
        "kind": "mech",
        "pin_a": 2,
        "pin_b": 6
      }
    }
  ],
  "reference": {
    "static": [
      {
        "pin_a": 0,
        "pin_b": 1,
        "state_a": "LED_A",
        "state_b": "LED_C",
        "vdrop_ab": 95,
        "vdrop_ba": 0
      }
    ]
  }
}
)";

// A command line's standard output; empty when it failed.
std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

class PageInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
    ASSERT_TRUE(fs::exists(DRIVER_BINARY)) << "WebKitWebDriver (webkit2gtk-driver) is missing";
    ASSERT_FALSE(output_of("command -v xdotool").empty()) << "xdotool is missing (make deps installs it)";
    folder_ = fs::temp_directory_path() / ("vx40b-page-webdriver-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    driver_ = std::make_unique<Driver>();
    ASSERT_TRUE(testing::open_operator_window(*driver_));
    ASSERT_TRUE(poll(30s, [&] { return button("File"); })) << "no File menu";
  }
  void TearDown() override {
    driver_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  std::optional<std::string> button(const std::string& label) {
    return driver_->find_xpath("//button[normalize-space()='" + label + "']");
  }
  std::optional<std::string> caption() {
    auto text = driver_->script("return document.querySelector(\"[data-testid='project-caption']\")?.textContent ?? null;");
    return text && text->is_string() ? std::optional<std::string>(text->get<std::string>()) : std::nullopt;
  }
  // Waits until the caption reads `expected`; the last caption otherwise.
  std::string caption_becomes(const std::string& expected) {
    std::string last;
    poll(30s, [&]() -> std::optional<bool> {
      last = caption().value_or("");
      return last == expected ? std::optional<bool>(true) : std::nullopt;
    });
    return last;
  }
  // Waits until a window of the program bears exactly `title` in its title
  // bar (the name a window manager shows); the result says whether one did.
  bool window_titled(const std::string& title) {
    const std::string wanted = "_NET_WM_NAME(UTF8_STRING) = \"" + title + "\"\n";
    return poll(30s, [&]() -> std::optional<bool> {
             const std::string names = output_of(
                 "for id in $(xdotool search --class vx40b-factory); do LC_ALL=C.UTF-8 xprop -id $id _NET_WM_NAME; done");
             return names.find(wanted) == std::string::npos ? std::nullopt : std::optional<bool>(true);
           })
        .has_value();
  }

  // Waits until the text of `css` satisfies `wanted`; returns the last text.
  template <class Wanted>
  std::string wait_text(const std::string& css, Wanted wanted) {
    std::string last;
    poll(30s, [&]() -> std::optional<bool> {
      last = testing::shown_text(*driver_, css).value_or("");
      return wanted(last) ? std::optional<bool>(true) : std::nullopt;
    });
    return last;
  }
  std::string text_becomes(const std::string& css, const std::string& expected) {
    return wait_text(css, [&](const std::string& text) { return text == expected; });
  }
  fs::path folder_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(PageInWindow, ReadsOutAConnectedTesterAndItsLoss) {
  auto tester = sim::TesterSimulator::start();
  ASSERT_TRUE(tester) << tester.error();
  const std::string chips = "[data-testid='connection-chips']";
  EXPECT_EQ(text_becomes(chips, "Disconnected"), "Disconnected");

  ASSERT_EQ(testing::connect_through_page(*driver_, (*tester)->port_path()), (*tester)->port_path());
  const std::string readout = "VX40B V1.2.0\n" + (*tester)->port_path();
  // Chips side by side may read out with a tab or a line break between them.
  const std::string shown = wait_text(chips, [&](std::string text) {
    std::replace(text.begin(), text.end(), '\t', '\n');
    return text == readout;
  });
  EXPECT_TRUE(shown.find("VX40B V1.2.0") != std::string::npos && shown.find((*tester)->port_path()) != std::string::npos)
      << shown;
  EXPECT_TRUE(driver_->screenshot(std::string(ARTIFACT_DIR) + "/factory-window-connected.png"));

  (*tester)->hang_up();
  EXPECT_EQ(text_becomes(chips, "Disconnected"), "Disconnected");
  const std::string notice = wait_text("[data-testid='notification'] .MuiAlert-message",
                                       [](const std::string& text) { return text.starts_with("Disconnected: "); });
  EXPECT_TRUE(notice.starts_with("Disconnected: ")) << notice;
}

TEST_F(PageInWindow, OpensAndSavesAProjectThroughTheFileDialogs) {
  const fs::path opened = folder_ / "keypad 7.json";
  const fs::path copy = folder_ / "copy.json";
  std::ofstream(opened, std::ios::binary) << PROJECT_FILE;

  EXPECT_TRUE(window_titled("Untitled — VX40B Factory"));

  ASSERT_TRUE(testing::choose(*driver_, "File", "Open project…"));
  ASSERT_TRUE(testing::answer_file_dialog("Open project", opened, FileDialog::Open,
                                          std::string(ARTIFACT_DIR) + "/page-window-open-dialog.png"));
  ASSERT_EQ(caption_becomes("Keypad Größe 7 — " + opened.string()), "Keypad Größe 7 — " + opened.string());
  EXPECT_TRUE(window_titled("Keypad Größe 7 — VX40B Factory"));

  // An edit: the keys become capacitive.
  auto settings = driver_->find_xpath("//button[@role='tab' and normalize-space()='Settings']");
  ASSERT_TRUE(settings && driver_->click(*settings));
  auto toggle = poll(10s, [&] { return driver_->find_xpath("//span[contains(@class,'MuiSwitch-root')]//input"); });
  ASSERT_TRUE(toggle && driver_->click(*toggle));
  EXPECT_EQ(caption_becomes("• Keypad Größe 7 — " + opened.string()), "• Keypad Größe 7 — " + opened.string());
  EXPECT_TRUE(window_titled("• Keypad Größe 7 — VX40B Factory"));

  ASSERT_TRUE(testing::choose(*driver_, "File", "Save project as…"));
  ASSERT_TRUE(testing::answer_file_dialog("Save project", copy, FileDialog::Save,
                                          std::string(ARTIFACT_DIR) + "/page-window-save-dialog.png"));
  ASSERT_EQ(caption_becomes("Keypad Größe 7 — " + copy.string()), "Keypad Größe 7 — " + copy.string());
  EXPECT_TRUE(window_titled("Keypad Größe 7 — VX40B Factory"));

  // The copy is the opened file with the edit and a new change time, nothing else.
  const std::string saved = read_file(copy);
  const std::string stamp_key = "\"updatedAt\": \"";
  const auto stamp = saved.find(stamp_key);
  ASSERT_NE(stamp, std::string::npos) << saved;
  const std::string updated_at = saved.substr(stamp + stamp_key.size(), 24);
  EXPECT_GT(updated_at, "2026-01-02T03:04:05.000Z");
  std::string expected = PROJECT_FILE;
  expected.replace(expected.find("\"capacitive\": false"), 19, "\"capacitive\": true");
  expected.replace(expected.find(stamp_key) + stamp_key.size(), 24, updated_at);
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(read_file(opened), PROJECT_FILE) << "save as leaves the opened file alone";

  // Saving again goes to the copy without asking.
  auto toggle_again = driver_->find_xpath("//span[contains(@class,'MuiSwitch-root')]//input");
  ASSERT_TRUE(toggle_again && driver_->click(*toggle_again));
  EXPECT_EQ(caption_becomes("• Keypad Größe 7 — " + copy.string()), "• Keypad Größe 7 — " + copy.string());
  ASSERT_TRUE(testing::choose(*driver_, "File", "Save project"));
  EXPECT_EQ(caption_becomes("Keypad Größe 7 — " + copy.string()), "Keypad Größe 7 — " + copy.string());
  EXPECT_NE(read_file(copy).find("\"capacitive\": false"), std::string::npos);
  EXPECT_TRUE(driver_->screenshot(std::string(ARTIFACT_DIR) + "/factory-window.png"));
}

}  // namespace
}  // namespace vx40b::factory
