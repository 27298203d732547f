// Tester port discovery: the serial ports for the operator's port selector
// and for the automatic search, tester ports flagged and first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vx40b/device_error.hpp"
#include "vx40b/serial_port.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b {

struct PortInfo {
  std::string path;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::uint8_t> interface;
  bool is_vx40b = false;

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// Strict weak ordering: true when `a` comes before `b`.
bool port_order(const PortInfo& a, const PortInfo& b);

// Maps, filters and sorts a listing of the serial-port layer.
std::vector<PortInfo> ports_from_listing(const std::vector<serial::PortListing>& listing);

// Where a listing comes from: the serial-port layer's, or a stand-in.
using PortLister = std::function<serial::PortListingResult()>;

// Lists the system's serial ports (through `lister`, the serial-port layer
// by default). Blocking; opens no port.
DeviceResult<std::vector<PortInfo>> enumerate_ports();
DeviceResult<std::vector<PortInfo>> enumerate_ports(const PortLister& lister);

}  // namespace vx40b
