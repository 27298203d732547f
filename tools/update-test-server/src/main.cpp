// update-test-server: serves a folder over HTTPS on the loopback address
// with a certificate from a throwaway authority, for trying and testing the
// application's updater (a test build that trusts that authority).
//
//   update-test-server --dir DIR --ca-out FILE [--port-file FILE]
//
// Writes the authority's certificate to --ca-out, prints the base address
// (https://127.0.0.1:PORT/) on a line of its own, and serves until it is
// stopped (SIGINT, SIGTERM) or its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "updatetest/https_server.hpp"
#include "updatetest/test_ca.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

int usage() {
  std::fprintf(stderr, "usage: update-test-server --dir DIR --ca-out FILE [--port-file FILE]\n");
  return 2;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, ca_out, port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dir") {
      dir = argv[++i];
    } else if (arg == "--ca-out") {
      ca_out = argv[++i];
    } else if (arg == "--port-file") {
      port_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (dir.empty() || ca_out.empty()) return usage();

  try {
    updatetest::TestCa ca;
    updatetest::HttpsServer server(ca.issue({"127.0.0.1", "localhost"}));
    server.serve_directory(dir);
    if (!write_text(ca_out, ca.cert_pem())) {
      std::fprintf(stderr, "update-test-server: cannot write %s\n", ca_out.c_str());
      return 1;
    }
    if (!port_file.empty() && !write_text(port_file, std::to_string(server.port()) + "\n")) {
      std::fprintf(stderr, "update-test-server: cannot write %s\n", port_file.c_str());
      return 1;
    }
    std::cout << server.url("/") << std::endl;

    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    while (!stop) {
      pollfd in{0, POLLIN, 0};
      const int n = ::poll(&in, 1, 200);
      if (n > 0) {
        char c;
        if (::read(0, &c, 1) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update-test-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
