/*
 * Downloads over HTTPS with libcurl, either into a string or piece by piece into an HttpReceiver.
 * During a transfer libcurl calls on_data and on_progress, which share one Transfer holding the
 * receiver, the byte count and the reason for stopping. The receiver hears of the start once,
 * after the status and announced length are accepted, and then gets the data. A reason set by
 * these callbacks takes precedence over libcurl's own error text.
 */
#include "updater/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace appshell::updater {
namespace {

// curl_global_init should run once, before other libcurl use. The constructor calls this, so
// having an HttpClient is enough.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  HttpReceiver* receiver = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  std::optional<std::string> error;  // ours, when we stopped the transfer

  bool start() {
    // Does its work once, on the first piece of the body or, for an empty body, after the
    // transfer.
    if (started) return true;
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so this is the final response. Other success codes such
    // as 204 are refused too.
    if (status != 200) {
      error = "the server answered with HTTP status " + std::to_string(status);
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> known;
    // libcurl reports -1 when the server gave no length. The early size check is then skipped and
    // on_data enforces the limit as data arrives.
    if (length >= 0) known = static_cast<std::uint64_t>(length);
    if (known && *known > max_bytes) {
      error = "it is larger than the limit of " + std::to_string(max_bytes) + " bytes (" + std::to_string(*known) +
              " bytes)";
      return false;
    }
    if (auto ok = receiver->started(known); !ok) {
      error = ok.error();
      return false;
    }
    return true;
  }
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.start()) return CURL_WRITEFUNC_ERROR;
  // Tested before the receiver sees the piece: with a limit of 100 and 90 received, 20 more bytes
  // are refused whole.
  if (t.received + n > t.max_bytes) {
    t.error = "it is larger than the limit of " + std::to_string(t.max_bytes) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  if (auto ok = t.receiver->data(std::span<const char>(data, n)); !ok) {
    t.error = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel && t.cancel->load()) {
    t.error = "the download was cancelled";
    // A non-zero return makes libcurl abort. A null cancel pointer means the transfer cannot be
    // cancelled this way.
    return 1;
  }
  return 0;
}

}  // namespace

HttpClient::HttpClient(std::string user_agent, std::string extra_ca_pem)
    : user_agent_(std::move(user_agent)), extra_ca_pem_(std::move(extra_ca_pem)) {
  global_init();
}

// Collects the body in memory, bounded by limits.max_bytes. On failure the partial body is
// discarded.
tl::expected<std::string, std::string> HttpClient::get(const std::string& url, const HttpLimits& limits) const {
  std::string body;
  HttpReceiver receiver{[](std::optional<std::uint64_t>) -> tl::expected<void, std::string> { return {}; },
                        [&body](std::span<const char> data) -> tl::expected<void, std::string> {
                          body.append(data.data(), data.size());
                          return {};
                        }};
  if (auto ok = get(url, limits, receiver); !ok) return tl::unexpected(ok.error());
  return body;
}

tl::expected<void, std::string> HttpClient::get(const std::string& url, const HttpLimits& limits,
                                                HttpReceiver& receiver, const std::atomic<bool>* cancel) const {
  // The handle is cleaned up on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return tl::unexpected(std::string("cannot start a download (libcurl)"));
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.curl = curl;
  transfer.receiver = &receiver;
  transfer.cancel = cancel;
  transfer.max_bytes = limits.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Set separately for redirects, so a server cannot lead the download to another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_ca_pem_.empty()) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so blob may go out of scope here.
    curl_blob blob{const_cast<char*>(extra_ca_pem_.data()), extra_ca_pem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  // Together with the next option this gives up when the speed stays below one byte per second for
  // the stall timeout.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls on_progress only with this set to 0; without it the cancel flag would go unread.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  // Looked at before rc, which would merely say that a callback stopped the transfer.
  if (transfer.error) return tl::unexpected(*transfer.error);
  if (rc != CURLE_OK) {
    // error_text starts zeroed, so an empty first character means libcurl left no detail and the
    // general text for the code is used.
    return tl::unexpected(std::string(error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  // An empty body never reached on_data.
  if (!transfer.start()) return tl::unexpected(*transfer.error);
  return {};
}

}  // namespace appshell::updater
