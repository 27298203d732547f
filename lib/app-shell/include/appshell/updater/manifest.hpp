// The release manifest the updater reads from its endpoint:
//
//   {"version": "0.1.8", "notes": "...", "pub_date": "2026-12-20T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../vx40b-factory_0.1.8_amd64.deb",
//                                   "signature": "<Base64 of the .minisig file>"}}}
//
// "notes" and "pub_date" may be left out; every platform entry needs an
// https address and a minisign signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "appshell/updater/minisign.hpp"
#include "appshell/updater/semver.hpp"

namespace appshell::updater {

// The manifest's name for the platform this program was built for, e.g.
// "linux-x86_64".
std::string_view platform_key();

struct Release {
  SemVer version;
  std::string version_text;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;             // https
  std::string signature_text;  // the .minisig file
  minisign::Signature signature;
};

// The release as offered to `platform`; the error says what is wrong with
// the manifest.
tl::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform);

// An absolute https URL with a host (the scheme compared without case).
bool is_https_url(std::string_view url);

}  // namespace appshell::updater
