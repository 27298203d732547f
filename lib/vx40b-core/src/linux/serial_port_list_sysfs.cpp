// Serial-port listing on Linux, read straight from sysfs: every entry of
// class/tty that is backed by a device, with the USB facts found by walking up
// from that device. Only plain files and links are read, so a test can list a
// fake tree laid out like the real one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "vx40b/linux/sysfs_port_list.hpp"

namespace vx40b::serial {
namespace {

namespace fs = std::filesystem;

// Attribute files hold a page at most.
constexpr std::size_t MAX_ATTRIBUTE = 64 * 1024;

// A small file's bytes, up to its first NUL. Opened close-on-exec like
// every descriptor of the program: a program started meanwhile on another
// thread must not inherit it.
std::optional<std::string> read_small_file(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < MAX_ATTRIBUTE) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// An attribute file's text without its trailing newline; nothing when the
// file is missing, unreadable or empty.
std::optional<std::string> read_attribute(const fs::path& file) {
  auto read = read_small_file(file);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<unsigned long> read_hex(const fs::path& file, unsigned long max) {
  const auto text = read_attribute(file);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text->c_str(), &end, 16);
  if (end == text->c_str() || *end != '\0' || value > max) return std::nullopt;
  return value;
}

// The node's name under /dev: DEVNAME of the uevent file, as udev names it
// (it may hold a folder, "pts/3"); the entry's own name otherwise.
std::string device_name(const fs::path& tty_dir) {
  std::istringstream in(read_small_file(tty_dir / "uevent").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVNAME=", 0) != 0) continue;
    const std::string name = line.substr(8);
    const fs::path rel(name);
    const bool inside_dev = !name.empty() && rel.is_relative() &&
                            std::none_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; });
    if (inside_dev) return name;
  }
  return tty_dir.filename().string();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The directories from `start` up to, not including, `root`.
std::vector<fs::path> ancestors_below(const fs::path& start, const fs::path& root) {
  std::vector<fs::path> dirs;
  for (fs::path dir = start; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
    if (std::mismatch(root.begin(), root.end(), dir.begin(), dir.end()).first != root.end()) {
      break;  // left the tree
    }
    dirs.push_back(dir);
  }
  return dirs;
}

// The nearest USB device at or above the tty's device: the directory holding
// idVendor and idProduct. A USB interface directory (bInterfaceNumber) on the
// way up gives the interface number of the serial function.
std::optional<UsbDetails> usb_details(const std::vector<fs::path>& dirs) {
  std::optional<std::uint8_t> interface;
  for (const auto& dir : dirs) {
    if (!interface) {
      if (auto number = read_hex(dir / "bInterfaceNumber", 0xFF)) {
        interface = static_cast<std::uint8_t>(*number);
      }
    }
    if (!is_file(dir / "idVendor")) continue;
    const auto vid = read_hex(dir / "idVendor", 0xFFFF);
    const auto pid = read_hex(dir / "idProduct", 0xFFFF);
    if (!vid || !pid) return std::nullopt;
    UsbDetails usb;
    usb.vid = static_cast<std::uint16_t>(*vid);
    usb.pid = static_cast<std::uint16_t>(*pid);
    usb.serial_number = read_attribute(dir / "serial");
    usb.manufacturer = read_attribute(dir / "manufacturer");
    usb.product = read_attribute(dir / "product");
    usb.interface = interface;
    return usb;
  }
  return std::nullopt;
}

bool driven_by_serial8250(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    const fs::path driver = fs::read_symlink(dir / "driver", ec);
    if (!ec && driver.filename() == "serial8250") return true;
  }
  return false;
}

// The 8250 driver registers a fixed number of legacy ttyS slots whether or
// not a UART sits behind them. The serial core reports such a slot's `type`
// as 0 (no UART); without a `type` attribute, a slot that only hangs off the
// serial8250 platform device is taken as empty.
bool is_empty_uart_slot(const fs::path& tty_dir, const std::vector<fs::path>& device_dirs) {
  if (auto type = read_attribute(tty_dir / "type")) return *type == "0";
  return driven_by_serial8250(device_dirs);
}

}  // namespace

PortListingResult list_ports() { return list_ports_in_sysfs("/sys"); }

PortListingResult list_ports_in_sysfs(const fs::path& sysfs_root) {
  const fs::path class_dir = sysfs_root / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return tl::unexpected(class_dir.string() + ": " + ec.message());

  fs::path root = fs::weakly_canonical(sysfs_root, ec);
  if (ec) root = sysfs_root;

  std::vector<PortListing> ports;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(class_dir.string() + ": " + ec.message());
    const fs::path tty_dir = it->path();
    const fs::path device_link = tty_dir / "device";
    // Virtual terminals, pseudo-terminals and the console have no device.
    std::error_code dev_ec;
    if (!fs::is_directory(device_link, dev_ec)) continue;
    fs::path device = fs::canonical(device_link, dev_ec);
    if (dev_ec) continue;

    const auto dirs = ancestors_below(device, root);
    if (is_empty_uart_slot(tty_dir, dirs)) continue;

    PortListing port;
    port.name = "/dev/" + device_name(tty_dir);
    port.usb = usb_details(dirs);
    ports.push_back(std::move(port));
  }

  std::sort(ports.begin(), ports.end(),
            [](const PortListing& a, const PortListing& b) { return a.name < b.name; });
  return ports;
}

}  // namespace vx40b::serial
