#include "linux/system_access_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "factory_config.hpp"
#include "vx40b/linux/sysfs_port_list.hpp"

namespace vx40b::factory {

namespace {

namespace fs = std::filesystem;

// The terminal `named` leads to now, through links; nothing when it leads
// to none (a simulator that has ended, or hung up and removed its link).
std::optional<std::string> terminal_behind(const std::string& named) {
  std::error_code ec;
  const fs::path target = fs::canonical(named, ec);
  struct stat info {};
  if (ec || ::stat(target.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  return target.string();
}

}  // namespace

std::vector<std::string> simulator_ports_named(std::string_view value) {
  std::vector<std::string> paths;
  while (!value.empty()) {
    const auto end = value.find(':');
    const std::string_view name = value.substr(0, end);
    if (!name.empty()) paths.emplace_back(name);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return paths;
}

SystemAccess linux_system_access(const std::filesystem::path& sysfs_root, udev::System udev,
                                 std::vector<std::string> simulator_ports) {
  SystemAccess access;
  access.list_ports = [sysfs_root] { return serial::list_ports_in_sysfs(sysfs_root); };
  if (!simulator_ports.empty()) {
    access.simulator_ports = [named = std::move(simulator_ports)] {
      std::vector<std::string> found;
      for (const auto& path : named) {
        if (auto terminal = terminal_behind(path)) found.push_back(std::move(*terminal));
      }
      return found;
    };
  }
  access.can_fix_permission = [udev] { return udev::can_fix_permission(udev); };
  access.fix_permission = [udev]() -> tl::expected<void, std::string> {
    if (!udev::udev_present(udev)) return tl::unexpected(std::string(udev::NOT_LINUX_TEXT));
    const auto helper = udev::find_helper();
    if (!helper) return tl::unexpected(std::string("the udev rule installer (vx40b-udev-helper) is missing"));
    return udev::install_rule(udev, *helper);
  };
  return access;
}

SystemAccess platform_system_access() {
  std::vector<std::string> simulators;
#if VX40B_SIMULATOR_PORTS
  if (const char* named = std::getenv(SIMULATOR_PORTS_VARIABLE)) simulators = simulator_ports_named(named);
#endif
  return linux_system_access("/sys", {}, std::move(simulators));
}

}  // namespace vx40b::factory
