// Semantic versions (semver.org 2.0.0) compared by precedence: the release
// manifest's version against the running one, never as text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace appshell::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after '-'
  std::string build;                    // after '+'; no part of the precedence

  // "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; no leading "v", no blanks.
  static tl::expected<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;
};

// Precedence: build metadata is ignored, so 1.0.0+a == 1.0.0+b.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
bool operator==(const SemVer& a, const SemVer& b);

}  // namespace appshell::updater
