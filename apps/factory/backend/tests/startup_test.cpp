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
#include "factory_config.hpp"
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

// The command line is answered before anything starts, so it needs no
// display: a program that tried to open its window would fail with 101.
TEST(CommandLine, HelpAndVersionPrintAndEndUnknownArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_starts, err_starts;
  };
  const std::string usage = "Usage: vx40b-factory [OPTION]\n";
  const std::string version = "vx40b-factory " + std::string(build::VERSION) + "\n";
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--version", "--help"}, 0, version, ""},
      {{"--bogus"}, USAGE_EXIT, "", "vx40b-factory: unrecognised option '--bogus'\n" + usage},
      {{"--help=me"}, USAGE_EXIT, "", "vx40b-factory: unrecognised option '--help=me'\n" + usage},
      {{"keypad.json"}, USAGE_EXIT, "", "vx40b-factory: unexpected argument 'keypad.json'\n" + usage},
      {{"--help", "--bogus"}, USAGE_EXIT, "", "vx40b-factory: unrecognised option '--bogus'\n" + usage},
  };
  test_support::TempDir state_home("factory-cli");
  for (const auto& c : cases) {
    std::vector<std::string> argv{APP_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    auto env = testing::environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"XDG_STATE_HOME=" + state_home.path().string()});
    const auto result = testing::run(argv, env, std::chrono::seconds(60));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out_starts)) << result.out;
    EXPECT_TRUE(result.err.starts_with(c.err_starts)) << result.err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(result.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(result.err, "");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(state_home.path())) << "nothing was started, not even the log";
}

TEST(CommandLine, AutomationIsAnOptionOnlyOfBuildsADriverCanRun) {
  const std::vector<std::string> args{"--automation"};
  // Only a build with automation knows the option at all.
  EXPECT_EQ(parse_command_line(args, true).action, VX40B_AUTOMATION ? CommandLine::Action::run : CommandLine::Action::refuse);
  const auto refused = parse_command_line(args, false);
  EXPECT_EQ(refused.action, CommandLine::Action::refuse);
  EXPECT_EQ(refused.problem, "unrecognised option '--automation'");
  EXPECT_EQ(usage_text(true).find("--automation") != std::string::npos, VX40B_AUTOMATION == 1);
  EXPECT_EQ(usage_text(false).find("--automation"), std::string::npos);
  EXPECT_EQ(parse_command_line({}, false).action, CommandLine::Action::run);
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
