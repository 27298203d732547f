// Start-up failures end the process with exit code 101 and the reason on
// standard error; the window that owns the tester connection closes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app_context.hpp"
#include "app_state.hpp"
#include "appshell/headless.hpp"
#include "appshell/recording_launcher.hpp"
#include "child_process.hpp"
#include "startup.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

TEST(Startup, NoDisplayExitsWith101AndSaysWhy) {
  auto env = testing::environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"XDG_STATE_HOME=" + std::string(TEST_STATE_DIR)});
  auto result = testing::run({APP_BINARY}, env, std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("error while running VX40B Factory: cannot open display"), std::string::npos)
      << result.err;
}

// The application's own registrations on the headless backend: a second
// window (the driver's of old, say) going away must not take the tester
// connection with it.
TEST(Shutdown, OnlyTheWindowThatOwnsTheConnectionClosesIt) {
  test_support::TempDir state_home("factory-startup");
  ::setenv("XDG_STATE_HOME", state_home.path().c_str(), 1);  // the log plugin's file
  auto simulator = test_support::start_simulator();
  auto opened = DeviceSession::open(simulator->port_path(), [](SessionEvent) {});
  ASSERT_TRUE(opened);
  auto session = opened->session;

  auto config = app_config();
  config.ephemeral_storage = true;
  auto context = appshell::headless::make_context(config, factory_assets());
  ASSERT_TRUE(context) << context.error();
  auto shell = appshell::headless::Shell::build(make_builder(std::make_shared<appshell::testing::RecordingLauncher>()),
                                                std::move(*context));
  ASSERT_TRUE(shell) << shell.error();
  auto state = (*shell)->handle().state<AppState>();
  (void)state->set(session, ConnectionInfo{simulator->port_path(), opened->firmware, std::nullopt});

  (*shell)->close_view((*shell)->open_view("other"));
  EXPECT_FALSE(session->stopped()) << "another window's end closed the connection";
  EXPECT_TRUE(state->device());

  auto main = (*shell)->view(MAIN_WINDOW);
  ASSERT_TRUE(main);
  (*shell)->close_view(*main);
  EXPECT_TRUE(session->stopped());
  EXPECT_FALSE(state->device());
  EXPECT_FALSE(state->connection());
}

}  // namespace
}  // namespace vx40b::factory
