// The release manifest as the update check downloads it. What is accepted
// holds together: an https address, a version that reads back as given, and
// a signature file that reads as the signature taken from it.
#include "appshell/updater/manifest.hpp"

#include "fuzz_support.hpp"

using appshell::fuzz::check;
using namespace appshell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = appshell::fuzz::text_of(data, size);
  auto release = parse_manifest(text, platform_key());
  if (!release) {
    check(!release.error().empty());
    return 0;
  }
  check(is_https_url(release->url));
  auto version = SemVer::parse(release->version_text);
  check(version && *version == release->version && version->to_string() == release->version_text);
  auto sig = minisign::Signature::parse(release->signature_text);
  check(sig && sig->key_id == release->signature.key_id && sig->signature == release->signature.signature &&
        sig->trusted_comment == release->signature.trusted_comment &&
        sig->comment_signature == release->signature.comment_signature);
  return 0;
}
