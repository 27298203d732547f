// Closing the real window through its frame, as a window manager asks when the
// operator presses the close button (WM_DELETE_WINDOW over X11): the page
// decides. Unsaved changes keep the window open until the operator chooses,
// past the shell's hold time-out; a running firmware update refuses the close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "frame_close.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

using testing::Driver;
using testing::Json;
using testing::poll;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the shell logs when its close time-out (3 s) finds the page holding
// the close, and when it closes a window whose page did not answer: the
// tests wait for the first instead of sleeping past the time-out.
const std::string HELD = "window main stays open past the close time-out: its page holds the close";
const std::string NOT_ANSWERED = "the page did not answer the close request of window main";
// Ample for a loaded machine; no test depends on how long it is.
constexpr auto ENDS_WITHIN = 30s;

bool press_close_button(pid_t pid) { return testing::press_close_button(pid, XDOTOOL_BINARY); }

class CloseInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
    ASSERT_TRUE(fs::exists(XDOTOOL_BINARY)) << "xdotool is missing (make deps installs it)";
    driver_ = std::make_unique<Driver>(std::vector<std::string>{"VX40B_UPDATE_CHECK=off"});
    ASSERT_TRUE(testing::open_operator_window(*driver_));
    auto pid = driver_->app_pid(APP_BINARY);
    ASSERT_TRUE(pid) << "the application is not the driver's child";
    app_ = *pid;
  }

  // Clicks the button once it takes clicks (a dialog fades in first).
  bool click_button(const std::string& label) {
    return poll(10s, [&]() -> std::optional<bool> {
             auto found = button(label);
             return found && testing::settled(*driver_) && driver_->click(*found) ? std::optional<bool>(true)
                                                                                  : std::nullopt;
           })
        .has_value();
  }
  std::optional<std::string> button(const std::string& label) {
    return driver_->find_xpath("//button[normalize-space()='" + label + "']");
  }
  std::string text_of(const std::string& css) {
    auto text = driver_->script("return document.querySelector(arguments[0])?.textContent ?? '';", Json::array({css}));
    return text && text->is_string() ? text->get<std::string>() : "";
  }
  std::string text_becomes(const std::string& css, const std::string& expected) {
    std::string last;
    poll(20s, [&]() -> std::optional<bool> {
      last = text_of(css);
      return last == expected ? std::optional<bool>(true) : std::nullopt;
    });
    return last;
  }
  std::string app_log() const {
    return test_support::read_file(driver_->home()->root() / "state/vx40b-factory/logs/vx40b-factory.log");
  }
  // The close time-out has run `times` times and found the page holding.
  bool held_past_the_time_out(std::size_t times) {
    return poll(30s, [&]() -> std::optional<bool> {
             const std::string log = app_log();
             std::size_t found = 0;
             for (auto at = log.find(HELD); at != std::string::npos; at = log.find(HELD, at + 1)) ++found;
             return found >= times ? std::optional<bool>(true) : std::nullopt;
           })
        .has_value();
  }
  bool ends_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (testing::running(app_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return !testing::running(app_);
  }
  void make_a_change() {
    auto settings = driver_->find_xpath("//button[@role='tab' and normalize-space()='Settings']");
    ASSERT_TRUE(settings && driver_->click(*settings));
    auto toggle = poll(10s, [&] { return driver_->find_xpath("//span[contains(@class,'MuiSwitch-root')]//input"); });
    ASSERT_TRUE(toggle && driver_->click(*toggle));
    ASSERT_EQ(text_becomes("[data-testid='project-caption']", "• Untitled project"), "• Untitled project");
  }

  std::unique_ptr<Driver> driver_;
  pid_t app_ = -1;
};

TEST_F(CloseInWindow, UnsavedChangesKeepTheWindowOpenUntilTheOperatorDecides) {
  make_a_change();
  ASSERT_TRUE(press_close_button(app_));
  auto cancel = poll(10s, [&] {
    return driver_->find_xpath("//*[@role='dialog'][.//*[normalize-space()='Unsaved changes']]//button[normalize-space()='Cancel']");
  });
  ASSERT_TRUE(cancel) << "no Unsaved changes dialog";
  ASSERT_TRUE(held_past_the_time_out(1)) << app_log();
  EXPECT_TRUE(testing::running(app_)) << "the window closed while the operator was deciding";
  EXPECT_TRUE(driver_->screenshot(std::string(ARTIFACT_DIR) + "/close-unsaved-changes.png"));

  // Cancel: the window stays; the time-out has passed already.
  ASSERT_TRUE(click_button("Cancel"));
  EXPECT_TRUE(poll(10s, [&] { return button("Cancel") ? std::nullopt : std::optional<bool>(true); }))
      << "the dialog stayed";
  EXPECT_TRUE(testing::running(app_));
  EXPECT_EQ(text_of("[data-testid='project-caption']"), "• Untitled project");

  // Asked again, Discard closes it at once.
  ASSERT_TRUE(press_close_button(app_));
  auto discard = poll(10s, [&] { return button("Discard"); });
  ASSERT_TRUE(discard) << "not asked again";
  // Once the dialog has faded in; the window goes while the click is answered,
  // so the driver reports the click as failed.
  ASSERT_TRUE(testing::settled(*driver_));
  (void)driver_->click(*discard);
  EXPECT_TRUE(ends_within(ENDS_WITHIN)) << "the window did not close after Discard";
  EXPECT_EQ(app_log().find(NOT_ANSWERED), std::string::npos) << "closed by the time-out, not by the page";
}

TEST_F(CloseInWindow, ARunningFirmwareUpdateRefusesTheClose) {
  auto tester = test_support::start_simulator();
  auto flashing = driver_->execute_async(R"js(
        const [port, done] = arguments;
        const shell = window.__VX40B_SHELL__;
        shell.listen('fw-update', (e) => { if (e.payload.phase === 'flashing') done({ ok: true }); })
          .then(() => shell.invoke('connect', { port }))
          .then(() => { shell.invoke('update_firmware').catch(() => {}); }, (error) => done({ ok: false, error }));
      )js",
                                         {tester->port_path()});
  ASSERT_TRUE(flashing && (*flashing)["value"].value("ok", false)) << (flashing ? flashing->dump() : "no answer");

  ASSERT_TRUE(press_close_button(app_));
  EXPECT_EQ(text_becomes("[data-testid='notification']", "A firmware update is running: wait until it has finished"),
            "A firmware update is running: wait until it has finished");
  ASSERT_TRUE(held_past_the_time_out(1)) << app_log();
  EXPECT_TRUE(testing::running(app_)) << "the close cut the firmware update off";
}

TEST_F(CloseInWindow, NothingUnsavedClosesAtOnce) {
  ASSERT_TRUE(press_close_button(app_));
  EXPECT_TRUE(ends_within(ENDS_WITHIN));
  EXPECT_EQ(app_log().find(NOT_ANSWERED), std::string::npos) << "closed by the time-out, not by the page";
}

// The light or dark choice is the web view's, kept across a restart of the program.
TEST_F(CloseInWindow, TheThemeSurvivesARestartOfTheProgram) {
  const auto background = [&] {
    auto colour = driver_->script("return getComputedStyle(document.body).backgroundColor;");
    return colour && colour->is_string() ? colour->get<std::string>() : std::string();
  };
  const auto mode = [&] {
    auto stored = driver_->script("return localStorage.getItem('theme-mode');");
    return stored && stored->is_string() ? stored->get<std::string>() : std::string();
  };
  const std::string before = mode();
  const std::string after = before == "dark" ? "light" : "dark";
  auto toggle = driver_->find("[data-testid='theme-switch']");
  ASSERT_TRUE(toggle && driver_->click(*toggle));
  ASSERT_TRUE(poll(10s, [&]() -> std::optional<bool> { return mode() == after ? std::optional(true) : std::nullopt; }));
  const std::string shown = background();

  ASSERT_TRUE(press_close_button(app_));
  ASSERT_TRUE(ends_within(ENDS_WITHIN));
  // The same storage, as a restart on the operator's machine has.
  auto home = driver_->home();
  driver_.reset();
  driver_ = std::make_unique<Driver>(std::vector<std::string>{"VX40B_UPDATE_CHECK=off"}, home);
  ASSERT_TRUE(driver_->ready());
  ASSERT_TRUE(driver_->start(APP_BINARY));
  ASSERT_TRUE(poll(30s, [&] { return driver_->find("[data-tour=\"status-bar\"]"); }));
  EXPECT_EQ(mode(), after);
  EXPECT_EQ(background(), shown);
  EXPECT_EQ(background(), after == "dark" ? "rgb(20, 24, 28)" : "rgb(244, 245, 247)");

  // The storage is left as it was found.
  ASSERT_TRUE(testing::skip_welcome(*driver_));
  auto again = driver_->find("[data-testid='theme-switch']");
  ASSERT_TRUE(again && driver_->click(*again));
  EXPECT_TRUE(poll(10s, [&]() -> std::optional<bool> { return mode() == before ? std::optional(true) : std::nullopt; }));
}

}  // namespace
}  // namespace vx40b::factory
