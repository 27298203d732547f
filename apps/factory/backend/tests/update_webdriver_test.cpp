// The application update in the real window, driven through WebKitWebDriver:
// a loopback HTTPS release server (a throwaway authority that only this test
// build trusts, a package signed at test time with minisign) offers a newer
// version at start-up; the dialog shows its notes and the download's
// progress, the verified package reaches the install helper's stand-in, and
// the page restarts the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "appshell/updater/manifest.hpp"
#include "updatetest/https_server.hpp"
#include "updatetest/minisign_cli.hpp"
#include "updatetest/test_ca.hpp"
#include "vx40b/test_support.hpp"
#include "webdriver_client.hpp"

namespace vx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Driver;
using testing::Json;
using testing::click_xpath;
using testing::poll;
using test_support::write_file;
using testing::shown_text;
using testing::read_file;

constexpr const char* MANIFEST_PATH = "/dist/vx40b/factory/latest.json";
constexpr const char* PACKAGE_NAME = "vx40b-factory_0.2.0_amd64.deb";

// Several megabytes, so that the download reports progress in many chunks.
std::string package_bytes() {
  std::string out(6 * 1024 * 1024 + 321, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return out;
}

// The running copies of the application whose environment holds `marker`
// (this test's own endpoint): the restarted program is stopped without
// touching anyone else's.
std::vector<pid_t> programs_with(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path program = fs::canonical(APP_BINARY, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error) != program) continue;
    if (read_file(entry.path() / "environ").find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

TEST(UpdateWindow, OffersTheUpdateAtStartInstallsItThroughTheHelperAndRestarts) {
  if (std::getenv("APPSHELL_NO_XVFB")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(fs::exists(DRIVER_BINARY)) << "WebKitWebDriver (webkit2gtk-driver) is missing";

  char dir_template[] = "/tmp/vx40b-update-window-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  // At the end, also after a failure: the program that restarted belongs to
  // no driver session any more, and the folder goes.
  struct CleanUp {
    fs::path dir;
    std::string marker;
    ~CleanUp() {
      if (!marker.empty()) {
        for (pid_t pid : programs_with(marker)) ::kill(pid, SIGTERM);
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } clean_up{dir, {}};

  // The release: a signed package and the manifest that offers it.
  updatetest::TestCa ca;
  updatetest::HttpsServer server(ca.issue({"127.0.0.1"}));
  const updatetest::MinisignKey key = updatetest::generate_key(dir / "key");
  const std::string package = package_bytes();
  const fs::path published = dir / "publish" / PACKAGE_NAME;
  write_file(published, package);
  const std::string signature = updatetest::sign_file(key, published, "vx40b-factory 0.2.0");
  updatetest::Route package_route;
  package_route.file = published;
  server.route(std::string("/pkg/") + PACKAGE_NAME, package_route);
  updatetest::Route manifest;
  manifest.content_type = "application/json";
  manifest.body = Json{{"version", "0.2.0"},
                       {"notes", "## Tester\n- fix: Retry after a failed flash\n  of a tester in update mode\n"
                                 "* feature: release notes in the update dialog"},
                       {"pub_date", "2026-11-02T10:00:00Z"},
                       {"platforms",
                        {{std::string(appshell::updater::platform_key()),
                          {{"url", server.url(std::string("/pkg/") + PACKAGE_NAME)},
                           {"signature", updatetest::base64(signature)}}}}}}
                      .dump();
  server.route(MANIFEST_PATH, manifest);
  write_file(dir / "ca.pem", ca.cert_pem());
  fs::create_directories(dir / "cache");
  fs::create_directories(dir / "data");

  // The install helper's stand-in keeps what it was handed and waits for the
  // test, so the dialog can be seen while it installs.
  const fs::path runner = dir / "install-helper";
  write_file(runner,
             "#!/bin/sh\n"
             "cp \"$1\" '" + (dir / "installed.deb").string() + "' && cp \"$2\" '" +
                 (dir / "installed.minisig").string() + "' || exit 1\n"
             "i=0\n"
             "while [ ! -e '" + (dir / "go").string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n");
  fs::permissions(runner, fs::perms::owner_all);

  const std::string endpoint = server.url(MANIFEST_PATH);
  clean_up.marker = "VX40B_TEST_UPDATE_ENDPOINT=" + endpoint;
  // The start-up check follows the policy; nothing here may turn it off.
  ::unsetenv("VX40B_UPDATE_CHECK");
  {
    Driver driver({"VX40B_TEST_UPDATE_ENDPOINT=" + endpoint, "VX40B_TEST_UPDATE_PUBKEY=" + key.public_base64,
                   "VX40B_TEST_UPDATE_CA=" + (dir / "ca.pem").string(),
                   "VX40B_TEST_UPDATE_INSTALL=" + runner.string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
                   "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_STATE_HOME=" + (dir / "state").string()});
    ASSERT_TRUE(driver.ready()) << "the driver did not come up";
    ASSERT_TRUE(driver.start(APP_BINARY)) << "no session (is automation allowed?)";

    // Offered at start, without the operator asking.
    const std::string title = "//h2[normalize-space(.)='VX40B Factory 0.2.0 is available']";
    ASSERT_TRUE(poll(60s, [&] { return driver.find_xpath(title); })) << "the update was never offered";
    EXPECT_EQ(shown_text(driver, "[data-testid=\"release-notes\"]").value_or(""),
              "Tester\nFixed: Retry after a failed flash of a tester in update mode\nNew: release notes in the update dialog");
    EXPECT_TRUE(std::regex_match(shown_text(driver, "[data-testid=\"update-versions\"]").value_or(""),
                                 std::regex("You have 0\\.1\\.7 · released \\S+")));

    // What the page is told while it downloads: the shell's events, and the captions shown.
    ASSERT_TRUE(driver.script(R"js(
      window.__progress = [];
      window.__captions = [];
      window.__VX40B_SHELL__.listen('updater-progress', (e) => window.__progress.push(e.payload));
      new MutationObserver(() => {
        const caption = document.querySelector('[data-testid="update-caption"]')?.textContent ?? null;
        if (caption !== null && caption !== window.__captions.at(-1)) window.__captions.push(caption);
      }).observe(document, { subtree: true, childList: true, characterData: true });
      return true;
    )js"));
    ASSERT_TRUE(click_xpath(driver, "//button[normalize-space(.)='Install now']"));

    // The verified package reaches the helper's stand-in.
    ASSERT_TRUE(poll(60s, [&]() -> std::optional<bool> {
      if (fs::exists(dir / "installed.minisig")) return true;
      return std::nullopt;
    })) << "the install helper was never run";
    EXPECT_TRUE(read_file(dir / "installed.deb") == package) << "the helper got other bytes than were published";
    EXPECT_EQ(read_file(dir / "installed.minisig"), signature);

    auto caption = poll(20s, [&]() -> std::optional<std::string> {
      auto text = shown_text(driver, "[data-testid=\"update-caption\"]");
      return text == "Installing…" ? text : std::nullopt;
    });
    EXPECT_TRUE(caption) << "the dialog did not show the installation";
    EXPECT_TRUE(driver.find_xpath("//button[normalize-space(.)='Installing…' and @disabled]"));
    driver.screenshot(std::string(ARTIFACT_DIR) + "/update-window-installing.png");

    auto progress = driver.script("return window.__progress;");
    ASSERT_TRUE(progress && progress->is_array() && progress->size() >= 3) << (progress ? progress->dump() : "none");
    EXPECT_EQ((*progress)[0]["event"], "Started");
    EXPECT_EQ((*progress)[0]["data"]["contentLength"], package.size());
    EXPECT_EQ(progress->back()["event"], "Finished");
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < progress->size(); ++i) {
      EXPECT_EQ((*progress)[i]["event"], "Progress");
      received += (*progress)[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());

    // Captions only ever move forward, from the download to the installation.
    auto captions = driver.script("return window.__captions;");
    ASSERT_TRUE(captions && captions->is_array() && !captions->empty());
    int last_percent = -1;
    for (const auto& shown : *captions) {
      std::smatch match;
      const std::string text = shown.get<std::string>();
      if (std::regex_match(text, match, std::regex("Downloading… (\\d+)%"))) {
        const int percent = std::stoi(match[1]);
        EXPECT_GE(percent, last_percent) << captions->dump();
        last_percent = percent;
      } else {
        EXPECT_TRUE(text == "Downloading…" || text == "Installing…") << text;
      }
    }
    EXPECT_EQ(captions->back(), "Installing…");

    // The helper ends and the page restarts the program: the same process runs
    // the program afresh, and the new start writes to the log after the
    // restart's own record.
    const std::vector<pid_t> programs = programs_with(clean_up.marker);
    ASSERT_EQ(programs.size(), 1u);
    const fs::path log = dir / "state" / "vx40b-factory" / "logs" / "vx40b-factory.log";
    write_file(dir / "go", "");
    const std::string restart_record = "[appshell::process] restarting";
    EXPECT_TRUE(poll(60s, [&]() -> std::optional<bool> {
      const std::string text = read_file(log);
      const std::size_t at = text.find(restart_record);
      if (at == std::string::npos) return std::nullopt;
      const std::size_t line_end = text.find('\n', at);
      if (line_end == std::string::npos || line_end + 1 >= text.size()) return std::nullopt;
      return true;
    })) << "no restart and new start in the log:\n" << read_file(log);
    EXPECT_EQ(programs_with(clean_up.marker), programs) << "the restart started another process instead of running the program afresh";
  }
}

}  // namespace
}  // namespace vx40b::factory
