// The release manifest: what it must hold, and the error for each way it
// can be wrong.
#include "appshell/updater/manifest.hpp"

#include <gtest/gtest.h>

#include "appshell/json.hpp"
#include "test_files.hpp"
#include "updatetest/minisign_cli.hpp"

namespace appshell::updater {
namespace {

using testing::TempDir;

// One real signature, in the Base64 form the manifest carries.
const std::string& signature_b64() {
  // Static, so the key is made and the package signed once, on first use, and the tests then share
  // the text. The temporary folder is gone by then; only the Base64 string is kept.
  static const std::string value = [] {
    TempDir dir;
    auto key = updatetest::generate_key(dir / "key");
    testing::write_file(dir / "pkg.deb", "package");
    // The last argument becomes the signature's trusted comment, which the first test reads back
    // as "0.1.8".
    return updatetest::base64(updatetest::sign_file(key, dir / "pkg.deb", "0.1.8"));
  }();
  return value;
}

// Builds a fresh object on each call, so a test can break its copy without affecting the others.
// The package is filed under platform_key(), the key parse_manifest() is asked for.
Json good_manifest() {
  return Json{{"version", "0.1.8"},
              {"notes", "- fix: the buzzer"},
              {"pub_date", "2026-12-20T10:00:00Z"},
              {"platforms",
               {{std::string(platform_key()),
                 {{"url", "https://updates.example.com/dist/vx40b/factory/vx40b-factory_0.1.8_amd64.deb"},
                  {"signature", signature_b64()}}}}}};
}

TEST(Manifest, ReadsTheReleaseForThisPlatform) {
  EXPECT_EQ(platform_key(), "linux-x86_64");
  auto release = parse_manifest(good_manifest().dump(), platform_key());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "0.1.8");
  EXPECT_EQ(release->version.to_string(), "0.1.8");
  EXPECT_EQ(release->notes, "- fix: the buzzer");
  EXPECT_EQ(release->date, "2026-12-20T10:00:00Z");
  EXPECT_EQ(release->url, "https://updates.example.com/dist/vx40b/factory/vx40b-factory_0.1.8_amd64.deb");
  EXPECT_EQ(release->signature.trusted_comment, "0.1.8");
  // The parsed release holds the signature decoded; encoding it again must give the manifest's own
  // text, so nothing was lost or altered.
  EXPECT_EQ(updatetest::base64(release->signature_text), signature_b64());

  // The two optional fields are left out in different ways, one erased and one set to null; both
  // must read as no value.
  auto bare = good_manifest();
  bare.erase("notes");
  bare["pub_date"] = nullptr;
  auto without = parse_manifest(bare.dump(), platform_key());
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->notes);
  EXPECT_FALSE(without->date);
}

TEST(Manifest, SaysWhatIsWrong) {
  const std::string platform(platform_key());
  // A case either edits a good manifest through `change` or, with `change` null, supplies the raw
  // `text`, which can then be something that is not a JSON object at all.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string text;  // instead of the changed manifest, when set
    std::string expected;
  };
  // Each edit breaks one thing only, so the error can be pinned to it. A version of the wrong type
  // gives the same message as a missing one, while a string that is not a semantic version is
  // quoted in its own.
  const std::vector<Case> cases = {
      {"not JSON", nullptr, "{\"version\": ", "the release manifest is not valid JSON"},
      {"not an object", nullptr, "[1,2]", "the release manifest is not a JSON object"},
      {"no version", [](Json& m) { m.erase("version"); }, "", "the release manifest has no version"},
      {"version a number", [](Json& m) { m["version"] = 8; }, "", "the release manifest has no version"},
      {"version not semantic", [](Json& m) { m["version"] = "v0.1.8"; }, "",
       "the release manifest gives a version that is not usable: \"v0.1.8\" is not a semantic version"},
      {"notes not text", [](Json& m) { m["notes"] = Json::array(); }, "",
       "the release manifest has a \"notes\" that is not text"},
      {"no platforms", [](Json& m) { m.erase("platforms"); }, "", "the release manifest lists no platforms"},
      {"other platforms only",
       [&](Json& m) {
         // The entry is copied to another platform before its own key is erased, so the list is
         // not empty and the error must be about this platform, not about missing platforms.
         m["platforms"]["windows-x86_64"] = m["platforms"][platform];
         m["platforms"].erase(platform);
       },
       "", "the release manifest has no package for this platform (linux-x86_64)"},
      {"no address", [&](Json& m) { m["platforms"][platform].erase("url"); }, "",
       "the release manifest gives no package address for linux-x86_64"},
      {"http address", [&](Json& m) { m["platforms"][platform]["url"] = "http://updates.example.com/p.deb"; }, "",
       "the release manifest gives a package address that is not https for linux-x86_64: "
       "http://updates.example.com/p.deb"},
      {"file address", [&](Json& m) { m["platforms"][platform]["url"] = "file:///etc/passwd"; }, "",
       "is not https"},
      {"no signature", [&](Json& m) { m["platforms"][platform].erase("signature"); }, "",
       "the release manifest gives no signature for linux-x86_64"},
      {"signature not minisign", [&](Json& m) { m["platforms"][platform]["signature"] = "aGVsbG8="; }, "",
       "the release manifest gives an unusable signature for linux-x86_64: the signature is not a minisign "
       "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // An empty std::function tests false, so the raw-text cases skip this and keep `text` as
    // given.
    if (c.change) {
      Json m = good_manifest();
      c.change(m);
      text = m.dump();
    }
    auto release = parse_manifest(text, platform_key());
    ASSERT_FALSE(release);
    // Searches for the expected text inside the error, so a case may name just the part that
    // matters, as the file address does.
    EXPECT_NE(release.error().find(c.expected), std::string::npos) << release.error();
  }
}

TEST(Manifest, HttpsAddresses) {
  // The scheme is matched without regard to case, and a port and a query are allowed.
  for (const char* yes : {"https://h/p.deb", "HTTPS://updates.example.com:8443/a/b.deb?x=1"}) {
    EXPECT_TRUE(is_https_url(yes)) << yes;
  }
  for (const char* no : {"", "https://", "https:///p.deb", "http://h/p.deb", "ftp://h/p", "//h/p.deb",
                         "https://h/p q.deb", "https://h/p\n.deb", " https://h/p.deb", "httpsx://h/p"}) {
    EXPECT_FALSE(is_https_url(no)) << no;
  }
}

}  // namespace
}  // namespace appshell::updater
