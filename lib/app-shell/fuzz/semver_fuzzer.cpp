// Semantic versions as a release manifest gives them: one version, or two
// separated by a blank to be compared. A version that is accepted is
// written back exactly as given; precedence is a consistent order that
// ignores build metadata.
#include "appshell/updater/semver.hpp"

#include "fuzz_support.hpp"

using appshell::fuzz::check;
using appshell::updater::SemVer;

namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = appshell::fuzz::text_of(data, size);
  const auto blank = text.find(' ');
  const auto first = text.substr(0, blank);
  auto a = SemVer::parse(first);
  if (a) {
    check(a->to_string() == first);
    check(*a == *a);
  }
  if (blank == std::string_view::npos) return 0;
  auto b = SemVer::parse(text.substr(blank + 1));
  if (!a || !b) return 0;

  const int ab = sign(*a <=> *b);
  check(sign(*b <=> *a) == -ab);
  check((*a == *b) == (ab == 0));
  SemVer bare = *a;
  bare.build.clear();
  check(sign(bare <=> *b) == ab);
  // Only the core numbers, then a pre-release before its release.
  if (a->major != b->major) check(ab == (a->major < b->major ? -1 : 1));
  if (a->prerelease.empty() && !b->prerelease.empty() && a->major == b->major && a->minor == b->minor &&
      a->patch == b->patch) {
    check(ab == 1);
  }
  return 0;
}
