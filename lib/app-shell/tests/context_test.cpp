// The context derived from a configuration: policy text with its hashes,
// the bridge script, and the checks on the configuration.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace appshell::testing {
namespace {

// The quotes belong to the returned text, so a result can be joined into a policy directive as it
// stands, which the csp_for expectations below do.
TEST(Sha256Source, KnownDigests) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters with padding. The 7 of
  // sha256- and the two quotes bring that to 53, whatever the input.
  EXPECT_EQ(sha256_source("x").size(), 53u);
}

// A browser compares a policy hash with the exact bytes of an inline script. A script changed
// after hashing would be refused by the page's own policy, so the two fields must stay in step.
TEST(Context, BridgeHashIsTheHashOfTheInjectedScript) {
  auto context = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->bridge_hash, sha256_source(context->bridge_script));
  EXPECT_NE(context->bridge_script.find("\"1.2.3\""), std::string::npos) << "the version is part of the script";
  EXPECT_NE(context->bridge_script.find("a headless shell has no page"), std::string::npos)
      << "the backend's transport is part of the script";
}

// The key has 32 lower-case hex digits, enough to write 16 bytes. It stands in the script as a
// string literal, so the script and its hash also differ from one context to the next and must be
// taken from the same context.
TEST(Context, EachContextHasItsOwnUnguessableBridgeKey) {
  auto first = headless::make_context(test_config({}), fixture_assets());
  auto second = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bridge_key.size(), 32u);
  EXPECT_EQ(first->bridge_key.find_first_not_of("0123456789abcdef"), std::string::npos) << first->bridge_key;
  EXPECT_NE(first->bridge_key, second->bridge_key);
  EXPECT_NE(first->bridge_script.find("\"" + first->bridge_key + "\""), std::string::npos);
}

// Hashes follow the directive's own sources, the bridge hash first and the page's inline scripts
// after it. The whole policy is compared, so a hash that strayed into default-src or style-src
// would fail too; style-src gets none because test_config exempts it.
TEST(Context, ScriptHashesGoToScriptSrcOnly) {
  auto context = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(context) << context.error();
  const std::string inline_hash = sha256_source("window.inlineRan = true;");
  EXPECT_EQ(context->csp_for("/index.html"),
            "default-src 'self'; script-src 'self' " + context->bridge_hash + " " + inline_hash +
                "; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(context->csp_for("/app.js"),
            "default-src 'self'; script-src 'self' " + context->bridge_hash + "; style-src 'self' 'unsafe-inline'")
      << "other pages get the one bridge hash but no inline hashes of index.html";
}

// Once a directive holds a hash, browsers ignore 'unsafe-inline' in it. The exemption in
// test_config keeps that from happening; clearing it here lets the hash of the page's inline style
// in.
TEST(Context, StyleHashesAreAddedUnlessExempt) {
  auto config = test_config({});
  config.csp_hash_exempt.clear();
  auto context = headless::make_context(config, fixture_assets());
  ASSERT_TRUE(context) << context.error();
  auto policy = context->csp_for("/index.html");
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' " + sha256_source("body { margin: 0; }")),
            std::string::npos)
      << policy;
}

// Each case changes one part of a fresh, valid configuration, so the error can come from that
// change alone. Messages are compared whole, names included.
TEST(Context, ConfigurationErrors) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"no window", [](Config& c) { c.windows.clear(); }, "the configuration has no window"},
           {"missing page", [](Config& c) { c.windows[0].url = "nope.html"; },
            "window main shows nope.html, which is not an embedded asset"},
           {"label twice", [](Config& c) { c.windows.push_back(c.windows[0]); }, "window label main is used twice"},
           {"below minimum",
            [](Config& c) {
              // A width of 1000 against a minimum of 1100 is refused. The height is left alone, so
              // one dimension is enough.
              c.windows[0].min_width = 1100;
              c.windows[0].width = 1000;
            },
            "window main is smaller than its minimum size"},
           {"directive twice", [](Config& c) { c.csp.push_back({"script-src", {"'none'"}}); },
            "policy directive script-src is given twice"},
           {"no policy", [](Config& c) { c.csp.clear(); }, "the configuration has no content-security policy"},
       }) {
    auto config = test_config({});
    c.change(config);
    auto context = headless::make_context(config, fixture_assets());
    ASSERT_FALSE(context) << c.name;
    EXPECT_EQ(context.error(), c.error) << c.name;
  }
}

TEST(Context, TrustedOriginErrors) {
  struct Case {
    std::string origin;
    std::string error;  // empty: accepted
  };
  auto not_loopback = [](const std::string& origin) {
    return "trusted origin " + origin + " is neither the page origin nor an http origin on the loopback address";
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:1430", ""},
           {"http://127.0.0.1:1", ""},
           {"http://127.0.0.1:65535", ""},
           {"http://[::1]:5173", ""},
           {"https://example.com", not_loopback("https://example.com")},
           {"http://example.com:1430", not_loopback("http://example.com:1430")},
           {"http://localhost:1430", not_loopback("http://localhost:1430")},
           {"https://127.0.0.1:1430", not_loopback("https://127.0.0.1:1430")},
           {"http://127.0.0.1", not_loopback("http://127.0.0.1")},
           {"http://127.0.0.1:", not_loopback("http://127.0.0.1:")},
           {"http://127.0.0.1:1430/", not_loopback("http://127.0.0.1:1430/")},
           {"http://127.0.0.1:65536", not_loopback("http://127.0.0.1:65536")},
           {"http://127.0.0.1:01430", not_loopback("http://127.0.0.1:01430")},
           {"http://127.0.0.1:14a0", not_loopback("http://127.0.0.1:14a0")},
           {"http://127.0.0.10:1430", not_loopback("http://127.0.0.10:1430")},
           {"vx40b://app/", not_loopback("vx40b://app/")},
           {"", not_loopback("")},
       }) {
    auto config = test_config({});
    config.trusted_origins.push_back(c.origin);
    auto context = headless::make_context(config, fixture_assets());
    if (c.error.empty()) {
      // The error text is streamed only when the expectation fails, so an accepted context is not
      // asked for one.
      EXPECT_TRUE(context) << c.origin << ": " << context.error();
    } else {
      ASSERT_FALSE(context) << c.origin;
      EXPECT_EQ(context.error(), c.error) << c.origin;
    }
  }
}

// A window's address is the content origin, a slash and the window's url. With no content origin
// set, the page origin takes that place.
TEST(Context, WindowsLoadFromTheContentOrigin) {
  auto embedded = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(embedded->window_url(embedded->config.windows.front()), "vx40b://app/index.html");

  // The development server serves pages the embedded table does not have.
  auto config = with_dev_server(test_config({}));
  // With pages embedded, a name like this is refused, as in the missing page case above. A
  // separate content origin lifts that check.
  config.windows.front().url = "only-on-the-server.html";
  auto dev = headless::make_context(config, fixture_assets());
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->window_url(dev->config.windows.front()), "http://127.0.0.1:1430/only-on-the-server.html");

  // Setting content_origin alone is not enough: with_dev_server also adds the origin to
  // trusted_origins, and this case leaves that step out.
  auto untrusted = test_config({});
  untrusted.content_origin = "http://127.0.0.1:1430";
  auto refused = headless::make_context(untrusted, fixture_assets());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the windows load their pages from http://127.0.0.1:1430, which is not a trusted origin");

  // Naming the page origin outright gives the same address as leaving it unset and needs no entry
  // among the trusted origins.
  auto named = test_config({});
  named.content_origin = "vx40b://app";
  auto page = headless::make_context(named, fixture_assets());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->window_url(page->config.windows.front()), "vx40b://app/index.html");
}

// The application names the shell's schemes, host, global and handler; they
// reach URLs, a signal name and scripts, so only plain forms are taken.
TEST(Context, NamesComeFromTheConfigurationInAPlainForm) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: accepted
  };
  // A scheme starts with a lower-case letter and may go on with plus, dot and hyphen; the host may
  // begin with a digit but holds no dot; the global may begin with a dollar sign. https is well
  // formed but still refused, and two schemes that are each fine are refused when equal.
  for (const auto& c : std::vector<Case>{
           {"own_names", [](Config& c) { c.page_scheme = "acme+x.y-z"; c.bridge_global = "$acme_1"; }, ""},
           {"host_with_digits", [](Config& c) { c.page_host = "1-app"; }, ""},
           {"no_scheme", [](Config& c) { c.page_scheme.clear(); }, "\"\" cannot serve as a URI scheme of the shell"},
           {"upper_case_scheme", [](Config& c) { c.page_scheme = "Acme"; },
            "\"Acme\" cannot serve as a URI scheme of the shell"},
           {"scheme_with_digit_first", [](Config& c) { c.ipc_scheme = "1pc"; },
            "\"1pc\" cannot serve as a URI scheme of the shell"},
           {"web_scheme", [](Config& c) { c.page_scheme = "https"; },
            "\"https\" cannot serve as a URI scheme of the shell"},
           {"same_schemes", [](Config& c) { c.ipc_scheme = c.page_scheme; },
            "the page scheme and the IPC scheme must differ"},
           {"host_with_dot", [](Config& c) { c.page_host = "app.evil"; },
            "\"app.evil\" cannot serve as the page host"},
           {"global_with_dot", [](Config& c) { c.bridge_global = "a.b"; },
            "\"a.b\" cannot serve as the bridge's global name"},
           {"global_with_quote", [](Config& c) { c.bridge_global = "a'"; },
            "\"a'\" cannot serve as the bridge's global name"},
           {"handler_with_dash", [](Config& c) { c.message_handler = "a-b"; },
            "\"a-b\" cannot serve as the message handler's name"},
           {"no_handler", [](Config& c) { c.message_handler.clear(); },
            "\"\" cannot serve as the message handler's name"},
       }) {
    auto config = test_config({});
    c.change(config);
    auto context = headless::make_context(config, fixture_assets());
    if (c.error.empty()) {
      ASSERT_TRUE(context) << c.name << ": " << context.error();
      EXPECT_EQ(context->page_origin(), config.page_scheme + "://" + config.page_host) << c.name;
      EXPECT_NE(context->bridge_script.find("\"" + config.bridge_global + "\""), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(context) << c.name;
      EXPECT_EQ(context.error(), c.error) << c.name;
    }
  }
}

TEST(PageOrigin, OnlyThePageOrigin) {
  auto context = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(context) << context.error();
  struct Case {
    std::string uri;
    bool app;
  };
  for (const auto& c : std::vector<Case>{{"vx40b://app", true},
                                         {"vx40b://app/", true},
                                         {"vx40b://app/index.html?x#y", true},
                                         {"vx40b://app?x", true},
                                         {"vx40b://application/", false},
                                         {"vx40b://app.evil/", false},
                                         {"vx40b://app:80/", false},
                                         {"VX40B://app/", false},
                                         {"https://app/", false},
                                         {"vx40b-ipc://localhost/", false},
                                         {"", false}}) {
    EXPECT_EQ(context->is_page_uri(c.uri), c.app) << c.uri;
  }
}

}  // namespace
}  // namespace appshell::testing
