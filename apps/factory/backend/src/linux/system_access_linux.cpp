/*
 * Fills a SystemAccess with closures that list serial ports from sysfs and check or repair access
 * through udev. Each closure holds its own copy of its settings, so it stays usable after the
 * arguments are gone.
 */
#include "linux/system_access_linux.hpp"

#include <utility>

#include "vx40b/linux/sysfs_port_list.hpp"

namespace vx40b::factory {

SystemAccess linux_system_access(const std::filesystem::path& sysfs_root, udev::System udev) {
  SystemAccess access;
  access.list_ports = [sysfs_root] { return serial::list_ports_in_sysfs(sysfs_root); };
  access.can_fix_permission = [udev] { return udev::can_fix_permission(udev); };
  access.fix_permission = [udev]() -> tl::expected<void, std::string> {
    // Checked before the helper lookup, so absent udev is reported as such.
    if (!udev::udev_present(udev)) return tl::unexpected(std::string(udev::NOT_LINUX_TEXT));
    const auto helper = udev::find_helper();
    if (!helper) return tl::unexpected(std::string("the udev rule installer (vx40b-udev-helper) is missing"));
    return udev::install_rule(udev, *helper);
  };
  return access;
}

SystemAccess platform_system_access() { return linux_system_access(); }

}  // namespace vx40b::factory
