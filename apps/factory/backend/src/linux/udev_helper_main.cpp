// vx40b-udev-helper: installs the tester's udev rule. Run as root through
// pkexec by VX40B Factory; takes no arguments and reads nothing from its
// caller, so nothing the application or its page passes can change what it
// does as root.
#include <unistd.h>

#include <cstdio>

#include "linux/udev_rule.hpp"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "vx40b-udev-helper takes no arguments\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "vx40b-udev-helper must run as root (through pkexec)\n");
    return 3;
  }
  auto done = vx40b::factory::udev::write_rule_and_reload({});
  if (!done) {
    std::fprintf(stderr, "vx40b-udev-helper: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
