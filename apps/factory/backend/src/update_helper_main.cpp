// vx40b-update-helper PACKAGE SIGNATURE: installs an update of VX40B
// Factory. Run as root through pkexec by the application after the
// administrator's password prompt; see update_helper.hpp for what it checks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "update_helper.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vx40b-update-helper PACKAGE SIGNATURE\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "vx40b-update-helper must run as root (through pkexec)\n");
    return 3;
  }
  // The caller's umask must not shape what the package manager installs.
  ::umask(022);
  auto installed = vx40b::factory::update_helper::install_update(
      vx40b::factory::update_helper::installed_settings(), argv[1], argv[2]);
  if (!installed) {
    std::fprintf(stderr, "vx40b-update-helper: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("installed version %s\n", installed->c_str());
  return 0;
}
