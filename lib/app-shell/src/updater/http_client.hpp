// HTTPS downloads for the updater, on libcurl. Only https is spoken (also
// across redirects) and the server's certificate and name are always
// checked against the system's certificate store; there is no switch to
// turn that off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace appshell::updater {

struct HttpLimits {
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};  // 0: none
  // A transfer slower than one byte per second for this long is dropped.
  std::chrono::seconds stall_timeout{30};
  std::uint64_t max_bytes = 1 << 20;
};

// What a download hands its receiver, in this order: started once (before
// the first data, also for an empty body), then every piece of data. An
// error from either ends the transfer with that error.
struct HttpReceiver {
  std::function<tl::expected<void, std::string>(std::optional<std::uint64_t> content_length)> started;
  std::function<tl::expected<void, std::string>(std::span<const char> data)> data;
};

class HttpClient {
 public:
  // `extra_ca_pem`: trust anchors besides the system store. Only test
  // programs pass any (their throwaway certificate authority); the checks
  // stay the same.
  explicit HttpClient(std::string user_agent, std::string extra_ca_pem = {});

  // A whole (small) document, such as the release manifest.
  tl::expected<std::string, std::string> get(const std::string& url, const HttpLimits& limits) const;

  // Streams the body to `receiver`; `cancel` (optional) aborts it.
  tl::expected<void, std::string> get(const std::string& url, const HttpLimits& limits, HttpReceiver& receiver,
                                      const std::atomic<bool>* cancel = nullptr) const;

 private:
  std::string user_agent_;
  std::string extra_ca_pem_;
};

}  // namespace appshell::updater
