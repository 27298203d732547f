// The compiled-in configuration as the shell receives it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <cstdlib>
#include <sodium.h>

#include "app_context.hpp"
#include "appshell/json.hpp"
#include "factory_config.hpp"

namespace vx40b::factory {
namespace {

// The policy for the start page is matched against one full pattern, so both the order and the
// exact text of the directives count. The parentheses capture the script hash for the two checks
// after the match.
TEST(AppContext, PolicyHasExactlySixDirectivesAndOneScriptHash) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const std::string policy = context->csp_for("/index.html");
  const std::regex expected(
      "default-src 'self'; "
      "connect-src 'self' vx40b-ipc: vx40b-ipc://localhost; "
      "script-src 'self' ('sha256-[A-Za-z0-9+/]{43}='); "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: vx40b: vx40b://app; "
      "font-src 'self' data:");
  std::smatch match;
  // regex_match has to cover the whole string, unlike regex_search: a seventh directive, a second
  // script hash or a trailing semicolon makes it fail.
  ASSERT_TRUE(std::regex_match(policy, match, expected)) << policy;
  // The captured text includes its quotes: 8 characters for 'sha256- with the opening quote, 43
  // Base64 digits, one = and the closing quote make 53. A SHA-256 digest of 32 bytes encodes to 44
  // characters, the last one padding.
  EXPECT_EQ(match[1].str().size(), 53u);
  // bridge_hash must hold the same quoted form, not the bare digest, for this comparison to
  // succeed.
  EXPECT_EQ(match[1].str(), context->bridge_hash);
  for (const char* absent : {"frame-src", "object-src", "worker-src", "child-src"}) {
    EXPECT_EQ(policy.find(absent), std::string::npos) << absent << " falls back to default-src";
  }
}

TEST(AppContext, MainWindow) {
  auto config = app_config();
  // Asserted rather than expected, because front() on an empty list is undefined.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "VX40B Factory");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(1100, 700));
  EXPECT_TRUE(main.page_confirms_close);
  EXPECT_EQ(main.close_hold_timeout, std::chrono::milliseconds(3000));
}

// The program embeds the page built in its build directory, never a
// stand-in: the operator interface's document with its one module script.
TEST(AppContext, EmbedsTheBuiltPage) {
  const auto* index = factory_assets().find("/index.html");
  ASSERT_NE(index, nullptr);
  // A failed decompression becomes an empty page, so the searches below report it as missing text.
  const auto html = appshell::decompress(*index).value_or("");
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos) << html;
  // The search stops after "index-", leaving the rest of the script's file name free to change
  // between builds.
  EXPECT_NE(html.find("src=\"/assets/index-"), std::string::npos) << html;
  // Counts over the whole asset table and not just what the page refers to, so a second script
  // file fails the test even if no tag loads it.
  std::size_t scripts = 0;
  for (const auto& asset : factory_assets().assets) {
    scripts += std::string_view(asset.path).ends_with(".js") ? 1 : 0;
  }
  EXPECT_EQ(scripts, 1u);
}

TEST(AppContext, ProductAndUpdater) {
  auto config = app_config();
  EXPECT_EQ(config.product_name, "VX40B Factory");
  EXPECT_EQ(config.package_name, "vx40b-factory");
  // package.json is read when the test runs, while config.version was fixed at build time; a
  // program built before a version change therefore fails here.
  std::ifstream package(PACKAGE_JSON);
  const auto version = appshell::Json::parse(package).at("version").get<std::string>();
  EXPECT_EQ(config.version, version) << "the version comes from the page's package.json alone";
  EXPECT_EQ(config.identifier.size(), 26u);
  EXPECT_TRUE(config.identifier.ends_with(".vx40b-factory"));
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_EQ(config.updater.endpoints[0],
            std::string("https://") + build::UPDATE_HOST + "/dist/vx40b/factory/latest.json");

  // The key is the Base64 of a two-line minisign public-key file.
  const auto& key = config.updater.pubkey;
  // Four Base64 characters carry three bytes, so 152 characters decode to at most 114 bytes and a
  // buffer of key.size() bytes is large enough.
  EXPECT_EQ(key.size(), 152u);
  std::vector<unsigned char> decoded(key.size());
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, the call fails unless the whole text is valid
  // Base64; the ORIGINAL variant also requires the padding.
  ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), key.c_str(), key.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // The buffer is longer than the decoded data, so it is cut to the reported length; otherwise
  // trailing zero bytes would end up in the text.
  std::string file(decoded.begin(), decoded.begin() + static_cast<long>(length));
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  // One line break ends the comment line and one ends the key line, so a file without its final
  // newline fails.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

// Test builds let the environment point the updater at a test server; a
// release build (VX40B_UPDATER_TEST_HOOKS off) has no such code at all.
TEST(AppContext, TestBuildsTakeTheUpdateServerFromTheEnvironment) {
#if VX40B_UPDATER_TEST_HOOKS
  ::setenv("VX40B_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:4443/latest.json", 1);
  ::setenv("VX40B_TEST_UPDATE_PUBKEY", "dGVzdCBrZXk=", 1);
  // The configuration has to be built between setting and unsetting the variables, as it takes
  // their values during this call.
  auto config = app_config();
  ::unsetenv("VX40B_TEST_UPDATE_ENDPOINT");
  ::unsetenv("VX40B_TEST_UPDATE_PUBKEY");
  EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{"https://127.0.0.1:4443/latest.json"});
  EXPECT_EQ(config.updater.pubkey, "dGVzdCBrZXk=");
  // A fresh call after the variables are gone must no longer give the test key, which shows that
  // the override is not kept from one call to the next.
  EXPECT_NE(app_config().updater.pubkey, "dGVzdCBrZXk=");
#else
  GTEST_SKIP() << "a release build: no test settings exist";
#endif
}

TEST(AppContext, WindowIconIsA32PixelRgbaPng) {
  const auto& png = app_config().window_icon_png;
  // The highest offset read below is 25, so 26 bytes are the least that make the reads valid.
  ASSERT_GE(png.size(), 26u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG stores its numbers with the highest byte first: the bytes 00 00 00 20 (hex) give 32. Each
  // char goes through uint8_t because a signed char of 0x80 or more would otherwise extend its
  // sign into the upper bits.
  auto be32 = [&png](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The 8-byte signature is followed by a 4-byte chunk length, which puts the chunk type at 12,
  // the width at 16, the height at 20, the bit depth at 24 and the colour type at 25.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(std::uint8_t(png[24]), 8) << "8 bits per channel";
  EXPECT_EQ(std::uint8_t(png[25]), 6) << "RGBA: 32 x 32 x 4 = 4,096 bytes of pixels";
}

TEST(AppContext, OnlyTheWindowMainHasTheCapability) {
  auto config = app_config();
  ASSERT_EQ(config.capabilities.size(), 1u);
  EXPECT_EQ(config.capabilities[0].identifier, "main-capability");
  // The complete list is compared, so granting this capability to a second window fails here.
  EXPECT_EQ(config.capabilities[0].windows, std::vector<std::string>{"main"});
}

// Only a build configured for the development server trusts another origin;
// every other build answers and shows the embedded page alone.
TEST(AppContext, TrustedOriginsFollowTheBuild) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const auto& main = context->config.windows.front();
#if VX40B_DEV_SERVER
  const std::vector<std::string> trusted{"vx40b://app", build::DEV_SERVER_ORIGIN};
  EXPECT_EQ(context->window_url(main), std::string(build::DEV_SERVER_ORIGIN) + "/index.html");
#else
  const std::vector<std::string> trusted{"vx40b://app"};
  EXPECT_EQ(context->window_url(main), "vx40b://app/index.html");
  EXPECT_FALSE(context->trusts("http://127.0.0.1:1430/")) << "not even the development server's usual port";
#endif
  // Compares the complete list in order: the embedded page's origin comes first in both kinds of
  // build, and an additional origin fails the test.
  EXPECT_EQ(context->trusted(), trusted);
  EXPECT_TRUE(context->trusts("vx40b://app/index.html"));
}

}  // namespace
}  // namespace vx40b::factory
