#include "vx40b/port_discovery.hpp"

#include <gtest/gtest.h>

namespace vx40b {
namespace {

using serial::PortListing;
using serial::UsbDetails;

PortListing plain(std::string name) { return {std::move(name), std::nullopt}; }

PortListing usb(std::string name, std::uint16_t vid, std::uint16_t pid,
                std::optional<std::uint8_t> interface) {
  UsbDetails d;
  d.vid = vid;
  d.pid = pid;
  d.interface = interface;
  // The serial number must be built before the return statement moves name away.
  d.serial_number = "SN-" + name;
  return {std::move(name), d};
}

PortListing tester(std::string name, std::optional<std::uint8_t> interface) {
  return usb(std::move(name), TESTER_USB_VID, TESTER_USB_PID, interface);
}

std::vector<std::string> paths(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.path);
  return out;
}

TEST(PortsFromListing, FilterFlagAndOrder) {
  // Paths are chosen so that sorting by path alone would fail where another key should win: COM12
  // sorts before COM3 as bytes, yet interface 3 puts COM3 first. Interface 0 hides a port only
  // when it is a tester; the other USB device on interface 0 stays.
  const struct {
    const char* name;
    std::vector<PortListing> listing;
    std::vector<std::string> expected;
  } cases[] = {
      {"no ports", {}, {}},
      {"tester on interface 0 hidden, on 2 kept", {tester("A", 0), tester("B", 2)}, {"B"}},
      {"tester without interface number kept", {tester("A", std::nullopt)}, {"A"}},
      {"byte order, not numeric", {plain("COM9"), plain("COM10")}, {"COM10", "COM9"}},
      {"interface 3 before 2", {tester("COM12", 2), tester("COM3", 3)}, {"COM3", "COM12"}},
      {"tester with interface before tester without", {tester("A", std::nullopt), tester("B", 2)}, {"B", "A"}},
      {"usb with interface before non-usb", {plain("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6001, 0)},
       {"/dev/ttyUSB0", "/dev/ttyS0"}},
      {"testers before everything", {usb("A", 0x0403, 0x6001, 5), plain("B"), tester("C", 2)}, {"C", "A", "B"}},
      {"prefix sorts first", {plain("/dev/ttyACM10"), plain("/dev/ttyACM1")}, {"/dev/ttyACM1", "/dev/ttyACM10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths(ports_from_listing(c.listing)), c.expected) << c.name;
  }
}

TEST(PortsFromListing, CopiesUsbDetailsAndFlagsOnlyTheTesterIds) {
  // Given out of order on purpose: the tester moves to the front, and "other" beats "s" because it
  // has an interface number. Both USB ids must match for the flag, so sharing just the product id
  // is not enough.
  auto ports = ports_from_listing({usb("other", 0x1234, TESTER_USB_PID, 2), tester("t", 3), plain("s")});
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].path, "t");
  EXPECT_TRUE(ports[0].is_vx40b);
  EXPECT_EQ(ports[0].vid, TESTER_USB_VID);
  EXPECT_EQ(ports[0].pid, TESTER_USB_PID);
  EXPECT_EQ(ports[0].interface, 3);
  EXPECT_EQ(ports[0].serial_number, "SN-t");

  EXPECT_EQ(ports[1].path, "other");  // another vendor with the same product id
  EXPECT_FALSE(ports[1].is_vx40b);

  // A port without USB details leaves every optional field empty rather than zero.
  EXPECT_EQ(ports[2], (PortInfo{"s", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, false}));
}

TEST(PortsFromListing, TiesKeepTheLayersOrder) {
  // Same path on purpose: nothing tells them apart, so the order must stay.
  auto a = usb("/dev/x", 0x0403, 0x6001, 1);
  // Differs from a in product id alone, which takes no part in the ordering and so shows which
  // entry came first.
  auto b = usb("/dev/x", 0x0403, 0x6002, 1);
  auto ports = ports_from_listing({a, b});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].pid, 0x6001);
  EXPECT_EQ(ports[1].pid, 0x6002);
  // The reversed input rules out a hidden sort by product id, which would pass the first half by
  // luck.
  ports = ports_from_listing({b, a});
  EXPECT_EQ(ports[0].pid, 0x6002);
}

TEST(WithSimulatorPorts, AddsFlaggedTesterPortsInPortOrder) {
  const auto system = ports_from_listing({plain("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6001, 0),
                                          tester("/dev/ttyACM1", 3), tester("/dev/ttyACM9", std::nullopt)});
  const struct {
    const char* name;
    std::vector<PortInfo> ports;
    std::vector<std::string> simulators;
    std::vector<std::string> expected;
  } cases[] = {
      {"none named", system, {}, {"/dev/ttyACM1", "/dev/ttyACM9", "/dev/ttyUSB0", "/dev/ttyS0"}},
      {"on an empty list", {}, {"/dev/pts/4"}, {"/dev/pts/4"}},
      // A tester port without interface, among such by path; before every other port.
      {"among the system's", system, {"/dev/pts/4"},
       {"/dev/ttyACM1", "/dev/pts/4", "/dev/ttyACM9", "/dev/ttyUSB0", "/dev/ttyS0"}},
      {"two, by path", {}, {"/dev/pts/12", "/dev/pts/3"}, {"/dev/pts/12", "/dev/pts/3"}},
      {"named twice", {}, {"/dev/pts/3", "/dev/pts/3"}, {"/dev/pts/3"}},
      {"already listed", system, {"/dev/ttyS0"}, {"/dev/ttyACM1", "/dev/ttyACM9", "/dev/ttyUSB0", "/dev/ttyS0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths(with_simulator_ports(c.ports, c.simulators)), c.expected) << c.name;
  }
}

TEST(WithSimulatorPorts, ASimulatorPortHasOnlyItsPathProductAndFlag) {
  const auto ports = with_simulator_ports(ports_from_listing({plain("/dev/ttyS0")}), {"/dev/pts/4", "/dev/ttyS0"});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], (PortInfo{"/dev/pts/4", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                "VX40B simulator", std::nullopt, true}));
  // The system's own entry for a path stays as the system lists it.
  EXPECT_EQ(ports[1], (PortInfo{"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, false}));
}

TEST(EnumeratePorts, ListingFailureIsAPortError) {
  // The lister's message is kept and gains the "serial port error: " prefix only when the error is
  // turned into text.
  auto ports = enumerate_ports([] { return serial::PortListingResult(tl::unexpected(std::string("no sysfs"))); });
  ASSERT_FALSE(ports);
  EXPECT_TRUE(holds<device_error::PortError>(ports.error()));
  EXPECT_EQ(device_error_text(ports.error()), "serial port error: no sysfs");
}

TEST(EnumeratePorts, OrdersWhatTheListerReports) {
  // On success the listing goes through the same filter, flag and sort as above.
  auto ports = enumerate_ports([] {
    return serial::PortListingResult(std::vector<PortListing>{plain("/dev/ttyS0"), tester("/dev/ttyACM0", 2)});
  });
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ(ports->at(0).path, "/dev/ttyACM0");
  EXPECT_TRUE(ports->at(0).is_vx40b);
}

}  // namespace
}  // namespace vx40b
