// The dialog plugin's arguments and answers, with a stand-in for the
// native dialogs.
#include <gtest/gtest.h>

#include "appshell/dialog.hpp"
#include "core_fixture.hpp"
#include "vx40b/test_support.hpp"

namespace appshell::testing {
namespace {

// Records what the plugin passes on and answers from fields the test fills in beforehand. Each
// method calls done before it returns, so no dialog stays open and the reply does not wait for a
// later event.
class ScriptedDialogs : public dialog::Service {
 public:
  void open(const std::string& window, const dialog::FileOptions& options,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    last_window = window;
    last = options;
    done(open_answer);
  }
  void save(const std::string& window, const dialog::FileOptions& options,
            std::function<void(std::optional<std::string>)> done) override {
    last_window = window;
    last = options;
    done(save_answer);
  }
  void message(const std::string& window, const std::string& title, const std::string& text,
               dialog::MessageKind kind, std::function<void()> done) override {
    last_window = window;
    message_title = title;
    message_text = text;
    message_kind = kind;
    done();
  }

  // Set before the command is invoked. Left empty, either answer reaches the page as a JSON null
  // in a successful reply, not as an error.
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  std::string last_window;
  // Shared by open and save, so it holds the options of the latest call of either.
  dialog::FileOptions last;
  std::string message_title, message_text;
  dialog::MessageKind message_kind = dialog::MessageKind::info;
};

// The service is the same object the plugin holds, which lets a test set answers after the shell
// is built and read the recorded arguments after a call.
struct Dialogs {
  Built built;
  std::shared_ptr<ScriptedDialogs> service;
};

// The window is granted dialog:default and nothing else. A failed build is not reported here: the
// caller checks built.app.
Dialogs make() {
  auto service = std::make_shared<ScriptedDialogs>();
  Builder builder;
  builder.plugin(dialog::plugin(service));
  return {build(std::move(builder), test_config({{"dialog:default", {}}})), service};
}

// The envelope of a successful reply. A null value still counts as success, as for a message that
// was shown.
Json ok(Json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// A file dialog never begins in the working directory: without a usable
// absolute path it begins in the documents folder, keeping a save
// dialog's name.
TEST(DialogStart, AbsolutePathsAreFollowedEverythingElseBeginsInTheDocuments) {
  vx40b::test_support::TempDir dir("appshell-dialog-start");
  const std::string docs = (dir / "Documents").string();
  const std::string projects = (dir / "projects").string();
  vx40b::test_support::write_file(dir / "projects" / "keypad.json", "{}");
  const std::string keypad = projects + "/keypad.json";
  struct Case {
    std::string default_path;
    bool save;
    dialog::StartPlace place;
  };
  const Case cases[] = {
      {"", false, {docs, "", ""}},
      {"", true, {docs, "", ""}},
      {"keypad.json", true, {docs, "", "keypad.json"}},
      {"keypad.json", false, {docs, "", ""}},
      {"exports/results.csv", true, {docs, "", "results.csv"}},
      {"exports/", true, {docs, "", ""}},
      {".", true, {docs, "", ""}},
      {"..", false, {docs, "", ""}},
      {projects, false, {projects, "", ""}},
      {projects, true, {projects, "", ""}},
      {keypad, false, {projects, keypad, ""}},
      {keypad, true, {projects, "", "keypad.json"}},
      {projects + "/new.json", true, {projects, "", "new.json"}},
      {projects + "/gone.json", false, {projects, "", ""}},
      {(dir / "no-such-folder" / "results.csv").string(), true, {docs, "", "results.csv"}},
      {(dir / "no-such-folder" / "results.csv").string(), false, {docs, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_path + (c.save ? " (save)" : " (open)"));
    dialog::FileOptions options;
    options.default_path = c.default_path;
    const auto place = dialog::start_place(options, c.save, docs);
    EXPECT_EQ(place.folder, c.place.folder);
    EXPECT_EQ(place.file, c.place.file);
    EXPECT_EQ(place.name, c.place.name);
  }
}

TEST(DialogPlugin, OpenPassesTitleFiltersAndDefaultPath) {
  auto [built, service] = make();
  ASSERT_TRUE(built.app) << built.error;
  // The service answers with a list even for a single choice; the plugin unwraps it, so the reply
  // below is a plain string.
  service->open_answer = std::vector<std::string>{"/data/keypad.json"};
  auto reply = invoke(built, "plugin:dialog|open",
                      {{"title", "Open project"},
                       {"filters", {{{"name", "Project"}, {"extensions", {"json", "vx40b"}}}}},
                       {"default_path", "/data"}});
  EXPECT_EQ(reply, ok("/data/keypad.json"));
  EXPECT_EQ(service->last_window, "main");
  EXPECT_EQ(service->last.title, "Open project");
  ASSERT_EQ(service->last.filters.size(), 1u);
  EXPECT_EQ(service->last.filters[0].name, "Project");
  EXPECT_EQ(service->last.filters[0].extensions, (std::vector<std::string>{"json", "vx40b"}));
  EXPECT_EQ(service->last.default_path, "/data");
  EXPECT_FALSE(service->last.multiple);
}

// The shape of the answer follows the request: with multiple set, /a and /b come back as a list,
// while a directory or a save gives one string. No choice gives null for open and save alike.
TEST(DialogPlugin, AnswersByMode) {
  struct Case {
    std::string command;
    Json args;
    std::optional<std::vector<std::string>> open_answer;
    std::optional<std::string> save_answer;
    Json expected;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:dialog|open", Json::object(), std::nullopt, std::nullopt, nullptr},
           {"plugin:dialog|open", {{"multiple", true}}, std::vector<std::string>{"/a", "/b"}, std::nullopt,
            Json{"/a", "/b"}},
           {"plugin:dialog|open", {{"directory", true}}, std::vector<std::string>{"/dir"}, std::nullopt, "/dir"},
           {"plugin:dialog|save", {{"default_path", "results.csv"}}, std::nullopt, "/out/results.csv",
            "/out/results.csv"},
           {"plugin:dialog|save", Json::object(), std::nullopt, std::nullopt, nullptr},
       }) {
    // A new shell and service for each case, so no answer or recorded argument carries over from
    // the one before.
    auto [built, service] = make();
    ASSERT_TRUE(built.app) << built.error;
    service->open_answer = c.open_answer;
    service->save_answer = c.save_answer;
    EXPECT_EQ(invoke(built, c.command, c.args), ok(c.expected)) << c.command << " " << c.args;
  }
}

// Without a kind the message counts as info. An unknown kind and a missing text are refused with
// an error that names the argument and the full command.
TEST(DialogPlugin, MessageKinds) {
  struct Case {
    Json args;
    Json expected;
    dialog::MessageKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {{{"message", "Saved"}}, ok(nullptr), dialog::MessageKind::info},
           {{{"message", "Careful"}, {"kind", "warning"}, {"title", "Note"}}, ok(nullptr),
            dialog::MessageKind::warning},
           {{{"message", "Broken"}, {"kind", "error"}}, ok(nullptr), dialog::MessageKind::error},
           {{{"message", "x"}, {"kind", "loud"}},
            {{"ok", false},
             {"error", "invalid args `kind` for command `plugin:dialog|message`: unknown kind loud (info, warning or "
                       "error)"}},
            dialog::MessageKind::info},
           {{{"title", "no text"}},
            {{"ok", false},
             {"error", "invalid args `message` for command `plugin:dialog|message`: missing required key message"}},
            dialog::MessageKind::info},
       }) {
    auto [built, service] = make();
    ASSERT_TRUE(built.app) << built.error;
    EXPECT_EQ(invoke(built, "plugin:dialog|message", c.args), c.expected) << c.args;
    // Only accepted messages are compared with what the service recorded; the kind given in the
    // two refused cases just fills the field.
    if (c.expected["ok"] == true) {
      EXPECT_EQ(service->message_text, c.args["message"]);
      EXPECT_EQ(service->message_kind, c.kind);
    }
  }
}

// The filter has a name but no extensions. The error names the inner key extensions, not the
// filters argument that contains it.
TEST(DialogPlugin, BadFiltersAreArgumentErrors) {
  auto [built, service] = make();
  ASSERT_TRUE(built.app) << built.error;
  auto reply = invoke(built, "plugin:dialog|open", {{"filters", {{{"name", "x"}}}}});
  // The reply is dereferenced next, so a missing one has to end the test here.
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"],
            "invalid args `extensions` for command `plugin:dialog|open`: missing required key extensions");
}

}  // namespace
}  // namespace appshell::testing
