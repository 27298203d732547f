// The system access on Linux: ports from sysfs, access repaired by the
// udev rule. Tests point both at fake trees.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linux/udev_rule.hpp"
#include "system_access.hpp"

namespace vx40b::factory {

// `simulator_ports`: the tester simulator's ports (or links to them) to list
// with sysfs's; one is listed, under the terminal's own path, while it leads
// to a terminal device.
SystemAccess linux_system_access(const std::filesystem::path& sysfs_root = "/sys", udev::System udev = {},
                                 std::vector<std::string> simulator_ports = {});

// The paths named by a value of SIMULATOR_PORTS_VARIABLE: separated by ':',
// empty names skipped.
std::vector<std::string> simulator_ports_named(std::string_view value);

}  // namespace vx40b::factory
