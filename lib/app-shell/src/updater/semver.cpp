/*
 * Parses semantic versions, prints them and puts them in order. Parsing cuts off the build part,
 * then the pre-release part, and reads the remaining three numbers last. Ordering compares those
 * numbers, then the pre-release identifiers one by one, and leaves the build part out. It relies
 * on parsing having refused numeric identifiers with leading zeros.
 */
#include "appshell/updater/semver.hpp"

#include <algorithm>

namespace appshell::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for empty text, for which all_of alone would answer true.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers can refuse them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

tl::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return tl::unexpected("its " + std::string(what) + " is not a number");
  if (part.size() > 1 && part[0] == '0') return tl::unexpected("its " + std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a 5 still fits
    // into 64 bits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return tl::unexpected("its " + std::string(what) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers may exceed 64 bits; without leading zeros, the longer
// one is the larger.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal length, text order is number order; unequal lengths, such as 10 and 9, were
    // settled above.
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below one with letters or hyphens: 1 comes before alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

tl::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return tl::unexpected("\"" + std::string(text) + "\" is not a semantic version: " + why);
  };
  if (text.empty()) return fail("it is empty");
  SemVer v;
  std::string_view rest = text;
  // The build part goes first because it may hold a hyphen: "1.0.0+a-b" has no pre-release part.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) {
        return fail("its build metadata is malformed");
      }
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Cuts at the first hyphen; later ones belong to an identifier, so "1.0.0-x-y" has the single
  // identifier "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) {
        return fail("its pre-release part is malformed");
      }
      if (all_digits(id) && id.size() > 1 && id[0] == '0') {
        return fail("a numeric pre-release identifier has a leading zero");
      }
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail("it needs major.minor.patch");
  auto major = number(core[0], "major version");
  if (!major) return fail(major.error());
  auto minor = number(core[1], "minor version");
  if (!minor) return fail(minor.error());
  auto patch = number(core[2], "patch version");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // With the shared identifiers equal, the longer list is the later version: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

// Equality follows the ordering, so 1.0.0+1 equals 1.0.0+2 although their texts differ.
bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace appshell::updater
