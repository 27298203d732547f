// The URL opener refuses everything but mailto:, tel:, http: and https:,
// and never launches anything in tests.
#include <gtest/gtest.h>

#include "appshell/opener.hpp"
#include "core_fixture.hpp"
#include "appshell/recording_launcher.hpp"

namespace appshell::testing {
namespace {

struct UrlCase {
  std::string name;
  std::string url;
  std::vector<std::string> scope;
  std::string error;  // empty: allowed
};

class CheckUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CheckUrlTest, DecidesAsExpected) {
  const auto& c = GetParam();
  auto result = opener::check_url(c.url, c.scope);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

const std::vector<std::string> app_scope{"mailto:*", "tel:*", "http://*", "https://*"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUrlTest,
    ::testing::Values(
        UrlCase{"https", "https://example.com/a?b=c", app_scope, ""},
        UrlCase{"http", "http://example.com", app_scope, ""},
        UrlCase{"mailto", "mailto:someone@example.com", app_scope, ""},
        UrlCase{"tel", "tel:+4912345", app_scope, ""},
        UrlCase{"upper_case_scheme_without_scope", "HTTPS://EXAMPLE.COM", {}, ""},
        UrlCase{"file", "file:///etc/passwd", app_scope,
                "refused to open file:///etc/passwd: file URLs are not opened (only mailto:, tel:, http: and https:)"},
        UrlCase{"javascript", "javascript:alert(1)", app_scope,
                "refused to open javascript:alert(1): javascript URLs are not opened (only mailto:, tel:, http: and "
                "https:)"},
        UrlCase{"own_scheme", "vx40b://app/index.html", app_scope,
                "refused to open vx40b://app/index.html: vx40b URLs are not opened (only mailto:, tel:, http: and "
                "https:)"},
        UrlCase{"plain_path", "/etc/passwd", app_scope, "refused to open /etc/passwd: not a URL"},
        UrlCase{"line_break", "https://example.com/\nx", app_scope,
                "refused to open https://example.com/\nx: line breaks in a URL"},
        UrlCase{"outside_scope", "mailto:a@b.c", {"https://*"},
                "refused to open mailto:a@b.c: not allowed by the opener scope"},
        UrlCase{"scope_is_case_sensitive", "HTTPS://EXAMPLE.COM", app_scope,
                "refused to open HTTPS://EXAMPLE.COM: not allowed by the opener scope"}),
    [](const auto& test) { return test.param.name; });

TEST(GlobMatch, StarsMatchAnyRun) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"https://*", "https://x.y/z", true},
                                         {"https://*", "http://x", false},
                                         {"*.example.com", "a.b.example.com", true},
                                         {"a*b*c", "aXXbYYc", true},
                                         {"a*b*c", "aXXbYY", false},
                                         {"exact", "exact", true},
                                         {"exact", "exactly", false},
                                         {"*", "", true}}) {
    EXPECT_EQ(opener::matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

struct Opened {
  Built built;
  std::shared_ptr<RecordingLauncher> launcher;
};

Opened with_launcher() {
  auto launcher = std::make_shared<RecordingLauncher>();
  Builder builder;
  builder.plugin(opener::plugin(launcher));
  auto built = build(std::move(builder), test_config({{"opener:allow-open-url", app_scope},
                                                      {"opener:allow-reveal-item-in-dir", {}}}));
  return {std::move(built), launcher};
}

TEST(OpenerPlugin, OpensAllowedUrlsThroughTheLauncher) {
  auto [built, launcher] = with_launcher();
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "plugin:opener|open_url", {{"url", "https://example.com"}}),
            Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(invoke(built, "plugin:opener|open_url", {{"url", "mailto:qa@example.com"}}),
            Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(launcher->opened, (std::vector<std::string>{"https://example.com", "mailto:qa@example.com"}));
}

TEST(OpenerPlugin, RefusesFileUrlsWithoutLaunching) {
  auto [built, launcher] = with_launcher();
  ASSERT_TRUE(built.app) << built.error;
  auto reply = invoke(built, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  EXPECT_EQ((*reply)["error"],
            "refused to open file:///etc/passwd: file URLs are not opened (only mailto:, tel:, http: and https:)");
  EXPECT_TRUE(launcher->opened.empty());
}

TEST(OpenerPlugin, RevealGoesToTheLauncher) {
  auto [built, launcher] = with_launcher();
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp/results.csv"}}),
            Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(launcher->revealed, std::vector<std::string>{"/tmp/results.csv"});
}

TEST(OpenerPlugin, InjectedLauncherAlsoServesTheWindowsLinks) {
  auto [built, launcher] = with_launcher();
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(built.core->services().launcher.get(), launcher.get());
}

struct NavigationCase {
  std::string uri;
  bool new_window;
  bool gesture;
  detail::Navigation expected;
};

void expect_navigation(const Config& config, const std::vector<NavigationCase>& cases) {
  auto context = headless::make_context(config, fixture_assets());
  ASSERT_TRUE(context) << context.error();
  for (const auto& c : cases) {
    EXPECT_EQ(detail::classify_navigation(*context, c.uri, c.new_window, c.gesture), c.expected)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
  }
}

TEST(Navigation, StaysOnTheAppOrigin) {
  using detail::Navigation;
  expect_navigation(test_config({}), {
                                         {"vx40b://app/index.html", false, false, Navigation::allow},
                                         {"vx40b://app/other.html#x", false, true, Navigation::allow},
                                         {"vx40b://app/index.html", true, true, Navigation::block},
                                         {"vx40b://app.evil/index.html", false, true, Navigation::block},
                                         {"https://example.com", false, true, Navigation::external},
                                         {"https://example.com", true, true, Navigation::external},
                                         {"https://example.com", false, false, Navigation::block},
                                         {"mailto:a@b.c", false, true, Navigation::external},
                                         {"tel:123", false, true, Navigation::external},
                                         {"file:///etc/passwd", false, true, Navigation::block},
                                         {"about:blank", false, true, Navigation::block},
                                         {"data:text/html,hi", false, true, Navigation::block},
                                         {"javascript:alert(1)", false, true, Navigation::block},
                                         // Without a configured development server its
                                         // address is just another web page.
                                         {"http://127.0.0.1:1430/", false, false, Navigation::block},
                                         {"http://127.0.0.1:1430/", false, true, Navigation::external},
                                     });
}

TEST(Navigation, StaysOnTheDevServerWhenConfigured) {
  using detail::Navigation;
  expect_navigation(with_dev_server(test_config({})),
                    {
                        {"http://127.0.0.1:1430/", false, false, Navigation::allow},
                        {"http://127.0.0.1:1430/index.html?t=2", false, true, Navigation::allow},
                        {"http://127.0.0.1:1430/", true, true, Navigation::block},
                        {"vx40b://app/index.html", false, false, Navigation::allow},
                        {"http://127.0.0.1:1431/", false, false, Navigation::block},
                        {"http://127.0.0.1:14300/", false, false, Navigation::block},
                        {"http://localhost:1430/", false, false, Navigation::block},
                        {"http://127.0.0.1:1430@evil.example/", false, false, Navigation::block},
                        {"https://example.com", false, false, Navigation::block},
                        {"https://example.com", false, true, Navigation::external},
                    });
}

}  // namespace
}  // namespace appshell::testing
