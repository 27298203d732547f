// One program per user session: a second start raises the running window
// and ends, found on the session bus. The programs here run on a bus of the
// test's own, or on none, so they meet nothing but each other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::factory {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto START_LIMIT = 60s;
const std::string NO_UPDATE_CHECK = "VX40B_UPDATE_CHECK=off";

// A session bus for one test.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : socket_(dir_.path() / "bus") {
    pid_ = testing::spawn({DBUS_DAEMON_BINARY, "--session", "--nofork", "--nopidfile",
                           "--address=unix:path=" + socket_.string()},
                          testing::environment({}, {}), nullptr);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ready() const {
    return pid_ > 0 && test_support::wait_until([&] { return fs::exists(socket_); }, START_LIMIT);
  }
  std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_.string(); }

 private:
  test_support::TempDir dir_{"vx40b-session-bus"};
  fs::path socket_;
  pid_t pid_ = -1;
};

// One start of the program with folders of its own; ended with SIGTERM.
class Program {
 public:
  Program(const std::string& bus, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{APP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = testing::spawn(argv, testing::environment({}, home_.variables({bus, NO_UPDATE_CHECK})), nullptr);
  }
  ~Program() { end(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return test_support::read_file(home_.root() / "state/vx40b-factory/logs/vx40b-factory.log"); }
  bool logs(const std::string& text) const {
    return test_support::wait_until([&] { return log().find(text) != std::string::npos; }, START_LIMIT);
  }
  // The window is up once the program runs a web process.
  bool shows_its_window() const {
    return test_support::wait_until([&] { return testing::web_processes_of(pid_) > 0; }, START_LIMIT);
  }
  // The exit code of the program ended by SIGTERM.
  int end() {
    if (pid_ <= 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  testing::XdgHome home_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

TEST(SingleInstance, ASecondStartRaisesTheRunningWindowAndEnds) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready()) << "no session bus";
  Program first(bus.variable());
  ASSERT_TRUE(first.shows_its_window()) << first.log();

  testing::XdgHome home;
  const auto second =
      testing::run({APP_BINARY}, testing::environment({}, home.variables({bus.variable(), NO_UPDATE_CHECK})), START_LIMIT);
  ASSERT_FALSE(second.timed_out) << "the second start opened a window of its own";
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("VX40B Factory is running already: its window was raised"), std::string::npos)
      << second.out;

  EXPECT_TRUE(first.logs("the program was started again: raising its window")) << first.log();
  EXPECT_TRUE(testing::running(first.pid()));
  EXPECT_EQ(first.end(), 128 + SIGTERM);
}

// Without a session bus nothing can be found: each start runs, and says so.
TEST(SingleInstance, WithoutASessionBusEveryStartOpensItsWindow) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  test_support::TempDir nowhere("vx40b-no-bus");
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (nowhere.path() / "no-bus").string();
  Program first(no_bus), second(no_bus);
  for (const Program* program : {&first, &second}) {
    EXPECT_TRUE(program->shows_its_window()) << program->log();
    EXPECT_TRUE(program->logs("no D-Bus session bus: a second start of the program opens a window of its own"))
        << program->log();
  }
  EXPECT_EQ(first.end(), 128 + SIGTERM);
  EXPECT_EQ(second.end(), 128 + SIGTERM);
}

#if VX40B_AUTOMATION
// A driver starts the program itself, whatever else runs: a program started
// for automation is not turned away, and turns no other start away.
TEST(SingleInstance, AProgramStartedForAutomationRunsBesideTheOthers) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready()) << "no session bus";
  Program automated(bus.variable(), {"--automation"});
  ASSERT_TRUE(automated.logs("waiting for the automation session to open the window")) << automated.log();
  Program operators(bus.variable());
  EXPECT_TRUE(operators.shows_its_window()) << operators.log();
  Program automated_too(bus.variable(), {"--automation"});
  EXPECT_TRUE(automated_too.logs("waiting for the automation session to open the window")) << automated_too.log();
  for (const Program* program : {&automated, &operators, &automated_too}) {
    EXPECT_TRUE(testing::running(program->pid())) << program->log();
  }
}
#endif

}  // namespace
}  // namespace vx40b::factory
