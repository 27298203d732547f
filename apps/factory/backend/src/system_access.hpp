// What the commands need of the operating system besides the tester link:
// the serial-port listing, and repairing access to a port the system
// refused for lack of permission. Each platform supplies its own
// (linux/system_access_linux.cpp); tests build one on fake trees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "vx40b/port_discovery.hpp"

namespace vx40b::factory {

// Test and development builds (the build option VX40B_SIMULATOR_PORTS) list
// the tester simulator's ports named in this variable, separated by ':', with
// the system's: sysfs has no device behind a pseudo-terminal, so neither the
// port selector nor auto-detection would ever see one. A name may be a
// symbolic link to the terminal (vx40b-sim --port-link). Other builds never
// read it.
inline constexpr const char* SIMULATOR_PORTS_VARIABLE = "VX40B_SIM_PORTS";

struct SystemAccess {
  PortLister list_ports;
  // The tester simulator's ports to list with the system's, as they are now;
  // unset when there are none to list.
  std::function<std::vector<std::string>()> simulator_ports;
  // Whether fix_permission could repair a port refused for lack of permission.
  std::function<bool()> can_fix_permission;
  // Repairs it (asking for the administrator); blocking. The error is the
  // operator-facing text.
  std::function<tl::expected<void, std::string>()> fix_permission;
};

// This platform's; in test and development builds with the simulator ports
// that SIMULATOR_PORTS_VARIABLE names.
SystemAccess platform_system_access();

}  // namespace vx40b::factory
