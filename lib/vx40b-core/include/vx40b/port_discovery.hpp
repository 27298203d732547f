// Tester port discovery: the serial ports for the operator's port selector
// and for the automatic search, tester ports flagged and first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The product text of a tester simulator's port (tools/vx40b-sim).
inline constexpr std::string_view SIMULATOR_PRODUCT = "VX40B simulator";

// `ports` with the tester simulators' pseudo-terminals at `paths` added: the
// system's listing has no device behind a pseudo-terminal, so test and
// development builds name them. Each is flagged as a tester port, with the
// product text SIMULATOR_PRODUCT and no USB data; a path already listed is
// not added again. The whole comes back in port order.
std::vector<PortInfo> with_simulator_ports(std::vector<PortInfo> ports, const std::vector<std::string>& paths);

// Where a listing comes from: the serial-port layer's, or a stand-in.
using PortLister = std::function<serial::PortListingResult()>;

// Lists the system's serial ports (through `lister`, the serial-port layer
// by default). Blocking; opens no port.
DeviceResult<std::vector<PortInfo>> enumerate_ports();
DeviceResult<std::vector<PortInfo>> enumerate_ports(const PortLister& lister);

}  // namespace vx40b
