// The updater's work, without the shell: ask the release manifest for a
// newer version, download its package into the cache folder and verify its
// signature before anything else may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "appshell/updater/manifest.hpp"
#include "appshell/updater/minisign.hpp"
#include "appshell/updater/semver.hpp"
#include "updater/http_client.hpp"

namespace appshell::updater {

struct ClientSettings {
  std::vector<std::string> endpoints;  // tried in order, the first answer counts
  std::string pubkey_base64;           // Base64 of the minisign public-key file
  std::string current_version;         // the running program's
  std::string platform{platform_key()};
  std::filesystem::path download_dir;  // created (0700) when missing
  std::string user_agent;
  std::string extra_ca_pem;  // test programs only
  HttpLimits manifest_limits{};
  HttpLimits package_limits{std::chrono::seconds{15}, std::chrono::seconds{3600}, std::chrono::seconds{60},
                            std::uint64_t{512} << 20};
};

// A newer release than the running program.
struct Update {
  Release release;
  std::string current_version;
};

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

// A package that passed its signature check, with its signature beside it.
struct VerifiedPackage {
  std::filesystem::path package;
  std::filesystem::path signature;
  std::string version;
};

class UpdateClient {
 public:
  explicit UpdateClient(ClientSettings settings);

  // The release the manifest offers when it is strictly newer than the
  // running version; nothing when it is the same or older.
  tl::expected<std::optional<Update>, std::string> check() const;

  // Streams the package to the download folder, hashing it as it arrives,
  // and verifies it with the configured key once the last byte is in. A
  // package that fails any check is deleted, and the error
  // says why. Progress events are coalesced (their chunk lengths add up to
  // the bytes received).
  tl::expected<VerifiedPackage, std::string> download(const Update& update, const DownloadEvents& events,
                                                      const std::atomic<bool>* cancel = nullptr) const;

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
  HttpClient http_;
};

// The file name a package is stored under: the last segment of its
// address when it is a plain file name, else "<fallback>".
std::string package_file_name(const std::string& url, const std::string& fallback);

}  // namespace appshell::updater
