// A small HTTPS server on the loopback address, on a port the system picks,
// for tests of the updater: it serves fixed answers per path, and can lie
// about lengths or cut answers short to show how a client copes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updatetest/test_ca.hpp"

namespace updatetest {

struct Route {
  int status = 200;
  std::string body;
  std::filesystem::path file;  // when set, the body is this file's contents
  std::string content_type = "application/octet-stream";
  // false: no Content-Length, the end of the body is the end of the connection.
  bool send_length = true;
  // Announce this length instead of the true one.
  std::optional<std::uint64_t> claimed_length;
  // Close the connection after this many body bytes.
  std::optional<std::uint64_t> cut_after;
  std::string location;  // for redirects
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1 with this certificate until destroyed.
  explicit HttpsServer(const CertifiedKey& identity);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;

  void route(const std::string& path, Route route);
  // Every file below `dir` at "/<relative path>" (read when asked for).
  void serve_directory(const std::filesystem::path& dir);

  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void handle(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::optional<std::filesystem::path> directory_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace updatetest
