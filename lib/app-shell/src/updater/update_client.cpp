/*
 * Finds a newer release and brings its package to disk, checked. The endpoints are asked in turn
 * for a manifest, whose version is compared with the running one; the resulting Update is what
 * download takes. That streams the package into a .part file, verifies it against the configured
 * key, stores the signature next to it and renames it last. So the final name appears only after
 * the signature has held, and a failure after the .part file is opened removes that file again.
 */
#include "updater/update_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace appshell::updater {
namespace fs = std::filesystem;
namespace {

// Progress goes to the page as events; one per TLS record would be
// thousands per second for no visible difference.
constexpr std::size_t PROGRESS_STEP = 64 * 1024;

bool plain_file_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+' || c == '~';
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped; an
// interrupted call is repeated.
tl::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(std::string(std::strerror(errno)));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(path.string() + ": " + std::strerror(errno));
  auto written = write_all(fd, text.data(), text.size());
  // close can report a late write error; an earlier error is kept instead of it.
  if (::close(fd) != 0 && written) written = tl::unexpected(std::string(std::strerror(errno)));
  if (!written) return tl::unexpected(path.string() + ": " + written.error());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string package_file_name(const std::string& url, const std::string& fallback) {
  auto path = url;
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  // The name comes from the address and becomes a local file name, so hidden names, ".." and
  // characters such as % are refused. An address ending in / gives an empty name; in these cases
  // the fallback is used.
  const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), plain_file_name_char);
  return plain ? name : fallback;
}

// http_ is built from settings_, so settings_ must be declared before it in the class.
UpdateClient::UpdateClient(ClientSettings settings)
    : settings_(std::move(settings)), http_(settings_.user_agent, settings_.extra_ca_pem) {}

tl::expected<std::optional<Update>, std::string> UpdateClient::check() const {
  auto current = SemVer::parse(settings_.current_version);
  if (!current) return tl::unexpected("the running version cannot be compared: " + current.error());
  if (settings_.endpoints.empty()) return tl::unexpected(std::string("no update address is configured"));

  std::string errors;
  // The first endpoint with a usable manifest decides, even when it offers nothing newer; errors
  // from earlier ones are then dropped.
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https_url(endpoint)) {
      errors += (errors.empty() ? "" : "; ") + std::string("the update address is not https: ") + endpoint;
      continue;
    }
    auto text = http_.get(endpoint, settings_.manifest_limits);
    if (!text) {
      errors += (errors.empty() ? "" : "; ") + std::string("cannot fetch the release manifest from ") + endpoint +
                ": " + text.error();
      continue;
    }
    auto release = parse_manifest(*text, settings_.platform);
    if (!release) {
      errors += (errors.empty() ? "" : "; ") + release.error() + " (" + endpoint + ")";
      continue;
    }
    // Never the same version again, never a downgrade.
    if (!(release->version > *current)) return std::optional<Update>();
    return std::optional<Update>(Update{std::move(*release), settings_.current_version});
  }
  return tl::unexpected(errors);
}

tl::expected<VerifiedPackage, std::string> UpdateClient::download(const Update& update, const DownloadEvents& events,
                                                                  const std::atomic<bool>* cancel) const {
  const auto& release = update.release;
  // Parsed first, so an unusable key fails before the disk or the network is touched.
  auto key = minisign::PublicKey::from_base64_file(settings_.pubkey_base64);
  if (!key) return tl::unexpected("the application's update key is unusable: " + key.error());

  std::error_code ec;
  fs::create_directories(settings_.download_dir, ec);
  if (ec) return tl::unexpected("cannot create the download folder " + settings_.download_dir.string() + ": " + ec.message());
  fs::permissions(settings_.download_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  // SemVer::parse lets no slash through, so a fallback built from a parsed version text stays
  // inside the folder.
  const std::string name = package_file_name(release.url, "update-" + release.version_text + ".pkg");
  const fs::path package = settings_.download_dir / name;
  const fs::path partial = settings_.download_dir / (name + ".part");
  const fs::path signature = settings_.download_dir / (name + ".minisig");
  // O_EXCL below refuses an existing file, so leftovers of an earlier run must go first.
  for (const auto& stale : {package, partial, signature}) remove_quietly(stale);

  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("cannot store the update package: " + partial.string() + ": " + std::strerror(errno));

  // Bytes not yet reported; progress receives increments, not totals. Four pieces of 16384 bytes
  // reach 65536 and are reported as one.
  std::size_t pending = 0;
  HttpReceiver receiver{
      [&](std::optional<std::uint64_t> length) -> tl::expected<void, std::string> {
        if (events.started) events.started(length);
        return {};
      },
      [&](std::span<const char> data) -> tl::expected<void, std::string> {
        if (auto ok = write_all(fd, data.data(), data.size()); !ok) {
          return tl::unexpected("cannot store it in " + partial.string() + ": " + ok.error());
        }
        pending += data.size();
        if (pending >= PROGRESS_STEP) {
          if (events.progress) events.progress(pending);
          pending = 0;
        }
        return {};
      }};
  auto fetched = http_.get(release.url, settings_.package_limits, receiver, cancel);
  // Reports the remainder below one step, also after a failed transfer.
  if (pending > 0 && events.progress) events.progress(pending);
  if (::close(fd) != 0 && fetched) {
    fetched = tl::unexpected("cannot store it in " + partial.string() + ": " + std::strerror(errno));
  }
  if (!fetched) {
    remove_quietly(partial);
    return tl::unexpected("the update package could not be downloaded from " + release.url + ": " + fetched.error());
  }
  // Means that the transfer is complete, not that the package was accepted.
  if (events.finished) events.finished();

  // Reads the file back from disk after close, so the check covers what was stored.
  if (auto verified = minisign::verify_file(*key, release.signature, partial); !verified) {
    remove_quietly(partial);
    return tl::unexpected("the downloaded update package was rejected and deleted: " + verified.error());
  }
  // Written before the rename, so a package that gets its final name here already has its
  // signature beside it.
  if (auto written = write_file(signature, release.signature_text); !written) {
    remove_quietly(partial);
    return tl::unexpected("cannot store the package's signature: " + written.error());
  }
  // Both names are in the same folder, so the file changes its name in one step without being
  // copied.
  fs::rename(partial, package, ec);
  if (ec) {
    remove_quietly(partial);
    remove_quietly(signature);
    return tl::unexpected("cannot store the update package: " + package.string() + ": " + ec.message());
  }
  return VerifiedPackage{package, signature, release.version_text};
}

}  // namespace appshell::updater
