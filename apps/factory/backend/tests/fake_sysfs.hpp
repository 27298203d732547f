// Test folders: a temporary folder, and a sysfs tree that lists given
// pseudo-terminals as USB serial ports, so port discovery finds tester
// simulators as testers.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::factory::testing {

// A temporary folder removed at the end of the test.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx40b-cmd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// A sysfs tree that lists the given pseudo-terminals as tester ports (or as
// ports of another device), the way the kernel lists a USB ACM function:
// the tty's uevent names the device node.
struct FakeSysfs {
  struct Port {
    std::string dev_path;  // /dev/pts/N
    std::uint16_t vid = TESTER_USB_VID;
    std::uint16_t pid = TESTER_USB_PID;
    int interface = 2;
    std::string serial = "VX40B-0042";
  };

  explicit FakeSysfs(const std::vector<Port>& ports) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path / "class/tty");
    int n = 0;
    for (const auto& port : ports) {
      char hex[8];
      const std::string usb = "devices/usb1/1-" + std::to_string(++n);
      const fs::path usb_dir = dir.path / usb;
      fs::create_directories(usb_dir);
      std::snprintf(hex, sizeof hex, "%04x", port.vid);
      std::ofstream(usb_dir / "idVendor") << hex << "\n";
      std::snprintf(hex, sizeof hex, "%04x", port.pid);
      std::ofstream(usb_dir / "idProduct") << hex << "\n";
      std::ofstream(usb_dir / "serial") << port.serial << "\n";
      const fs::path iface = usb_dir / ("1-" + std::to_string(n) + ":1." + std::to_string(port.interface));
      std::snprintf(hex, sizeof hex, "%02x", port.interface);
      fs::create_directories(iface);
      std::ofstream(iface / "bInterfaceNumber") << hex << "\n";
      const std::string name = "ttyACM" + std::to_string(n);
      const fs::path tty = iface / "tty" / name;
      fs::create_directories(tty);
      fs::create_directory_symlink("../..", tty / "device");
      ttys.push_back(tty);
      write_uevent(tty / "uevent", port.dev_path);
      fs::create_directory_symlink(tty, class_link(ttys.size() - 1));
    }
  }

  // Takes port `index` off the list, as when a tester leaves its serial
  // function to reboot.
  void unplug(std::size_t index) { std::filesystem::remove(class_link(index)); }

  // Lists port `index` (again) on another device node, as when a tester
  // comes back from a reboot on a new pseudo-terminal.
  void set_dev_path(std::size_t index, const std::string& dev_path) {
    write_uevent(ttys.at(index) / "uevent", dev_path);
    if (!std::filesystem::is_symlink(class_link(index)))
      std::filesystem::create_directory_symlink(ttys.at(index), class_link(index));
  }

  SystemPaths paths() const {
    SystemPaths p;
    p.sysfs_root = dir.path;
    p.udev.root = dir.path / "root";  // no udev there
    return p;
  }

  TempDir dir;
  std::vector<std::filesystem::path> ttys;

 private:
  std::filesystem::path class_link(std::size_t index) const {
    return dir.path / "class/tty" / ttys.at(index).filename();
  }
  static void write_uevent(const std::filesystem::path& file, const std::string& dev_path) {
    // Written whole and renamed, so a reader never sees half a file.
    const auto tmp = file.string() + ".tmp";
    std::ofstream(tmp) << "DEVNAME=" << dev_path.substr(5) << "\n";
    std::filesystem::rename(tmp, file);
  }
};

}  // namespace vx40b::factory::testing
