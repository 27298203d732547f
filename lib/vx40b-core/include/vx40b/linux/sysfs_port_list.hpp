// Linux only: the serial-port listing read from a sysfs tree at another
// root than /sys, so that tests can list fake trees. Device paths are
// reported under /dev whatever the root.
#pragma once

#include <filesystem>

#include "vx40b/serial_port.hpp"

namespace vx40b::serial {

PortListingResult list_ports_in_sysfs(const std::filesystem::path& sysfs_root);

}  // namespace vx40b::serial
