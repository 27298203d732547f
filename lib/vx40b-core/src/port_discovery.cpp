#include "vx40b/port_discovery.hpp"

#include <algorithm>

namespace vx40b {
namespace {

bool is_tester_interface(std::uint8_t number) {
  return std::find(TESTER_INTERFACES.begin(), TESTER_INTERFACES.end(), number) !=
         TESTER_INTERFACES.end();
}

PortInfo to_port_info(const serial::PortListing& port) {
  PortInfo info;
  info.path = port.name;
  if (port.usb) {
    info.vid = port.usb->vid;
    info.pid = port.usb->pid;
    info.serial_number = port.usb->serial_number;
    info.manufacturer = port.usb->manufacturer;
    info.product = port.usb->product;
    info.interface = port.usb->interface;
    info.is_vx40b = port.usb->vid == TESTER_USB_VID && port.usb->pid == TESTER_USB_PID;
  }
  return info;
}

}  // namespace

// A strict ordering, as std::stable_sort requires: testers first, then ports with a known
// interface, then the higher interface number, then the path. Two testers on interfaces 2 and 0
// come out as 2, 0.
bool port_order(const PortInfo& a, const PortInfo& b) {
  if (a.is_vx40b != b.is_vx40b) return a.is_vx40b;
  if (a.interface.has_value() != b.interface.has_value()) return a.interface.has_value();
  if (a.interface && *a.interface != *b.interface) return *a.interface > *b.interface;
  // std::string compares bytes, a prefix sorting first.
  return a.path < b.path;
}

std::vector<PortInfo> ports_from_listing(const std::vector<serial::PortListing>& listing) {
  std::vector<PortInfo> ports;
  ports.reserve(listing.size());
  for (const auto& port : listing) {
    PortInfo info = to_port_info(port);
    // The tester exposes other USB functions too; only its serial function speaks the protocol.
    if (info.is_vx40b && info.interface && !is_tester_interface(*info.interface)) continue;
    ports.push_back(std::move(info));
  }
  std::stable_sort(ports.begin(), ports.end(), port_order);
  return ports;
}

std::vector<PortInfo> with_simulator_ports(std::vector<PortInfo> ports, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == path; });
    if (listed) continue;
    PortInfo info;
    info.path = path;
    info.product = std::string(SIMULATOR_PRODUCT);
    info.is_vx40b = true;
    ports.push_back(std::move(info));
  }
  std::stable_sort(ports.begin(), ports.end(), port_order);
  return ports;
}

DeviceResult<std::vector<PortInfo>> enumerate_ports() { return enumerate_ports(serial::list_ports); }

DeviceResult<std::vector<PortInfo>> enumerate_ports(const PortLister& lister) {
  // An empty lister falls back to the system listing, since calling an empty std::function would
  // throw.
  auto listing = lister ? lister() : serial::list_ports();
  if (!listing) return tl::unexpected(DeviceError{device_error::PortError{listing.error()}});
  return ports_from_listing(*listing);
}

}  // namespace vx40b
