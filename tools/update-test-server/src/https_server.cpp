/*
 * Answers HTTPS requests from a table of prepared answers or from a folder, one request per
 * connection. One thread accepts, and each connection gets a thread that does the handshake, notes
 * the path asked for, picks an answer and sends it. The mutex guards the answers, the folder, the
 * request list and the list of connection threads, because tests use the server while it runs; an
 * answer is copied under the lock and sent without it. Stopping goes in order: the acceptor, then
 * the connections, then the descriptors and the TLS context they use.
 */
#include "updatetest/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace updatetest {
namespace {

// A code not listed still gets a reason word: 503 is sent as "503 Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// SSL_write takes an int, so a call is given at most 1 MiB; 3 MiB go out in three calls. A size of
// zero succeeds without touching the connection.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Keeps OpenSSL's types out of the header. As a finished member it also frees the context when the
// server's constructor throws later on.
struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

HttpsServer::HttpsServer(const CertifiedKey& identity) : tls_(std::make_unique<Tls>()) {
  // A client that hangs up mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) throw std::runtime_error("https server: no TLS context");
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // The context holds its own references once these calls succeed, so both objects are freed below
  // in either case; freeing a null one does nothing.
  const bool ok = cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("https server: unusable certificate or key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below. The socket
  // listens by then, so clients that connect before the acceptor runs wait in the queue.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("https server: cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("https server: no pipe");
  // Started last: the thread needs the socket and the pipe, and a throw after this point would
  // destroy a running thread object, which ends the program.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are moved out under the lock and joined without it, because handle() takes the
  // same mutex and would never end otherwise. The acceptor is gone already, so no new ones are
  // added.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// A second call for the same path replaces the answer for later requests; one already being sent
// works on its own copy.
void HttpsServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void HttpsServer::serve_directory(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  directory_ = dir;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::accept_loop() {
  for (;;) {
    // The poll has no time limit, so the pipe is what wakes it for a stop.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop wins over a client that is waiting.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A client that left before it was accepted is no reason to stop serving.
    if (fd < 0) continue;
    // A client that never speaks must not keep the server from stopping.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  auto finish = [&](bool clean) {
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // A failed handshake, as when the client refuses the certificate, leaves nothing in requests().
  if (SSL_accept(ssl) != 1) return finish(false);

  std::string head;
  char buffer[4096];
  // Reading stops at the blank line that ends the head, or once 16384 bytes have come without one.
  // A request body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return finish(false);
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // For "GET /a/b.json?x=1 HTTP/1.1" the spaces are at 3 and 17, so the path is the 13 characters
  // between them, and the query cut leaves "/a/b.json".
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  std::string path = sp1 == std::string::npos ? "/" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);

  std::optional<Route> found;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    // A prepared answer wins over a file of the same path; the folder is only asked when there is
    // none.
    if (auto it = routes_.find(path); it != routes_.end()) {
      found = it->second;
    } else if (directory_ && path.find("..") == std::string::npos && path.size() > 1) {
      const auto file = *directory_ / path.substr(1);
      std::error_code ec;
      if (std::filesystem::is_regular_file(file, ec)) {
        found = Route{};
        found->file = file;
        if (path.ends_with(".json")) found->content_type = "application/json";
      }
    }
  }
  Route route;
  if (found) {
    route = std::move(*found);
  } else {
    route.status = 404;
    route.body = "not found\n";
    route.content_type = "text/plain";
  }

  std::string body = route.body;
  std::uint64_t length = body.size();
  std::ifstream file;
  if (!route.file.empty()) {
    file.open(route.file, std::ios::binary);
    std::error_code ec;
    length = std::filesystem::file_size(route.file, ec);
  }
  std::string headers = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) +
                        "\r\nContent-Type: " + route.content_type + "\r\nConnection: close\r\n";
  // Without a length the client can only take the closing connection as the end of the body.
  if (route.send_length) {
    // The claim changes this header alone: a body of 10 bytes with a claim of 20 is announced as
    // 20, and 10 are sent.
    headers += "Content-Length: " + std::to_string(route.claimed_length.value_or(length)) + "\r\n";
  }
  if (!route.location.empty()) headers += "Location: " + route.location + "\r\n";
  headers += "\r\n";
  if (!write_all(ssl, headers.data(), headers.size())) return finish(false);

  // With cut_after 4 and a body of 10 bytes, the header still says 10 but 4 are sent.
  const std::uint64_t limit = route.cut_after.value_or(length);
  std::uint64_t sent = 0;
  if (route.file.empty()) {
    const auto n = static_cast<std::size_t>(std::min(limit, length));
    if (!write_all(ssl, body.data(), n)) return finish(false);
    sent = n;
  } else {
    // A file goes out in blocks and is never held whole: 600 KiB are sent as 256, 256 and 88.
    std::vector<char> block(256 * 1024);
    while (sent < limit && file) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), limit - sent));
      file.read(block.data(), want);
      const auto got = file.gcount();
      // A file that turns out shorter than its size said ends the answer early.
      if (got <= 0) break;
      if (!write_all(ssl, block.data(), static_cast<std::size_t>(got))) return finish(false);
      sent += static_cast<std::uint64_t>(got);
    }
  }
  // A cut answer ends without TLS's closing message, as a dropped link does.
  finish(!route.cut_after);
}

}  // namespace updatetest
