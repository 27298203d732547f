/*
 * Turns the release manifest's JSON text into a Release for one platform, or into an error that
 * says what is wrong with it. The version is checked first, then the optional texts, then the
 * platform's entry with its https address and its signature. The first bad field ends the parse,
 * so no half-filled Release is returned. The signature is only decoded here; no package is checked
 * against it.
 */
#include "appshell/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace appshell::updater {

std::string_view platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release-manifest platform name for this target"
#endif
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  const auto host = url.substr(scheme.size());
  if (host.empty() || host.front() == '/' || host.front() == ':' || host.front() == '?' || host.front() == '#') {
    return false;
  }
  for (char c : url) {
    // Refuses spaces, line ends and other control characters; the cast keeps bytes above 0x7F from
    // counting as negative.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

tl::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  using nlohmann::json;
  auto fail = [](const std::string& why) { return tl::unexpected("the release manifest " + why); };

  // With exceptions switched off, bad JSON comes back as a discarded value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("is not valid JSON");
  if (!doc.is_object()) return fail("is not a JSON object");

  Release release;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return fail("has no version");
  release.version_text = version->get<std::string>();
  auto parsed = SemVer::parse(release.version_text);
  if (!parsed) return fail("gives a version that is not usable: " + parsed.error());
  release.version = std::move(*parsed);

  for (auto [key, slot] : {std::pair{"notes", &release.notes}, std::pair{"pub_date", &release.date}}) {
    const auto it = doc.find(key);
    // Missing and null both leave the field as it was; another type that is not text is an error.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("has a \"") + key + "\" that is not text");
    *slot = it->get<std::string>();
  }

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return fail("lists no platforms");
  // Entries for other platforms are not looked at, so a fault there does not matter here.
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return fail("has no package for this platform (" + std::string(platform) + ")");
  if (!entry->is_object()) return fail("has a malformed entry for " + std::string(platform));

  const auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return fail("gives no package address for " + std::string(platform));
  release.url = url->get<std::string>();
  if (!is_https_url(release.url)) {
    return fail("gives a package address that is not https for " + std::string(platform) + ": " + release.url);
  }

  const auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string()) {
    return fail("gives no signature for " + std::string(platform));
  }
  // The field holds a whole minisign signature file wrapped once more in Base64.
  auto sig = minisign::Signature::from_base64_file(signature->get<std::string>());
  if (!sig) return fail("gives an unusable signature for " + std::string(platform) + ": " + sig.error());
  release.signature = std::move(*sig);
  // The file's text as well: the installer checks the package again on its own.
  release.signature_text = minisign::decode_base64(signature->get<std::string>()).value_or("");
  return release;
}

}  // namespace appshell::updater
