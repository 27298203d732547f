// Port listing over fake sysfs trees laid out like the real one, symlinks
// included: class/tty/<name> -> the tty's directory under devices/, whose
// `device` link points at the hardware it belongs to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "vx40b/linux/sysfs_port_list.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::serial {
namespace {

namespace fs = std::filesystem;

using test_support::FakeSysfs;

// One line per port, so a mismatch shows every field at once.
std::string describe(const PortListing& port) {
  std::string text = port.name;
  if (!port.usb) return text + " (not usb)";
  const auto& usb = *port.usb;
  char ids[32];
  // Padding to four hex digits keeps leading zeros, so a vendor id of 0x403 is shown as 0403, the
  // way sysfs writes it.
  std::snprintf(ids, sizeof ids, " %04x:%04x", usb.vid, usb.pid);
  text += ids;
  // The quotes tell an attribute that is present but empty from a missing one, which is shown as a
  // bare dash.
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; };
  text += " serial=" + opt(usb.serial_number);
  text += " manufacturer=" + opt(usb.manufacturer);
  text += " product=" + opt(usb.product);
  // Printed in decimal, so an interface read from the hex text 0b appears as 11.
  text += " interface=" + (usb.interface ? std::to_string(*usb.interface) : "-");
  return text;
}

// Keeps the order of the listing, so comparing the lines also checks how the ports are sorted.
std::vector<std::string> describe_all(const std::vector<PortListing>& ports) {
  std::vector<std::string> lines;
  for (const auto& p : ports) lines.push_back(describe(p));
  return lines;
}

// Relative to the root of the fake tree, like the other paths passed to its helpers.
const std::string HOST = "devices/pci0000:00/0000:00:14.0/usb1";

// The root hub above every USB device: the walk must stop at the nearest
// USB device and never report the hub.
void root_hub(FakeSysfs& t) {
  // The hub has ids of its own, 1d6b:0002, so a walk that climbs too far shows up as wrong ids in
  // the described line.
  t.usb_device(HOST, "1d6b", "0002", {{"product", "xHCI Host Controller"}});
}

// Builds a tester with one tty on the given interface. The interface is a single digit: "2" yields
// the directory 1-2:1.2 and the attribute text 02. Without a serial number the attribute is not
// added, and the listing has to show a dash.
void tester_acm(FakeSysfs& t, const std::string& name, const std::string& iface, bool with_serial) {
  root_hub(t);
  std::vector<std::pair<std::string, std::string>> strings = {{"manufacturer", "VX Systems"},
                                                              {"product", "VX40B Tester"}};
  if (with_serial) strings.emplace_back("serial", "VX40B-00123");
  t.usb_device(HOST + "/1-2", "1fc9", "82a3", strings);
  const std::string iface_rel = HOST + "/1-2/1-2:1." + iface;
  // The text ends in a newline, as sysfs attributes do, so the listing has to cope with it.
  t.file(iface_rel + "/bInterfaceNumber", "0" + iface + "\n");
  // The tty belongs to the interface, while the ids and strings sit one level up on the USB
  // device. The listing has to gather from both.
  t.tty(name, iface_rel);
}

// The platform device of the 8250 driver, which owns the legacy ttyS slots.
const std::string SERIAL8250 = "devices/platform/serial8250";
void serial8250_device(FakeSysfs& t) {
  // The target is relative to the device directory: three steps up from
  // devices/platform/serial8250 reach the root, and from there it names the driver.
  t.link(SERIAL8250 + "/driver", "../../../bus/platform/drivers/serial8250");
}

// An empty expected list means that the listing succeeds and reports no port; it does not stand
// for an error.
struct ListCase {
  const char* label;
  std::function<void(FakeSysfs&)> build;
  std::vector<std::string> expected;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ListPortsCase : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListPortsCase, ReportsThePortsOfTheTree) {
  FakeSysfs tree;
  // Each case starts from a new tree, so the layouts cannot affect one another.
  GetParam().build(tree);
  const auto ports = list_ports_in_sysfs(tree.root());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  EXPECT_EQ(describe_all(*ports), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ListPortsCase,
    ::testing::Values(
        ListCase{"tester_acm_interface_2",
                 [](FakeSysfs& fake) { tester_acm(fake, "ttyACM0", "2", true); },
                 {"/dev/ttyACM0 1fc9:82a3 serial=\"VX40B-00123\" manufacturer=\"VX Systems\" "
                  "product=\"VX40B Tester\" interface=2"}},
        ListCase{"tester_acm_without_serial_number",
                 [](FakeSysfs& fake) { tester_acm(fake, "ttyACM1", "3", false); },
                 {"/dev/ttyACM1 1fc9:82a3 serial=- manufacturer=\"VX Systems\" "
                  "product=\"VX40B Tester\" interface=3"}},
        ListCase{"usb_serial_converter_one_level_below_its_interface",
                 [](FakeSysfs& fake) {
                   root_hub(fake);
                   fake.usb_device(HOST + "/1-4", "0403", "6001", {{"serial", "A50285BI"}});
                   fake.file(HOST + "/1-4/1-4:1.0/bInterfaceNumber", "00\n");
                   // The tty's device is a directory of its own below the interface, so the walk
                   // climbs one step to the interface number and another to the ids.
                   fake.tty("ttyUSB0", HOST + "/1-4/1-4:1.0/ttyUSB0");
                 },
                 {"/dev/ttyUSB0 0403:6001 serial=\"A50285BI\" manufacturer=- product=- "
                  "interface=0"}},
        ListCase{"interface_number_is_hex",
                 [](FakeSysfs& fake) {
                   root_hub(fake);
                   fake.usb_device(HOST + "/1-3", "2c7c", "0125", {});
                   // The attribute is hexadecimal while the directory name counts in decimal: 0b
                   // here and 1.11 in the path both mean interface 11. Read as decimal, the text
                   // would give 0.
                   fake.file(HOST + "/1-3/1-3:1.11/bInterfaceNumber", "0b\n");
                   fake.tty("ttyACM4", HOST + "/1-3/1-3:1.11");
                 },
                 {"/dev/ttyACM4 2c7c:0125 serial=- manufacturer=- product=- interface=11"}},
        ListCase{"usb_device_without_interface_directory",
                 [](FakeSysfs& fake) {
                   root_hub(fake);
                   fake.usb_device(HOST + "/1-5", "1fc9", "82a3", {});
                   // The tty hangs directly on the USB device, so no interface number can be
                   // found. The port is still listed with its ids.
                   fake.tty("ttyACM5", HOST + "/1-5");
                 },
                 {"/dev/ttyACM5 1fc9:82a3 serial=- manufacturer=- product=- interface=-"}},
        ListCase{"plain_directories_without_symlinks",
                 [](FakeSysfs& fake) {
                   // The ids sit in the tty's own class directory and device is a real directory
                   // below it. Climbing from device therefore finds the interface number first and
                   // the ids one level up, with no link to follow.
                   fake.usb_device("class/tty/ttyACM6", "1fc9", "82a3", {{"serial", "S6"}});
                   fake.file("class/tty/ttyACM6/device/bInterfaceNumber", "02\n");
                 },
                 {"/dev/ttyACM6 1fc9:82a3 serial=\"S6\" manufacturer=- product=- interface=2"}},
        ListCase{"pnp_uart_is_listed_without_usb_details",
                 [](FakeSysfs& fake) {
                   fake.link("devices/pnp0/00:05/driver", "../../../bus/pnp/drivers/serial");
                   fake.tty("ttyS0", "devices/pnp0/00:05");
                   // A type other than 0 marks a slot with a UART behind it. The case with type 0
                   // further down is left out.
                   fake.file("devices/pnp0/00:05/tty/ttyS0/type", "4\n");
                 },
                 {"/dev/ttyS0 (not usb)"}},
        ListCase{"uart_on_the_serial8250_device_that_has_hardware",
                 [](FakeSysfs& fake) {
                   serial8250_device(fake);
                   fake.tty("ttyS1", SERIAL8250);
                   // The device and driver are those of the placeholder case below; the nonzero
                   // type is what gets this slot listed.
                   fake.file(SERIAL8250 + "/tty/ttyS1/type", "4\n");
                 },
                 {"/dev/ttyS1 (not usb)"}},
        ListCase{"virtual_tty_without_device_link",
                 [](FakeSysfs& fake) { fake.tty("tty0", "devices/virtual", false); },
                 {}},
        ListCase{"serial8250_placeholder",
                 [](FakeSysfs& fake) {
                   serial8250_device(fake);
                   // No type file is written here, so nothing shows hardware behind the slot and
                   // the serial8250 driver decides against it.
                   fake.tty("ttyS3", SERIAL8250);
                 },
                 {}},
        ListCase{"serial8250_placeholder_below_a_port_device",
                 [](FakeSysfs& fake) {
                   serial8250_device(fake);
                   const std::string port = SERIAL8250 + "/serial8250:0/serial8250:0.2";
                   // The nearest driver is called port, not serial8250. The placeholder is
                   // recognised only if the listing also looks at the devices further up, where
                   // serial8250_device has put its link.
                   fake.link(port + "/driver", "../../../../../bus/serial-base/drivers/port");
                   fake.tty("ttyS2", port);
                 },
                 {}},
        ListCase{"uart_slot_whose_type_says_no_uart",
                 [](FakeSysfs& fake) {
                   fake.tty("ttyS7", "devices/pnp0/00:07");
                   // There is no serial8250 device above this slot, so the type of 0 alone has to
                   // exclude it.
                   fake.file("devices/pnp0/00:07/tty/ttyS7/type", "0\n");
                 },
                 {}},
        ListCase{"empty_class_directory", [](FakeSysfs& fake) { fake.dir("class/tty"); }, {}},
        ListCase{"device_node_named_by_uevent",
                 [](FakeSysfs& fake) {
                   tester_acm(fake, "ttyACM4", "2", true);
                   // DEVNAME is relative to /dev and replaces the kernel's name, so the port is
                   // reported as /dev/serial/tester0 and not as /dev/ttyACM4.
                   fake.file(HOST + "/1-2/1-2:1.2/tty/ttyACM4/uevent",
                             "MAJOR=166\nMINOR=4\nDEVNAME=serial/tester0\n");
                 },
                 {"/dev/serial/tester0 1fc9:82a3 serial=\"VX40B-00123\" manufacturer=\"VX Systems\" "
                  "product=\"VX40B Tester\" interface=2"}},
        ListCase{"uevent_name_leaving_dev_is_ignored",
                 [](FakeSysfs& fake) {
                   fake.tty("ttyS3", "devices/pnp0/00:03");
                   // Joined to /dev, this name would lead out of that directory. The listing falls
                   // back to the tty's own name and still reports the port.
                   fake.file("devices/pnp0/00:03/tty/ttyS3/uevent", "DEVNAME=../etc/passwd\n");
                 },
                 {"/dev/ttyS3 (not usb)"}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(ListPorts, SortsByName) {
  FakeSysfs tree;
  // The ttys are added out of order, so the expected order cannot come from the order of creation.
  tree.tty("ttyUSB0", "devices/platform/usbish");
  tree.tty("ttyS0", "devices/pnp0/00:05");
  tester_acm(tree, "ttyACM1", "3", true);
  // Shares the USB device of ttyACM1 but sits on interface 2, so one device contributes two ports.
  tree.tty("ttyACM0", HOST + "/1-2/1-2:1.2");
  tree.file(HOST + "/1-2/1-2:1.2/bInterfaceNumber", "02\n");
  // Has no device link, so it must be missing from the names below.
  tree.tty("tty1", "devices/virtual", false);

  const auto ports = list_ports_in_sysfs(tree.root());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  std::vector<std::string> names;
  for (const auto& p : *ports) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS0",
                                             "/dev/ttyUSB0"}));
}

// A program started while the listing reads must not inherit what the
// listing has open. A FIFO in place of an attribute file holds the
// listing's read open long enough to look at its descriptor.
TEST(ListPorts, ReadsThroughDescriptorsClosedOnExec) {
  FakeSysfs tree;
  // Built without a serial number, which leaves the name serial free for the FIFO.
  tester_acm(tree, "ttyACM0", "2", false);
  const auto fifo = tree.root() / HOST / "1-2" / "serial";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Descriptor targets are compared as text below, so links in the temporary directory's path have
  // to be resolved first.
  const std::string fifo_path = fs::canonical(fifo).string();

  // Opening a FIFO for reading blocks until a writer comes, so the listing needs a thread of its
  // own while this one looks at the descriptors.
  auto listing = std::async(std::launch::async, [&] { return list_ports_in_sysfs(tree.root()); });
  int writer = -1;  // with a writer in, the listing's open returns and its read waits
  auto release = [&] {
    // If the wait below ran out, one more attempt is made here, so that a listing that reached the
    // FIFO late can still finish.
    if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      // The text becomes the serial number, and closing the writer afterwards gives the listing
      // its end of file.
      EXPECT_EQ(::write(writer, "SN1\n", 4), 4);
      ::close(writer);
    }
  };
  // A non-blocking open for writing fails until the FIFO has a reader, so success proves that the
  // listing has opened the attribute.
  const bool reader_in = test_support::wait_until([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails while nobody reads
    return writer >= 0;
  });
  std::optional<test_support::Descriptor> held;
  const bool seen = reader_in && test_support::wait_until([&] {
    // The writer's descriptor points at the same FIFO and was opened with O_CLOEXEC. Without the
    // exclusion it could be taken for the listing's and pass the check by itself.
    for (const auto& d : test_support::open_descriptors())
      if (d.target == fifo_path && d.fd != writer) held = d;
    return held.has_value();
  });
  // Has to come before listing.get(), which would otherwise wait for a read that nobody completes.
  // The ASSERTs follow later for the same reason.
  release();
  const auto ports = listing.get();

  ASSERT_TRUE(seen) << "the listing never opened the attribute";
  EXPECT_TRUE(held->close_on_exec) << "descriptor " << held->fd << " on " << held->target;
  ASSERT_TRUE(ports.has_value()) << ports.error();
  ASSERT_EQ(ports->size(), 1u);
  // Shows that the value came through the FIFO, so the descriptor examined was the one used for
  // the attribute.
  EXPECT_EQ(ports->at(0).usb->serial_number, "SN1");
}

TEST(ListPorts, MissingClassDirectoryIsAnError) {
  FakeSysfs tree;
  // The root exists and only class/tty is absent. That has to be an error, unlike an empty
  // class/tty, which gives an empty list.
  tree.dir("devices");
  const auto ports = list_ports_in_sysfs(tree.root());
  ASSERT_FALSE(ports.has_value());
  EXPECT_NE(ports.error().find("class/tty"), std::string::npos) << ports.error();
  EXPECT_NE(ports.error().find("No such file or directory"), std::string::npos) << ports.error();
}

}  // namespace
}  // namespace vx40b::serial
