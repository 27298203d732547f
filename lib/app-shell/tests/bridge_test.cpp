// The command bridge as a page sees it: results, errors, unknown commands,
// permissions and refused origins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "appshell/dialog.hpp"
#include "appshell/log.hpp"
#include "appshell/opener.hpp"
#include "appshell/process.hpp"
#include "appshell/updater.hpp"
#include "core_fixture.hpp"

namespace appshell::testing {
namespace {

struct Counter {
  std::atomic<int> value{0};
};

Builder test_builder(std::atomic<int>* handler_calls) {
  log::Settings quiet;
  quiet.to_stdout = false;
  quiet.to_file = false;
  Builder builder;
  builder.plugin(log::plugin(quiet))
      .plugin(updater::plugin())
      .plugin(process::plugin())
      .manage(std::make_shared<Counter>())
      .invoke_handler([handler_calls](Invoke& call) {
        ++*handler_calls;
        if (call.command == "echo") {
          call.resolver.resolve(call.args);
        } else if (call.command == "fail") {
          call.resolver.reject(Json{{"kind", "other"}, {"message", "boom"}});
        } else if (call.command == "needs_n") {
          call.resolver.resolve(call.arg<int>("n") * 2);
        } else if (call.command == "count") {
          call.resolver.resolve(++call.app.state<Counter>()->value);
        } else if (call.command == "missing_state") {
          call.app.state<std::string>();
        } else if (call.command == "drop") {
          // handled, but the resolver is let go without an answer
        } else if (call.command == "twice") {
          call.resolver.resolve(1);
          call.resolver.resolve(2);
        } else {
          return Dispatch::not_handled;
        }
        return Dispatch::handled;
      });
  return builder;
}

std::vector<PermissionGrant> grants() {
  return {{"core:default", {}}, {"core:window:allow-close", {}}, {"log:allow-log", {}},
          {"process:allow-exit", {}}, {"updater:default", {}}};
}

struct BridgeCase {
  std::string name;
  std::string message;
  std::string uri;
  std::string label;
  Json expected;
  bool reaches_handler;
  bool from_bridge = true;  // false: posted by a frame, without the bridge's key
};

class BridgeTest : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeTest, AnswersAsThePageExpects) {
  const auto& c = GetParam();
  std::atomic<int> handler_calls{0};
  auto built = build(test_builder(&handler_calls), test_config(grants()));
  ASSERT_TRUE(built.app) << built.error;
  auto reply = call(built, c.message, c.label, c.uri, c.from_bridge);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(*reply, c.expected);
  EXPECT_EQ(handler_calls.load() > 0, c.reaches_handler);
  EXPECT_TRUE(built.app->titles().empty()) << "a refused set_title must not reach the window";
}

const std::string app = "vx40b://app/index.html";
const std::string frames_refused = "calls from frames inside the window's page are not allowed";

Json ok(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }
Json err(Json error) { return {{"ok", false}, {"error", std::move(error)}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeTest,
    ::testing::Values(
        BridgeCase{"result", R"({"cmd":"echo","args":{"a":[1,"x"]}})", app, "main", ok({{"a", {1, "x"}}}), true},
        BridgeCase{"no_args_is_empty_object", R"({"cmd":"echo"})", app, "main", ok(Json::object()), true},
        BridgeCase{"null_args_is_empty_object", R"({"cmd":"echo","args":null})", app, "main", ok(Json::object()),
                   true},
        BridgeCase{"structured_error", R"({"cmd":"fail"})", app, "main", err({{"kind", "other"}, {"message", "boom"}}),
                   true},
        BridgeCase{"unknown_app_command", R"({"cmd":"Ping"})", app, "main", err("command Ping not found"), true},
        BridgeCase{"unknown_plugin_command", R"({"cmd":"plugin:nope|x"})", app, "main",
                   err("command plugin:nope|x not found"), false},
        BridgeCase{"unknown_command_of_a_plugin", R"({"cmd":"plugin:updater|apply"})", app, "main",
                   err("command plugin:updater|apply not found"), false},
        BridgeCase{"set_title_refused", R"({"cmd":"plugin:window|set_title","args":{"title":"x"}})", app, "main",
                   err("command plugin:window|set_title not allowed by test-capability"), false},
        BridgeCase{"core_default_allows_version", R"({"cmd":"plugin:app|version"})", app, "main", ok("1.2.3"),
                   false},
        BridgeCase{"window_without_capability", R"({"cmd":"plugin:app|version"})", app, "other",
                   err("command plugin:app|version not allowed by the capabilities of window other"), false},
        BridgeCase{"argument_missing", R"({"cmd":"needs_n"})", app, "main",
                   err("invalid args `n` for command `needs_n`: missing required key n"), true},
        BridgeCase{"argument_result", R"({"cmd":"needs_n","args":{"n":21}})", app, "main", ok(42), true},
        BridgeCase{"plugin_argument_checked", R"({"cmd":"plugin:log|log","args":{"level":"loud","message":"x"}})",
                   app, "main", err("invalid args `level` for command `plugin:log|log`: unknown level loud"), false},
        BridgeCase{"not_json_is_not_the_bridge", "not json", app, "main", err(frames_refused), false},
        BridgeCase{"command_not_text", R"({"cmd":5})", app, "main", err("malformed command message"), false},
        BridgeCase{"args_not_object", R"({"cmd":"echo","args":[1]})", app, "main",
                   err("invalid args for command echo: expected a JSON object"), false},
        BridgeCase{"foreign_origin", R"({"cmd":"echo"})", "https://evil.example/", "main",
                   err("calls from https://evil.example/ are not allowed"), false},
        BridgeCase{"look_alike_origin", R"({"cmd":"echo"})", "vx40b://app.evil/index.html", "main",
                   err("calls from vx40b://app.evil/index.html are not allowed"), false},
        BridgeCase{"no_page_yet", R"({"cmd":"echo"})", "", "main", err("calls from an unknown page are not allowed"), false},
        BridgeCase{"frame_without_key", R"({"cmd":"echo"})", app, "main", err(frames_refused), false, false},
        BridgeCase{"frame_with_a_guessed_key", R"({"cmd":"echo","key":"00000000000000000000000000000000"})", app,
                   "main", err(frames_refused), false, false},
        BridgeCase{"frame_with_key_of_wrong_type", R"({"cmd":"echo","key":7})", app, "main", err(frames_refused),
                   false, false},
        BridgeCase{"frame_asking_to_listen", R"({"cmd":"plugin:event|listen","args":{"event":"x"}})", app, "main",
                   err(frames_refused), false, false},
        BridgeCase{"dropped_resolver", R"({"cmd":"drop"})", app, "main", err("command drop ended without an answer"),
                   true},
        BridgeCase{"first_answer_wins", R"({"cmd":"twice"})", app, "main", ok(1), true},
        BridgeCase{"state_not_managed", R"({"cmd":"missing_state"})", app, "main",
                   err("state not managed for type std::__cxx11::basic_string<char, std::char_traits<char>, "
                       "std::allocator<char> >; register it with Builder::manage before the app is built"),
                   true}),
    [](const auto& test) { return test.param.name; });

// Pages of a development server are answered only when its exact origin is
// configured; every other loopback page stays refused.
TEST(Bridge, AnswersTheDevServerOnlyWhenConfigured) {
  struct Case {
    bool dev_server;
    std::string uri;
    std::string command;
    Json expected;
  };
  const std::string echo = "echo";
  const std::string version = "plugin:app|version";
  auto refused = [](const std::string& uri) { return err("calls from " + uri + " are not allowed"); };
  for (const auto& c : std::vector<Case>{
           {true, "http://127.0.0.1:1430/", echo, ok(Json::object())},
           {true, "http://127.0.0.1:1430/index.html?t=1#x", echo, ok(Json::object())},
           {true, "http://127.0.0.1:1430/", version, ok("1.2.3")},
           {true, app, echo, ok(Json::object())},
           {true, "http://127.0.0.1:1431/", echo, refused("http://127.0.0.1:1431/")},
           {true, "http://127.0.0.1:14301/", echo, refused("http://127.0.0.1:14301/")},
           {true, "http://127.0.0.1:143/", echo, refused("http://127.0.0.1:143/")},
           {true, "http://127.0.0.1/", echo, refused("http://127.0.0.1/")},
           {true, "http://localhost:1430/", echo, refused("http://localhost:1430/")},
           {true, "https://127.0.0.1:1430/", echo, refused("https://127.0.0.1:1430/")},
           {true, "http://127.0.0.1:1430@evil.example/", echo, refused("http://127.0.0.1:1430@evil.example/")},
           {false, "http://127.0.0.1:1430/", echo, refused("http://127.0.0.1:1430/")},
           {false, "http://127.0.0.1:1430/", version, refused("http://127.0.0.1:1430/")},
           {false, app, echo, ok(Json::object())},
       }) {
    std::atomic<int> calls{0};
    auto config = test_config(grants());
    auto built = build(test_builder(&calls), c.dev_server ? with_dev_server(config) : config);
    ASSERT_TRUE(built.app) << built.error;
    EXPECT_EQ(call(built, to_text(Json{{"cmd", c.command}}), "main", c.uri), c.expected)
        << c.uri << " dev_server=" << c.dev_server << " " << c.command;
    EXPECT_EQ(calls.load() > 0, c.command == echo && c.expected["ok"] == true) << c.uri;
  }
}

TEST(Bridge, ManagedStateIsSharedBetweenCalls) {
  std::atomic<int> calls{0};
  auto built = build(test_builder(&calls), test_config(grants()));
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "count"), ok(1));
  EXPECT_EQ(invoke(built, "count"), ok(2));
  EXPECT_EQ(built.app->handle().state<Counter>()->value.load(), 2);
}

TEST(Bridge, CloseIsAllowedAndReachesTheWindow) {
  std::atomic<int> calls{0};
  auto built = build(test_builder(&calls), test_config(grants()));
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "plugin:window|close"), ok(nullptr));
  EXPECT_EQ(built.app->closed_windows(), std::vector<std::string>{"main"});
}

TEST(Bridge, ExitAnswersBeforeTheLoopEnds) {
  std::atomic<int> calls{0};
  auto built = build(test_builder(&calls), test_config(grants()));
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "plugin:process|exit", {{"code", 7}}), ok(nullptr));
  EXPECT_EQ(built.app->quit_calls(), 1);
  EXPECT_EQ(built.app->exit_code(), 7);
}

TEST(Bridge, AnswerFromAWorkerThreadArrivesOnTheMainQueue) {
  std::thread worker;
  Builder builder;
  builder.invoke_handler([&worker](Invoke& call) {
    worker = std::thread([resolver = std::move(call.resolver)] { resolver.resolve("late"); });
    return Dispatch::handled;
  });
  auto built = build(std::move(builder), test_config({}));
  ASSERT_TRUE(built.app) << built.error;
  auto reply = std::make_shared<std::optional<Json>>();
  built.app->post(built.app->first_view(), built.app->message("slow"),
                  [reply](std::string text) { *reply = Json::parse(text); });
  worker.join();
  EXPECT_FALSE(*reply) << "the answer must wait for the main thread";
  built.app->run_pending();
  EXPECT_EQ(*reply, ok("late"));
}

struct BuildFailure {
  std::string name;
  std::vector<PermissionGrant> grants;
  bool manage_twice;
  std::string error;
};

class BuildFailureTest : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(BuildFailureTest, IsRefusedWithAReason) {
  const auto& c = GetParam();
  Builder builder;
  builder.plugin(updater::plugin()).manage(std::make_shared<int>(1));
  if (c.manage_twice) {
    builder.manage(std::make_shared<int>(2));
  }
  auto built = build(std::move(builder), test_config(c.grants));
  EXPECT_FALSE(built.app);
  EXPECT_EQ(built.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFailureTest,
    ::testing::Values(
        BuildFailure{"misspelt_permission",
                     {{"core:window:allow-sett-title", {}}},
                     false,
                     "capability test-capability grants the unknown permission core:window:allow-sett-title"},
        BuildFailure{"permission_of_unregistered_plugin",
                     {{"dialog:allow-open", {}}},
                     false,
                     "capability test-capability grants the unknown permission dialog:allow-open"},
        BuildFailure{"state_managed_twice", {}, true, "state of type int is managed twice"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace appshell::testing
