// The system access on Linux: ports from sysfs, access repaired by the
// udev rule. Tests point both at fake trees.
#pragma once

#include <filesystem>

#include "linux/udev_rule.hpp"
#include "system_access.hpp"

namespace vx40b::factory {

SystemAccess linux_system_access(const std::filesystem::path& sysfs_root = "/sys", udev::System udev = {});

}  // namespace vx40b::factory
