// The real window: bridge, events, policy, window rules and dialogs, each in
// its own process on a private X server.
#include <gtk/gtk.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "appshell/dialog.hpp"
#include "appshell/opener.hpp"
#include "appshell/recording_launcher.hpp"
#include "vx40b/test_support.hpp"
#include "window_harness.hpp"

namespace appshell::testing {
namespace {

// Uses EXPECT_ because a function that returns a value cannot use ASSERT_. Without a report it
// returns an empty Json, so front() is not called on an empty vector and the caller's comparisons
// fail normally.
Json only_report(const WindowRun& run) {
  EXPECT_EQ(run.error, "");
  EXPECT_FALSE(run.timed_out) << "the page never reported";
  EXPECT_EQ(run.reports.size(), 1u);
  return run.reports.empty() ? Json() : run.reports.front();
}

TEST(WindowBridge, ResultsErrorsAndUnknownCommands) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "bridge.html"});
  auto r = only_report(run)["results"];
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["inShell"], true);
  EXPECT_EQ(r["version"], "9.8.7");
  EXPECT_EQ(r["replaceable"], false);
  // In a raw string the backslashes reach Json::parse, so the expected text holds real quotes and
  // U+2028, a line separator that older JavaScript did not accept inside a string literal.
  EXPECT_EQ(r["echo"], Json::parse(R"({"ok":true,"value":{"a":[1,"x"],"text":"Grüße \"quoted\" \u2028"}})"));
  // The echo command returns its arguments, so this shows that a call without any arrives as an
  // empty object and not as null.
  EXPECT_EQ(r["noArgs"], Json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(r["fail"], Json::parse(R"({"ok":false,"error":{"kind":"other","message":"boom"}})"));
  EXPECT_EQ(r["unknown"], Json::parse(R"({"ok":false,"error":"command nope not found"})"));
  // Differs from the unknown command above: this one is refused by permission, and the message
  // names the capability set up in run_page().
  EXPECT_EQ(r["setTitle"],
            Json::parse(R"({"ok":false,"error":"command plugin:window|set_title not allowed by test-capability"})"));
  EXPECT_EQ(r["appVersion"], Json::parse(R"({"ok":true,"value":"9.8.7"})"));
  // Resolved on another thread about 20 ms after the handler returned.
  EXPECT_EQ(r["late"], Json::parse(R"({"ok":true,"value":"from a worker"})"));
  ASSERT_EQ(r["parallel"].size(), 5u);
  // Answer n sits at index n - 1 and must carry its own n, so swapped answers between calls in
  // flight would show.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(r["parallel"][n - 1], (Json{{"ok", true}, {"value", {{"n", n}}}})) << "each call gets its own answer";
  }
}

TEST(WindowScheme, UnknownPathIsNotFoundAndScriptsAreJavascript) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "bridge.html"});
  auto r = only_report(run)["results"];
  EXPECT_EQ(r["notFound"], Json::parse(R"({"status":404,"text":"not found"})"));
  EXPECT_EQ(r["script"]["status"], 200);
  EXPECT_EQ(r["script"]["type"], "text/javascript");
  // The configuration lists only 'self' for scripts, so the hash is an addition made for the page.
  // Only the start is compared, which leaves the hash itself free to change with the page.
  EXPECT_TRUE(r["script"]["policy"].get<std::string>().starts_with("default-src 'self'; script-src 'self' 'sha256-"))
      << r["script"]["policy"];
}

TEST(WindowEvents, EventsFromWorkerThreadsArriveInOrder) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "events.html"});
  auto r = only_report(run);
  // Four threads with 2500 events each, 10000 in all.
  EXPECT_EQ(r["received"], 4 * 2500);
  EXPECT_EQ(r["outOfOrder"], 0);
  // One entry per thread, the number expected after its last event: seq runs from 0 to 2499, so a
  // complete thread stands at 2500. A lost event would leave its entry lower or count as out of
  // order.
  EXPECT_EQ(r["next"], Json::parse("[2500,2500,2500,2500]"));
  EXPECT_EQ(r["unlistenedCalls"], 0) << "an unlistened handler must not be called";
  EXPECT_EQ(r["otherCalls"], 1);
}

// Events from a worker as fast as it can emit them, to a page that needs
// time for each: the page's call is answered long before the page has seen
// them all, and the program stays within its bound meanwhile.
TEST(WindowEvents, ACallIsAnsweredWhileEventsFloodASlowPage) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "flood.html"});
  auto r = only_report(run);
  // Stops here if the page got no number, because get<long>() would throw on another type.
  ASSERT_TRUE(r["emitted"].is_number()) << r.dump();
  EXPECT_GT(r["emitted"].get<long>(), 0);
  EXPECT_LT(r["handledAtAnswer"].get<long>(), r["emitted"].get<long>())
      << "the answer waited until the page had run every event";
}

// Ten seconds of calls, four in flight at a time, answered with three texts
// (over 100,000 calls in a Release build): answers made as script values of
// the program's own once corrupted the engine's string table and ended the
// program within seconds.
TEST(WindowBridge, AStreamOfCallsIsAnsweredToTheLast) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "calls.html"});
  auto r = only_report(run);
  ASSERT_TRUE(r["calls"].is_number()) << r.dump();
  EXPECT_GT(r["calls"].get<long>(), 0);
  EXPECT_EQ(r["answered"], r["calls"]);
  EXPECT_EQ(r["wrong"], 0);
}

TEST(WindowPolicy, InlineScriptsOutsideThePolicyAreBlockedAndReported) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "csp.html"});
  auto r = only_report(run);
  EXPECT_EQ(r["listedInlineRan"], true) << "the build hashes the page's own inline script";
  EXPECT_EQ(r["injectedInlineRan"], false);
  EXPECT_EQ(r["handlerRan"], false);
  EXPECT_EQ(r["evalRan"], false);
  EXPECT_NE(r["evalError"], "");
  // Three attempts were blocked above: the injected script, the inline handler and eval. Each
  // should give at least one violation.
  ASSERT_GE(r["violations"].size(), 3u) << r["violations"];
  for (const auto& violation : r["violations"]) {
    // Compares only the start, since browsers may name the finer directives script-src-elem or
    // script-src-attr.
    EXPECT_TRUE(violation["directive"].get<std::string>().starts_with("script-src")) << violation;
  }
}

// Frames of the window's page reach the message handler, but not the
// bridge: whatever they post is refused, sandboxed ("null" origin) or not.
TEST(WindowBridge, FramesInsideThePageAreRefused) {
  APPSHELL_REQUIRE_DISPLAY();
  // Captured by reference below, which works because run_page() returns only after the loop has
  // ended.
  int secret_calls = 0;
  auto run = run_page({.page = "frames.html",
                       .config =
                           [](Config& config) {
                             // 'self' names no origin in a sandboxed frame; the scheme does.
                             config.csp[1].sources.push_back("vx40b:");
                           },
                       .commands =
                           [&secret_calls](Invoke& call) {
                             // Returning false passes other commands on to the built-in ones,
                             // among them the "report" this test depends on.
                             if (call.command != "secret") return false;
                             ++secret_calls;
                             call.resolver.resolve("the secret");
                             return true;
                           }});
  auto r = only_report(run);
  EXPECT_EQ(r["own"], Json::parse(R"({"ok":true,"value":"the secret"})")) << "the top-level page is answered";
  EXPECT_EQ(secret_calls, 1) << "only the top-level page's call ran";
  // The same refusal is expected for an ordinary command and for listening to events, so a frame
  // cannot learn anything from the difference.
  const Json refused = Json::parse(R"({"ok":false,"error":"calls from frames inside the window's page are not allowed"})");
  for (const char* kind : {"sandboxed", "plain"}) {
    const auto& frame = r["results"][kind];
    ASSERT_TRUE(frame.is_object()) << kind << " frame never reported: " << r.dump();
    EXPECT_EQ(frame["hasBridge"], false) << kind;
    ASSERT_EQ(frame["hasHandler"], true) << kind << ": the frame cannot even post; nothing is tested";
    EXPECT_EQ(frame["call"], refused) << kind;
    EXPECT_EQ(frame["listen"], refused) << kind;
  }
  // A sandboxed frame has an opaque origin, which is written as "null", while the plain frame
  // shares the origin of the page. Both are refused, so the refusal cannot rest on the origin
  // alone.
  EXPECT_EQ(r["results"]["sandboxed"]["origin"], "null");
  EXPECT_EQ(r["results"]["plain"]["origin"], "vx40b://app");
}

TEST(WindowRules, NeverSmallerThanTheMinimumAndCloseIsAllowed) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "window.html"});
  ASSERT_FALSE(run.timed_out);
  auto r = only_report(run);
  EXPECT_EQ(r["before"], Json::parse(R"({"width":1400,"height":900})"));
  // The "shrink" command asks for 500 x 300, but the configured minimum of 1100 x 700 wins in both
  // directions.
  EXPECT_EQ(r["after"], Json::parse(R"({"width":1100,"height":700})"));
  EXPECT_EQ(run.exit_code, 0) << "closing the last window ends the loop";
  ASSERT_GE(run.events.size(), 2u);
  // The size check above keeps this index in range: with two events it is 0.
  EXPECT_EQ(run.events[run.events.size() - 2].kind, WindowEvent::Kind::close_requested);
  EXPECT_EQ(run.events.back().kind, WindowEvent::Kind::destroyed);
  // Searches the whole list, because the number of resize events and their places between the
  // others are not fixed.
  bool resized_to_minimum = false;
  for (const auto& event : run.events) {
    resized_to_minimum |= event.kind == WindowEvent::Kind::resized && event.width == 1100 && event.height == 700;
  }
  EXPECT_TRUE(resized_to_minimum) << "listeners hear the resize";
}

// The close button of a window whose page confirms closing: the page is
// asked; it keeps the window while it holds the request and closes it itself,
// or the window closes once the hold time-out has passed without an answer.
TEST(WindowClose, APageThatHoldsKeepsTheWindowUntilItClosesIt) {
  APPSHELL_REQUIRE_DISPLAY();
  vx40b::test_support::TempDir logs("appshell-close-hold");
  const auto log_file = logs / "appshell-window-test.log";
  auto run = run_page({.page = "close-hold.html",
                       .config =
                           [](Config& config) {
                             config.windows[0].page_confirms_close = true;
                             config.windows[0].close_hold_timeout = std::chrono::milliseconds(300);
                           },
                       .commands =
                           [&log_file](Invoke& call) {
                             if (call.command != "close_time_out_passed") return false;
                             call.resolver.resolve(vx40b::test_support::read_file(log_file).find(
                                                       "window main stays open past the close time-out: its page "
                                                       "holds the close") != std::string::npos);
                             return true;
                           },
                       .log_folder = logs.path()});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.reports, (std::vector<Json>{{{"request", 1}}, {{"stillOpen", true}}, {{"request", 2}}}));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, WindowEvent::Kind::destroyed);
}

TEST(WindowClose, APageThatDoesNotAnswerDoesNotKeepTheWindow) {
  APPSHELL_REQUIRE_DISPLAY();
  vx40b::test_support::TempDir logs("appshell-close-silent");
  auto run = run_page({.page = "close-silent.html",
                       .config =
                           [](Config& config) {
                             config.windows[0].page_confirms_close = true;
                             config.windows[0].close_hold_timeout = std::chrono::milliseconds(300);
                           },
                       .log_folder = logs.path()});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.reports, (std::vector<Json>{{{"request", 1}}}));
  EXPECT_EQ(run.exit_code, 0);
  // Closed by the time-out, not at once.
  EXPECT_NE(vx40b::test_support::read_file(logs / "appshell-window-test.log")
                .find("the page did not answer the close request of window main in time; closing it"),
            std::string::npos);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, WindowEvent::Kind::destroyed);
}

TEST(WindowClose, WithoutPageConfirmationTheCloseButtonClosesAtOnce) {
  APPSHELL_REQUIRE_DISPLAY();
  // The same page as in the holding test, but without page_confirms_close, so the difference in
  // outcome comes from the configuration alone.
  auto run = run_page({.page = "close-hold.html"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.reports.empty()) << "the page is not asked";
  EXPECT_EQ(run.exit_code, 0);
}

TEST(WindowTitle, FollowsThePageTitle) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "title.html"});
  auto r = only_report(run);
  EXPECT_EQ(r["first"], "First title");
  EXPECT_EQ(r["changed"], "• Keypad 7 — VX40B Factory");
  EXPECT_EQ(r["emptied"], "• Keypad 7 — VX40B Factory") << "an empty page title leaves the window's title";
  // The page may not set the window title by command; the changes above come from the page's own
  // title.
  EXPECT_EQ(r["setTitle"], "command plugin:window|set_title not allowed by test-capability");
}

TEST(WindowRules, ProcessExitCodeIsTheLoopsExitCode) {
  APPSHELL_REQUIRE_DISPLAY();
  auto run = run_page({.page = "exit.html"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 7);
  // This page ends the run through the process plugin and not through a report, so the test reads
  // the exit code and the events instead of calling only_report().
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, WindowEvent::Kind::destroyed) << "exit destroys the window first";
}

// GLib's and GTK's warnings and criticals while it is in place, passed on
// as usual.
class LoggedWarnings {
 public:
  LoggedWarnings() { previous_ = g_log_set_default_handler(&LoggedWarnings::handle, this); }
  ~LoggedWarnings() { g_log_set_default_handler(previous_, nullptr); }
  LoggedWarnings(const LoggedWarnings&) = delete;
  LoggedWarnings& operator=(const LoggedWarnings&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<LoggedWarnings*>(data);
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
      self->messages_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    }
    g_log_default_handler(domain, level, message, nullptr);
  }

  GLogFunc previous_ = nullptr;
  std::vector<std::string> messages_;
};

// Answers the first file chooser and message dialog that appear. The list
// holds no references of its own, and an answer destroys windows that may
// come later in it: each is held until the walk is done.
gboolean answer_dialogs(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  g_list_foreach(windows, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (!gtk_widget_get_visible(widget)) continue;
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget)) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(widget), "chosen.csv");
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    } else if (GTK_IS_MESSAGE_DIALOG(widget)) {
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    }
  }
  g_list_free_full(windows, g_object_unref);
  return G_SOURCE_CONTINUE;
}

TEST(WindowDialogs, SaveDialogAndMessageDialogAnswer) {
  APPSHELL_REQUIRE_DISPLAY();
  vx40b::test_support::TempDir dir("appshell-dialog");
  const auto folder = dir.path();
  LoggedWarnings warnings;
  guint poller = 0;
  auto run = run_page({.page = "dialog.html",
                       .plugins = [](Builder& builder) { builder.plugin(dialog::plugin()); },
                       .config =
                           [](Config& config) {
                             config.capabilities[0].permissions.push_back({"dialog:default", {}});
                           },
                       .started = [&poller](const AppHandle&) { poller = g_timeout_add(50, answer_dialogs, nullptr); },
                       .commands =
                           [&folder](Invoke& call) {
                             if (call.command != "temp_folder") return false;
                             call.resolver.resolve(folder.string());
                             return true;
                           }});
  g_source_remove(poller);
  auto r = only_report(run);
  EXPECT_EQ(r["saved"], (Json{{"ok", true}, {"value", (folder / "chosen.csv").string()}}));
  EXPECT_EQ(r["message"], Json::parse(R"({"ok":true,"value":null})"));
  // A dialog's answer destroys windows: none of them may be touched after.
  EXPECT_EQ(warnings.messages(), std::vector<std::string>{});
}

// Where each file chooser began, in the order they appeared: its title,
// folder and suggested name. Each is cancelled once its folder is shown.
std::vector<std::vector<std::string>> dialogs_seen;

gboolean note_and_cancel_dialogs(gpointer) {
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !dialog; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) && GTK_IS_FILE_CHOOSER_DIALOG(widget)) dialog = widget;
  }
  g_list_free(windows);
  if (!dialog) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  char* folder = gtk_file_chooser_get_current_folder(chooser);
  if (!folder) return G_SOURCE_CONTINUE;  // still loading it
  char* name = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE
                   ? gtk_file_chooser_get_current_name(chooser)
                   : nullptr;
  dialogs_seen.push_back({gtk_window_get_title(GTK_WINDOW(dialog)), folder, name ? name : ""});
  g_free(folder);
  g_free(name);
  // Answering may destroy it: nothing of it is used after this.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return G_SOURCE_CONTINUE;
}

// The page often gives a file name only: the dialog begins in the user's
// documents folder, never in the program's working directory.
TEST(WindowDialogs, WithoutAnAbsolutePathTheyBeginInTheDocumentsFolder) {
  APPSHELL_REQUIRE_DISPLAY();
  vx40b::test_support::TempDir dir("appshell-dialog-start");
  const auto documents = dir.path() / "Documents";
  const auto exports = dir.path() / "exports";
  const auto working = dir.path() / "working";
  for (const auto& folder : {documents, exports, working / "pictures"}) std::filesystem::create_directories(folder);
  vx40b::test_support::write_file(dir.path() / "config" / "user-dirs.dirs",
                                  "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  g_reload_user_special_dirs_cache();
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(working);  // where a dialog must not begin

  guint poller = 0;
  auto run = run_page({.page = "dialog-start.html",
                       .plugins = [](Builder& builder) { builder.plugin(dialog::plugin()); },
                       .config =
                           [](Config& config) {
                             config.capabilities[0].permissions.push_back({"dialog:default", {}});
                           },
                       .started =
                           [&poller](const AppHandle&) { poller = g_timeout_add(50, note_and_cancel_dialogs, nullptr); },
                       .commands =
                           [&exports](Invoke& call) {
                             if (call.command != "temp_folder") return false;
                             call.resolver.resolve(exports.string());
                             return true;
                           }});
  g_source_remove(poller);
  std::filesystem::current_path(before);
  auto r = only_report(run);
  EXPECT_EQ(r["answers"], Json::parse(R"([{"ok":true,"value":null},{"ok":true,"value":null},)"
                                      R"({"ok":true,"value":null},{"ok":true,"value":null}])"));
  const std::vector<std::vector<std::string>> expected = {
      {"Open project", documents.string(), ""},
      {"Save project", documents.string(), "keypad.json"},
      {"Open picture", documents.string(), ""},
      {"Export", exports.string(), "results.csv"},
  };
  EXPECT_EQ(dialogs_seen, expected);
}

TEST(WindowIcon, TheConfiguredPngBecomesTheDefaultIcon) {
  APPSHELL_REQUIRE_DISPLAY();
  // Starting at -1 tells a hook that did not run apart from an empty icon list, which would give 0
  // icons.
  int icons = -1, width = -1;
  auto run = run_page({.page = "exit.html",
                       .config =
                           [](Config& config) {
                             auto icon = window_assets().find("/icon.png");
                             ASSERT_NE(icon, nullptr);
                             config.window_icon_png = decompress(*icon).value_or("");
                           },
                       .started =
                           [&](const AppHandle&) {
                             GList* list = gtk_window_get_default_icon_list();
                             // The list belongs to the caller and the pixbufs to GTK, so the width
                             // is read first and then only the list is freed.
                             icons = static_cast<int>(g_list_length(list));
                             width = list ? gdk_pixbuf_get_width(GDK_PIXBUF(list->data)) : -1;
                             g_list_free(list);
                           }});
  EXPECT_EQ(run.exit_code, 7);
  EXPECT_EQ(icons, 1);
  EXPECT_EQ(width, 16);
}

TEST(WindowRules, ScriptsCannotLeaveTheAppOrigin) {
  APPSHELL_REQUIRE_DISPLAY();
  // Shared between the plugin and the test, so the record can still be read after the application
  // is gone. It notes what would be opened instead of opening it.
  auto launcher = std::make_shared<RecordingLauncher>();
  auto run = run_page({.page = "navigate.html",
                       .plugins = [launcher](Builder& builder) { builder.plugin(opener::plugin(launcher)); }});
  auto r = only_report(run);
  EXPECT_EQ(r["start"], "vx40b://app/navigate.html");
  EXPECT_EQ(r["now"], "vx40b://app/navigate.html") << "the page was never replaced";
  EXPECT_TRUE(launcher->opened.empty()) << "a script redirect is not a person's click";
}

// The page that asks for a restart, allowed to, told by the program whether
// this run is the one after it.
auto run_restart_page(bool restarted, const std::filesystem::path& log_folder = {}) {
  // The harness does not grant a restart by default, so the permission is added here. The page
  // learns through the "restarted" command whether to ask for a restart or to report.
  return run_page({.page = "restart.html",
                   .config =
                       [](Config& config) {
                         config.capabilities[0].permissions.push_back({"process:allow-restart", {}});
                       },
                   .commands =
                       [restarted](Invoke& call) {
                         if (call.command != "restarted") return false;
                         call.resolver.resolve(restarted);
                         return true;
                       },
                   .log_folder = log_folder});
}

TEST(WindowRules, RestartRunsTheProgramAgain) {
  APPSHELL_REQUIRE_DISPLAY();
  // The second run of this test (after the re-exec) finds the mark and lets
  // the page report; the first run must never get past run().
  const bool restarted = std::getenv("APPSHELL_TEST_RESTARTED") != nullptr;
  ::setenv("APPSHELL_TEST_RESTARTED", "1", 1);
  // The same folder before and after the exec (a TempDir would be another):
  // the process, and so its number, is the same.
  const auto logs = std::filesystem::temp_directory_path() / ("appshell-restart-" + std::to_string(::getpid()));
  // In the first run this call does not return: the restart executes the program again in the same
  // process, and the test begins anew with the environment variable set.
  auto run = run_restart_page(restarted, logs);
  ASSERT_TRUE(restarted) << "restart returned instead of executing the program again";
  auto r = only_report(run);
  EXPECT_EQ(r["restarted"], true);
  // The first run's log file did not come along through the exec.
  std::size_t log_descriptors = 0;
  // Counts this process's open descriptors that point to the log file. Its own log accounts for
  // one; a descriptor inherited through the exec would make it two.
  for (const auto& descriptor : vx40b::test_support::open_descriptors()) {
    log_descriptors += descriptor.target == (logs / "appshell-window-test.log").string() ? 1 : 0;
  }
  EXPECT_EQ(log_descriptors, 1u);
  std::filesystem::remove_all(logs);
}

// An update replaces the program file while the program runs; the restart
// that follows must start that new file, not the old image that
// /proc/self/exe still refers to ("... (deleted)"). The test runs from a copy
// of itself, which it replaces before asking for the restart.
TEST(WindowRules, RestartAfterAnUpdateStartsTheNewProgramFile) {
  APPSHELL_REQUIRE_DISPLAY();
  namespace fs = std::filesystem;
  // The test passes through itself three times, with the stage kept in the environment because
  // that survives an exec. Unset: copy the program and run the copy. "replace": swap the file and
  // ask for a restart. "restarted": report and compare the paths.
  const char* stage = std::getenv("APPSHELL_TEST_UPDATE_STAGE");
  if (!stage) {
    // mkdtemp() replaces the six X characters in place, so it needs a writable string and dir
    // holds the real name afterwards.
    std::string dir = (fs::temp_directory_path() / "appshell-restart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const fs::path copy = fs::path(dir) / "program";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    ::setenv("APPSHELL_TEST_UPDATE_STAGE", "replace", 1);
    ::setenv("APPSHELL_TEST_UPDATE_DIR", dir.c_str(), 1);
    // The arguments in this file are separated by NUL bytes, so reading up to '\0' gives one per
    // turn. Passing them on keeps the test filter, so the copy runs the same test.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    std::vector<char*> argv;
    // Collected in a second loop, once args has stopped growing: adding a string can move the
    // earlier ones and leave their pointers dangling. execv() also needs the null pointer added
    // after the loop.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(copy.c_str(), argv.data());
    FAIL() << "cannot run the copy: " << std::strerror(errno);
  }
  const fs::path dir = std::getenv("APPSHELL_TEST_UPDATE_DIR");
  const fs::path program = dir / "program";
  const bool restarted = std::string(stage) == "restarted";
  if (!restarted) {
    // What a package manager does: the new file is renamed over the old.
    fs::copy_file(program, dir / "program.new");
    fs::permissions(dir / "program.new", fs::perms::owner_all);
    // A rename gives the path a new file while the running process keeps the old one, which is the
    // state the restart has to cope with.
    fs::rename(dir / "program.new", program);
    ::setenv("APPSHELL_TEST_UPDATE_STAGE", "restarted", 1);
  }
  auto run = run_restart_page(restarted);
  std::error_code ec;
  // Read before the folder is removed: once the file is deleted, the link target ends in "
  // (deleted)" and would no longer equal the path.
  const auto running = fs::read_symlink("/proc/self/exe", ec);
  // Comes before the assertions so that the folder also goes when they fail, and takes an error
  // code so that a failed removal does not throw.
  fs::remove_all(dir, ec);
  ASSERT_TRUE(restarted) << "restart returned instead of executing the program again";
  EXPECT_EQ(running, program) << "the restart ran the replaced program";
  EXPECT_EQ(only_report(run)["restarted"], true);
}

}  // namespace
}  // namespace appshell::testing
