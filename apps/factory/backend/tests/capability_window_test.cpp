// The real registrations and the real permission set, on a test page in a
// real window: what the page may and may not do, and what closing does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app_context.hpp"
#include "app_state.hpp"
#include "appshell/app.hpp"
#include "commands.hpp"
#include "child_process.hpp"
#include "startup.hpp"
#include "appshell/recording_launcher.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

// Declared outside the namespaces below, where the same declaration would name a different
// function. Its pages take the place of factory_assets() in the window tests.
appshell::AssetTable capability_assets();

namespace vx40b::factory {
namespace {

using appshell::Json;

using appshell::testing::RecordingLauncher;

// The application's dispatcher, plus one command through which the test page
// hands over its findings.
void add_report_command(appshell::Builder& builder, std::vector<Json>& reports) {
  // The handler keeps a reference to the caller's vector, which must outlive the application.
  // Commands other than "report" go on to dispatch unchanged, so the page gets the application's
  // own answers.
  builder.invoke_handler([&reports](appshell::Invoke& call) {
    if (call.command == "report") {
      reports.push_back(call.args);
      call.resolver.resolve(nullptr);
      return appshell::Dispatch::handled;
    }
    return dispatch(call);
  });
}

// The page makes its calls, sends their outcomes in one report and the window closes. The checks
// afterwards compare each outcome, what reached the launcher and how the connection record fared
// at each window event.
TEST(MainCapability, EdgeCasesInTheRealWindow) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  auto launcher = std::make_shared<RecordingLauncher>();
  auto builder = make_builder(launcher);
  std::vector<Json> reports;
  std::vector<appshell::WindowEvent::Kind> events;
  // Runs parallel to events: entry i tells whether AppState still had a connection when event i
  // arrived.
  std::vector<bool> connected_at_event;
  add_report_command(builder, reports);
  builder.on_window_event([&](const appshell::Window& window, const appshell::WindowEvent& event) {
    events.push_back(event.kind);
    connected_at_event.push_back(window.app().state<AppState>()->connection().has_value());
  });

  auto config = app_config();
  config.ephemeral_storage = true;
  // Nothing listens there: the check is allowed and fails at once.
  config.updater.endpoints = {"https://127.0.0.1:1/latest.json"};
  // make_context is called directly, and not build_app_context, so that the changed settings and
  // the test pages are used; the configuration must be complete by this point.
  auto context = appshell::make_context(config, capability_assets());
  ASSERT_TRUE(context) << context.error();
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error();
  auto state = app->handle().state<AppState>();
  // A connection record (no session): listeners other than destroyed must
  // leave it alone.
  (void)state->set(nullptr, ConnectionInfo{"/dev/ttyACM0", {1, 1, 9}, std::nullopt});

  // Blocks until the window is gone, so the reports and events are complete when the checks below
  // read them.
  EXPECT_EQ(app->run(), 0) << "closing the window ends the loop";

  ASSERT_EQ(reports.size(), 1u);
  std::map<std::string, Json> results;
  for (const auto& entry : reports[0]["results"]) {
    // Each entry is a pair of name and outcome. A name the page did not report reads as null later
    // and so fails its comparison.
    results[entry[0]] = entry[1];
  }
  const Json allowed = Json::parse(R"({"ok":true,"value":null})");
  EXPECT_EQ(results["set_title"],
            Json::parse(R"({"ok":false,"error":"command plugin:window|set_title not allowed by main-capability"})"));
  EXPECT_EQ(results["file_url"],
            (Json{{"ok", false},
                  {"error", "refused to open file:///etc/passwd: file URLs are not opened (only mailto:, tel:, "
                            "http: and https:)"}}));
  EXPECT_EQ(results["https_url"], allowed);
  EXPECT_EQ(results["mailto_url"], allowed);
  EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://example.com/help", "mailto:qa@example.com"}))
      << "the file URL never reaches the launcher";
  // The error comes from the fetch itself, which proves that the capability let the command
  // through. Just the start of the text is compared, as the rest is the network failure's own
  // wording.
  EXPECT_EQ(results["update_check"]["ok"], false);
  EXPECT_TRUE(results["update_check"]["error"].get<std::string>().starts_with(
      "cannot fetch the release manifest from https://127.0.0.1:1/latest.json: "))
      << results["update_check"];
  EXPECT_EQ(results["log"], allowed);
  // The current version 1.1.9 comes from the stored record, although there is no session. The
  // bundled version is inserted from the constant, so raising it does not break this expectation.
  EXPECT_EQ(results["firmware_info"],
            Json::parse(R"({"ok":true,"value":{"bundled":)" + to_json(BUNDLED_FIRMWARE).dump() +
                        R"(,"current":{"major":1,"minor":1,"patch":9},"update_available":true,"can_self_update":false}})"));
  // Command names are matched exactly, without folding case or trimming. In the next message, the
  // first of the two blanks before "not" belongs to the name that was sent.
  EXPECT_EQ(results["wrong_case"], Json::parse(R"({"ok":false,"error":"command Ping not found"})"));
  EXPECT_EQ(results["trailing_blank"], Json::parse(R"({"ok":false,"error":"command ping  not found"})"));

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), appshell::WindowEvent::Kind::destroyed);
  // Leaves out the last event, which is destroyed: clearing the connection is expected there, so
  // its entry proves nothing.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(connected_at_event[i]) << "event " << i << " must not touch AppState";
  }
  EXPECT_FALSE(state->connection()) << "the destroyed window cleared the connection";
}

TEST(Shutdown, ClosingTheWindowClosesTheStoredConnectionQuietly) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  auto simulator = test_support::start_simulator();
  // Guards lost, since the session's callback may run on a different thread from the test.
  std::mutex mutex;
  std::vector<std::string> lost;
  auto opened = DeviceSession::open(simulator->port_path(), [&](SessionEvent event) {
    if (std::holds_alternative<session_event::Disconnected>(event)) {
      std::lock_guard lock(mutex);
      lost.push_back(std::get<session_event::Disconnected>(event).reason);
    }
  });
  ASSERT_TRUE(opened);
  // This extra reference keeps the session alive after AppState lets go of it, so that stopped()
  // can still be asked at the end.
  auto session = opened->session;

  std::vector<Json> reports;
  auto builder = make_builder(std::make_shared<RecordingLauncher>());
  add_report_command(builder, reports);
  auto config = app_config();
  config.ephemeral_storage = true;
  config.windows[0].url = "close.html";
  auto context = appshell::make_context(config, capability_assets());
  ASSERT_TRUE(context) << context.error();
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error();
  auto state = app->handle().state<AppState>();
  (void)state->set(session, ConnectionInfo{simulator->port_path(), opened->firmware, std::nullopt});

  EXPECT_EQ(app->run(), 0);
  ASSERT_EQ(reports.size(), 1u);
  // Version 1.2.0 is what the simulated tester reported on opening, so the page read the stored
  // record through the real command.
  EXPECT_EQ(reports[0]["firmware"]["current"], Json::parse(R"({"major":1,"minor":2,"patch":0})"))
      << "the page saw the stored connection";
  EXPECT_TRUE(session->stopped()) << "the destroyed window closed the session";
  EXPECT_FALSE(state->device());
  EXPECT_FALSE(state->connection());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(lost.empty()) << "closing is not a link loss";
}

// True once `pid` runs a web process (started only when the window loads its
// page; other helpers such as a bus launcher may come earlier).
bool has_web_process(pid_t pid) { return testing::web_processes_of(pid) > 0; }

// Runs the built program itself, because the exit code and the handling of a signal can only be
// seen from outside the process.
TEST(Shutdown, TerminationSignalEndsTheProgramThroughItsWindow) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  testing::XdgHome home;
  pid_t pid = testing::spawn({APP_BINARY}, testing::environment({}, home.variables()), nullptr);
  ASSERT_GT(pid, 0);
  // Waits up to 60 seconds in steps of 50 ms. Sending the signal before the page loads would test
  // an early start-up stage instead of the way out through the window.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has_web_process(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(has_web_process(pid)) << "the window never came up";
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED is false for a process killed by a signal, which separates an orderly exit from the
  // default effect of SIGTERM.
  ASSERT_TRUE(WIFEXITED(status)) << "the program died of the signal instead of leaving through its loop";
  // SIGTERM is 15 on Linux, so the expected code is 143, the value a shell reports for a program
  // ended by that signal.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The driver's variable makes WebKit open a loopback port from which every
// command can be driven; a program that was not started for automation opens
// none. A build without automation does not take the option at all.
TEST(Automation, NoControlPortUnlessStartedForIt) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  const testing::PortLease lease;  // no driver of another test takes it meanwhile
  const int port = lease.port();
  std::vector<std::string> args{APP_BINARY};
  testing::XdgHome home;
#if !VX40B_AUTOMATION
  const auto refused = testing::run({APP_BINARY, "--automation"}, testing::environment({}, home.variables()),
                                    std::chrono::seconds(60));
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("unrecognised option '--automation'"), std::string::npos) << refused.err;
#endif
  pid_t pid = testing::spawn(
      args, testing::environment({}, home.variables({"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(port)})),
      nullptr);
  ASSERT_GT(pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has_web_process(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool window = has_web_process(pid);
  const bool listening = accepts_connections(port);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(window) << "the window never came up";
  EXPECT_FALSE(listening) << "port " << port << " takes connections";
}

}  // namespace
}  // namespace vx40b::factory
