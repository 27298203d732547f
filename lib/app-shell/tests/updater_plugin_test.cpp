// The updater plugin through the bridge, as the page calls it: check, then
// download and install with "updater-progress" events, on the plugin's own
// thread; the installer is a stand-in that records what it was handed.
#include <gtest/gtest.h>

#include "appshell/updater.hpp"
#include "appshell/updater/manifest.hpp"
#include "core_fixture.hpp"
#include "test_files.hpp"
#include "updatetest/https_server.hpp"
#include "updatetest/minisign_cli.hpp"
#include "updatetest/test_ca.hpp"

namespace appshell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Default-constructed tl::expected<void, std::string> holds success, so both steps succeed unless
// a test assigns an error to ready or result. The two fields fail different stages: ready refuses
// in can_install(), before anything is fetched, while result fails install() after the package has
// arrived.
struct FakeInstaller : updater::Installer {
  tl::expected<void, std::string> ready;
  tl::expected<void, std::string> result;
  std::vector<std::pair<std::string, std::string>> installed;  // package bytes, signature text
  std::vector<fs::path> paths;

  tl::expected<void, std::string> can_install(const std::string&) const override { return ready; }
  tl::expected<void, std::string> install(const fs::path& package, const fs::path& signature) override {
    // The contents are read during the call and kept as strings, since the file at this path is
    // gone by the time a test looks. Recording comes before returning result, so a failing install
    // leaves an entry too.
    installed.emplace_back(read_file(package), read_file(signature));
    paths.push_back(package);
    return result;
  }
};

// SetUp() publishes a signed package and a manifest offering 0.1.8; a test then adjusts installer
// if it needs to, calls start() once, and sends commands with call(). The server reads its routes
// per request, so offer() and route() still change what the next command sees after start().
class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "publish" / name, package);
    // The signature covers the file on disk and the server sends the package string, so both must
    // come from the same bytes or every download would be rejected.
    const auto sig = updatetest::sign_file(key, dir / "publish" / name, "test 0.1.8");
    signature_text = sig;
    updatetest::Route pkg;
    pkg.body = package;
    server.route("/pkg/" + name, pkg);
    offer("0.1.8");
  }

  // Replaces only the manifest. The URL, package and signature stay the same whatever version is
  // given, so signature_text must be set before the first call.
  void offer(const std::string& version) {
    updatetest::Route manifest;
    manifest.body = Json{{"version", version},
                         {"notes", "- fix: buzzer"},
                         {"pub_date", "2026-12-20"},
                         {"platforms",
                          {{std::string(updater::platform_key()),
                            {{"url", server.url("/pkg/" + name)}, {"signature", updatetest::base64(signature_text)}}}}}}
                        .dump();
    server.route("/latest.json", manifest);
  }

  // Copies the installer pointer into the options, so replacing the pointer has to happen before
  // this call. The return type stays void because the ASSERT_ macros leave by a plain return.
  void start(std::vector<PermissionGrant> grants = {{"updater:default", {}}}) {
    updater::Options options;
    options.installer = installer;
    options.download_dir = dir / "cache";
    // The server's certificate is issued by this test CA, so the plugin needs the CA certificate
    // to accept the HTTPS connection.
    options.extra_ca_pem = ca.cert_pem();
    Builder builder;
    builder.plugin(updater::plugin(options));
    grants.push_back({"core:event:default", {}});  // the page listens to the progress
    Config config = test_config(std::move(grants));
    // The running version that offers are compared with: 0.1.8 is an update, 0.1.7 and 0.1.6 are
    // not.
    config.version = "0.1.7";
    config.updater.endpoints = {server.url("/latest.json")};
    config.updater.pubkey = key.public_base64;
    built = build(std::move(builder), std::move(config));
    ASSERT_TRUE(built.app) << built.error;
    // As the page's downloadAndInstall does.
    ASSERT_TRUE(built.app->listen(std::string(updater::PROGRESS_EVENT)));
  }

  // Calls a command and runs the main thread until its answer arrives.
  Json call(const std::string& command) {
    auto& shell = *built.app;
    // Needs start() first, as it uses built.app. A missing answer throws after 60 s, which fails
    // the test instead of letting it compare an empty value.
    auto answer = shell.await(shell.send("plugin:updater|" + command), 60s);
    if (!answer) throw std::runtime_error(command + ": no answer");
    return *answer;
  }

  // Every "updater-progress" payload the page received so far.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& event : built.app->events()) {
      if (event.name == "updater-progress") out.push_back(event.payload);
    }
    return out;
  }

  // Compares whole paths with the server's request log, which shows whether a download was
  // attempted at all.
  bool requested(const std::string& path) const {
    for (const auto& p : server.requests()) {
      if (p == path) return true;
    }
    return false;
  }

  // Members are built in this order: key writes below dir, and server needs a certificate from ca.
  // Destruction runs backwards, so the application in built goes while the server and the folder
  // still exist.
  TempDir dir;
  updatetest::TestCa ca;
  updatetest::HttpsServer server{ca.issue({"127.0.0.1"})};
  updatetest::MinisignKey key = updatetest::generate_key(dir / "key");
  std::string name = "app_0.1.8_amd64.deb";
  // 300 * 1024 + 3 = 307203 bytes, the total that contentLength and the summed chunks must both
  // give.
  std::string package = std::string(300 * 1024, 'x') + "end";
  std::string signature_text;
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  Built built;
};

// One running application sees three manifests in turn. The last two checks find nothing and drop
// the 0.1.8 found first, which is why the final install request has nothing to use.
TEST_F(UpdaterPlugin, CheckAnswersTheUpdateRecordOrNull) {
  start();
  EXPECT_EQ(call("check"), (Json{{"ok", true},
                                 {"value",
                                  {{"version", "0.1.8"},
                                   {"current_version", "0.1.7"},
                                   {"date", "2026-12-20"},
                                   {"body", "- fix: buzzer"}}}}));
  offer("0.1.7");
  EXPECT_EQ(call("check"), (Json{{"ok", true}, {"value", nullptr}}));
  offer("0.1.6");
  EXPECT_EQ(call("check"), (Json{{"ok", true}, {"value", nullptr}}));
  // Nothing found, nothing to install.
  EXPECT_EQ(call("download_and_install")["error"], "there is no update to install: check for updates first");
}

TEST_F(UpdaterPlugin, DownloadAndInstallReportsProgressInOrderThenInstallsTheVerifiedPackage) {
  start();
  ASSERT_TRUE(call("check")["ok"]);
  EXPECT_EQ(call("download_and_install"), (Json{{"ok", true}, {"value", nullptr}}));

  const auto events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::uint64_t received = 0;
  // Skips the first and last events, checked above. With five events i takes 1, 2 and 3; writing i
  // + 1 on the left keeps the unsigned size from being decremented.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress") << events[i];
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());

  ASSERT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(installer->installed[0].first, package);
  // The manifest carries the signature in base64; the installer must receive the decoded text.
  EXPECT_EQ(installer->installed[0].second, signature_text);
  // Our copy goes once it is installed; a second install has nothing to use.
  EXPECT_FALSE(fs::exists(installer->paths[0]));
  EXPECT_EQ(call("install")["error"], "there is no downloaded update to install");
}

TEST_F(UpdaterPlugin, DownloadThenInstallAsTwoSteps) {
  start();
  EXPECT_EQ(call("install")["error"], "there is no downloaded update to install");
  EXPECT_EQ(call("download")["error"], "there is no update to download: check for updates first");
  ASSERT_TRUE(call("check")["ok"]);
  ASSERT_EQ(call("download"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(installer->installed.empty());
  ASSERT_EQ(call("install"), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(installer->installed[0].first, package);
}

TEST_F(UpdaterPlugin, ACopyThatCannotUpdateItselfRefusesBeforeDownloading) {
  // Set through the shared pointer, so the plugin's installer gives this refusal, and its text
  // must reach the page unchanged.
  installer->ready = tl::unexpected(std::string("runs from a build tree: build the new version instead"));
  start();
  ASSERT_TRUE(call("check")["ok"]);
  EXPECT_EQ(call("download_and_install")["error"], "runs from a build tree: build the new version instead");
  EXPECT_FALSE(requested("/pkg/" + name)) << "the package was downloaded for nothing";
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(installer->installed.empty());
}

TEST_F(UpdaterPlugin, FailuresReachThePageAndLeaveNoPackageBehind) {
  installer->result = tl::unexpected(std::string("the update was cancelled at the password prompt"));
  start();
  ASSERT_TRUE(call("check")["ok"]);
  EXPECT_EQ(call("download_and_install")["error"], "the update was cancelled at the password prompt");
  ASSERT_EQ(installer->paths.size(), 1u);
  EXPECT_FALSE(fs::exists(installer->paths[0]));

  // A package that is not the one signed never reaches the installer.
  updatetest::Route evil;
  // One byte more than the signed package, while the manifest still carries the signature of the
  // original.
  evil.body = package + "!";
  server.route("/pkg/" + name, evil);
  ASSERT_TRUE(call("check")["ok"]);
  const auto answer = call("download_and_install");
  EXPECT_NE(answer["error"].get<std::string>().find("rejected and deleted: its signature does not match"),
            std::string::npos)
      << answer;
  // The single entry is from the first attempt; the altered package added none.
  EXPECT_EQ(installer->installed.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "cache"));
}

TEST_F(UpdaterPlugin, CloseForgetsTheUpdateAndWithoutAnInstallerNothingInstalls) {
  // Must come before start(), which hands the pointer to the plugin.
  installer = nullptr;
  start();
  ASSERT_TRUE(call("check")["ok"]);
  EXPECT_NE(call("download_and_install")["error"].get<std::string>().find("this build cannot install updates"),
            std::string::npos);
  // After this, download gives the same answer as if no check had been made.
  EXPECT_EQ(call("close"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("download")["error"], "there is no update to download: check for updates first");
}

TEST_F(UpdaterPlugin, EachCommandNeedsItsPermission) {
  start({{"updater:allow-check", {}}});
  EXPECT_TRUE(call("check")["ok"]);
  EXPECT_TRUE(call("close")["ok"]);
  // The earlier check and close were allowed, so these refusals must name the permission and not a
  // missing update.
  for (const char* command : {"download", "install", "download_and_install"}) {
    const auto answer = call(command);
    EXPECT_FALSE(answer["ok"]) << command;
    EXPECT_NE(answer["error"].get<std::string>().find("not allowed"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace appshell::testing
