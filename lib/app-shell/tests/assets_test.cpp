// The page's files as the scheme serves them: by exact path, with their MIME
// type and policy, and "not found" for everything else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core_fixture.hpp"
#include "html_inline.hpp"

namespace appshell::testing {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(FIXTURE_PAGES) + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ServeCase {
  std::string name;
  std::string uri;
  int status;
  std::string mime;
  std::string file;  // fixture file whose bytes the body must equal
};

class ServeAssetTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeAssetTest, Answers) {
  const auto& c = GetParam();
  auto context = headless::make_context(test_config({}), fixture_assets());
  ASSERT_TRUE(context) << context.error();
  auto response = detail::serve_asset(*context, c.uri);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.mime, c.mime);
  EXPECT_EQ(response.body, c.file.empty() ? "not found" : source_file(c.file));
  bool has_policy = false;
  for (const auto& [name, value] : response.headers) {
    has_policy |= name == "Content-Security-Policy" && value.starts_with("default-src 'self'");
  }
  EXPECT_TRUE(has_policy) << "every answer carries the policy";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeAssetTest,
    ::testing::Values(ServeCase{"root", "vx40b://app/", 200, "text/html", "/index.html"},
                      ServeCase{"bare_origin", "vx40b://app", 200, "text/html", "/index.html"},
                      ServeCase{"page", "vx40b://app/index.html?x=1#top", 200, "text/html", "/index.html"},
                      ServeCase{"script", "vx40b://app/app.js", 200, "text/javascript", "/app.js"},
                      ServeCase{"json", "vx40b://app/data.json", 200, "application/json", "/data.json"},
                      ServeCase{"nested", "vx40b://app/nested/deep.txt", 200, "text/plain", "/nested/deep.txt"},
                      ServeCase{"percent_encoded", "vx40b://app/nested%2Fdeep.txt", 200, "text/plain",
                                "/nested/deep.txt"},
                      ServeCase{"unknown_path", "vx40b://app/nope.js", 404, "text/plain", ""},
                      ServeCase{"case_differs", "vx40b://app/INDEX.html", 404, "text/plain", ""},
                      ServeCase{"dot_dot", "vx40b://app/nested/../index.html", 404, "text/plain", ""},
                      ServeCase{"outside_tree", "vx40b://app/../../etc/passwd", 404, "text/plain", ""},
                      ServeCase{"bad_escape", "vx40b://app/%zz", 404, "text/plain", ""},
                      ServeCase{"other_host", "vx40b://other/index.html", 404, "text/plain", ""},
                      ServeCase{"other_scheme", "https://app/index.html", 404, "text/plain", ""}),
    [](const auto& test) { return test.param.name; });

TEST(Assets, DamagedStreamIsRefused) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  Asset asset{"/x", "text/plain", junk, sizeof junk, 10, {}, {}};
  EXPECT_FALSE(decompress(asset));
}

TEST(Assets, EveryFixtureFileIsEmbeddedOnce) {
  auto table = fixture_assets();
  std::vector<std::string> paths;
  for (const auto& asset : table.assets) paths.emplace_back(asset.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.js", "/data.json", "/index.html", "/nested/deep.txt"}));
  for (const auto& asset : table.assets) {
    EXPECT_LT(asset.size, asset.original_size + 16) << asset.path;
  }
}

TEST(MimeTypes, ByExtension) {
  struct Case {
    std::string path, mime;
  };
  for (const auto& c : std::vector<Case>{{"/a.html", "text/html"},
                                         {"/assets/index-CziORCPz.js", "text/javascript"},
                                         {"/m.MJS", "text/javascript"},
                                         {"/s.css", "text/css"},
                                         {"/assets/128x128-DnYMj0TG.png", "image/png"},
                                         {"/i.svg", "image/svg+xml"},
                                         {"/f.woff2", "font/woff2"},
                                         {"/w.wasm", "application/wasm"},
                                         {"/noext", "application/octet-stream"},
                                         {"/dir.d/noext", "application/octet-stream"},
                                         {"/x.unknown", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
  }
}

TEST(InlineBlocks, FindsOnlyInlineScriptsAndStyles) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts, styles;
  };
  for (const auto& c : std::vector<Case>{
           {"<script>a()</script>", {"a()"}, {}},
           {"<script type=\"module\">\n b() \n</script>", {"\n b() \n"}, {}},
           {"<SCRIPT>Up()</SCRIPT>", {"Up()"}, {}},
           {"<script src=\"/x.js\"></script>", {}, {}},
           {"<script type=module crossorigin src=/x.js></script>", {}, {}},
           {"<script data-src=\"/x.js\">kept()</script>", {"kept()"}, {}},
           {"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}, {}},
           {"<style>p{}</style><script>s()</script>", {"s()"}, {"p{}"}},
           {"<scripts>not()</scripts>", {}, {}},
           {"<script>unterminated", {}, {}},
       }) {
    auto blocks = tools::find_inline_blocks(c.html);
    EXPECT_EQ(blocks.scripts, c.scripts) << c.html;
    EXPECT_EQ(blocks.styles, c.styles) << c.html;
  }
}

}  // namespace
}  // namespace appshell::testing
