// Versions are compared as semantic versions, never as text.
#include "appshell/updater/semver.hpp"

#include <gtest/gtest.h>

namespace appshell::updater {
namespace {

SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

TEST(SemVer, ParsesTheFormsOfTheStandard) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> prerelease;
    const char* build;
  };
  const Case cases[] = {
      {"0.1.7", 0, 1, 7, {}, ""},
      {"10.20.30", 10, 20, 30, {}, ""},
      {"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}, ""},
      {"1.0.0-alpha-a.b-c", 1, 0, 0, {"alpha-a", "b-c"}, ""},
      {"1.0.0+20261220.sha-5114f85", 1, 0, 0, {}, "20261220.sha-5114f85"},
      {"1.0.0-0.3.7+exp", 1, 0, 0, {"0", "3", "7"}, "exp"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SemVer::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
    EXPECT_EQ(parsed->patch, c.patch);
    EXPECT_EQ(parsed->prerelease, c.prerelease);
    EXPECT_EQ(parsed->build, c.build);
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "a.b.c",
                           "-1.2.3", "1.2.-3", "18446744073709551616.0.0", "1.2.3-rc.1+b+c"}) {
    SCOPED_TRACE(text);
    auto parsed = SemVer::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("is not a semantic version"), std::string::npos) << parsed.error();
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next; text order would get several wrong.
  const char* ascending[] = {"0.1.9",          "0.1.10",      "0.2.0",        "1.0.0-alpha",  "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",          "1.0.1",       "1.1.0",        "2.0.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    EXPECT_FALSE(v(ascending[i]) == v(ascending[i + 1]));
  }
}

TEST(SemVer, BuildMetadataAndHugeIdentifiers) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0+a") <=> v("1.0.0"), std::strong_ordering::equal);
  // Numeric pre-release identifiers beyond 64 bits still compare as numbers.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
  EXPECT_LT(v("1.0.0-100000000000000000000"), v("1.0.0-a"));
}

}  // namespace
}  // namespace appshell::updater
