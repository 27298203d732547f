#include "updater/update_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// Writes the package to its file and hashes it on a thread of its own while
// the download's thread goes on receiving: receiving, writing and hashing
// take about as long each, and one after the other they would add up. The
// bytes in flight are bounded (the receiver waits for a free block).
class PackageStore {
 public:
  explicit PackageStore(int fd) : fd_(fd), thread_([this] { run(); }) { current_.reserve(BLOCK); }
  ~PackageStore() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PackageStore(const PackageStore&) = delete;
  PackageStore& operator=(const PackageStore&) = delete;

  tl::expected<void, std::string> add(std::span<const char> data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), BLOCK - current_.size());
      current_.insert(current_.end(), reinterpret_cast<const std::uint8_t*>(data.data()),
                      reinterpret_cast<const std::uint8_t*>(data.data()) + n);
      data = data.subspan(n);
      if (current_.size() == BLOCK) {
        if (auto ok = hand_over(); !ok) return ok;
      }
    }
    return {};
  }

  // Everything written and hashed: the hash, or why the file could not be
  // written.
  tl::expected<std::array<std::uint8_t, 64>, std::string> finish() {
    if (auto ok = hand_over(); !ok) return tl::unexpected(ok.error());
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return full_.empty() && !busy_; });
    if (error_) return tl::unexpected(*error_);
    return hasher_.finish();
  }

 private:
  static constexpr std::size_t BLOCK = 256 * 1024;
  static constexpr std::size_t BLOCKS = 8;  // in flight at most: bounds memory

  tl::expected<void, std::string> hand_over() {
    std::unique_lock lock(mutex_);
    if (error_) return tl::unexpected(*error_);
    if (current_.empty()) return {};
    idle_.wait(lock, [this] { return full_.size() < BLOCKS || error_; });
    if (error_) return tl::unexpected(*error_);
    full_.push_back(std::move(current_));
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      current_ = {};
      current_.reserve(BLOCK);
    }
    current_.clear();
    lock.unlock();
    wake_.notify_one();
    return {};
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !full_.empty() || ending_; });
      // Ended before finish(): the download failed, and what is still queued
      // goes with the file.
      if (ending_) return;
      std::vector<std::uint8_t> block = std::move(full_.front());
      full_.pop_front();
      busy_ = true;
      const bool failed = error_.has_value();
      lock.unlock();
      std::optional<std::string> error;
      if (!failed) {
        if (auto ok = write_all(fd_, reinterpret_cast<const char*>(block.data()), block.size()); !ok) {
          error = ok.error();
        } else {
          hasher_.update(block);
        }
      }
      lock.lock();
      busy_ = false;
      if (error && !error_) error_ = std::move(error);
      spare_.push_back(std::move(block));
      idle_.notify_all();
    }
  }

  const int fd_;
  minisign::Hasher hasher_;  // touched by the thread only, until finish()
  std::vector<std::uint8_t> current_;  // the receiving thread's
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::vector<std::uint8_t>> full_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::optional<std::string> error_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread thread_;
};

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
  auto key = minisign::PublicKey::from_base64_file(settings_.pubkey_base64);
  if (!key) return tl::unexpected("the application's update key is unusable: " + key.error());

  std::error_code ec;
  fs::create_directories(settings_.download_dir, ec);
  if (ec) return tl::unexpected("cannot create the download folder " + settings_.download_dir.string() + ": " + ec.message());
  fs::permissions(settings_.download_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  const std::string name = package_file_name(release.url, "update-" + release.version_text + ".pkg");
  const fs::path package = settings_.download_dir / name;
  const fs::path partial = settings_.download_dir / (name + ".part");
  const fs::path signature = settings_.download_dir / (name + ".minisig");
  for (const auto& stale : {package, partial, signature}) remove_quietly(stale);

  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("cannot store the update package: " + partial.string() + ": " + std::strerror(errno));

  // The signature is over the BLAKE2b-512 hash of the package: hashing the
  // bytes as they arrive spares a second pass over the file once it is in.
  std::optional<PackageStore> store;
  try {
    store.emplace(fd);
  } catch (const std::system_error& e) {
    ::close(fd);
    remove_quietly(partial);
    return tl::unexpected("cannot store the update package: " + std::string(e.what()));
  }
  std::size_t pending = 0;
  HttpReceiver receiver{
      [&](std::optional<std::uint64_t> length) -> tl::expected<void, std::string> {
        if (events.started) events.started(length);
        return {};
      },
      [&](std::span<const char> data) -> tl::expected<void, std::string> {
        if (auto ok = store->add(data); !ok) {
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
  if (pending > 0 && events.progress) events.progress(pending);
  std::array<std::uint8_t, 64> hash{};
  if (fetched) {
    if (auto stored = store->finish()) {
      hash = *stored;
    } else {
      fetched = tl::unexpected("cannot store it in " + partial.string() + ": " + stored.error());
    }
  }
  store.reset();  // its thread is done with the file
  if (::close(fd) != 0 && fetched) {
    fetched = tl::unexpected("cannot store it in " + partial.string() + ": " + std::strerror(errno));
  }
  if (!fetched) {
    remove_quietly(partial);
    return tl::unexpected("the update package could not be downloaded from " + release.url + ": " + fetched.error());
  }
  if (events.finished) events.finished();

  if (auto verified = minisign::verify_hash(*key, release.signature, hash); !verified) {
    remove_quietly(partial);
    return tl::unexpected("the downloaded update package was rejected and deleted: " + verified.error());
  }
  if (auto written = write_file(signature, release.signature_text); !written) {
    remove_quietly(partial);
    return tl::unexpected("cannot store the package's signature: " + written.error());
  }
  fs::rename(partial, package, ec);
  if (ec) {
    remove_quietly(partial);
    remove_quietly(signature);
    return tl::unexpected("cannot store the update package: " + package.string() + ": " + ec.message());
  }
  return VerifiedPackage{package, signature, release.version_text};
}

}  // namespace appshell::updater
