// What the commands need of the operating system besides the tester link:
// the serial-port listing, and repairing access to a port the system
// refused for lack of permission. Each platform supplies its own
// (linux/system_access_linux.cpp); tests build one on fake trees.
#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "vx40b/port_discovery.hpp"

namespace vx40b::factory {

struct SystemAccess {
  PortLister list_ports;
  // Whether fix_permission could repair a port refused for lack of permission.
  std::function<bool()> can_fix_permission;
  // Repairs it (asking for the administrator); blocking. The error is the
  // operator-facing text.
  std::function<tl::expected<void, std::string>()> fix_permission;
};

// This platform's.
SystemAccess platform_system_access();

}  // namespace vx40b::factory
