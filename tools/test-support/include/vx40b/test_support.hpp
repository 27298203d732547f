// What the C++ tests of every component share: a temporary folder, a fake
// sysfs tree, the tester simulator, counts of threads and descriptors, and
// waiting for a condition with a deadline. Test code only; nothing here is
// linked into the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vx40b/sim/tester_simulator.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b::test_support {

// Long enough for a loaded machine; tests wait for conditions, never sleep.
inline constexpr std::chrono::milliseconds DEADLINE{10000};

// ---------------------------------------------------------------- waiting

// Polls `condition` until it holds or `limit` passes; true when it held.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = DEADLINE) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------- folders

// A new folder of its own under the system's temporary folder, removed with
// everything in it at the end of its scope. Tests running at the same time
// never share one.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "vx40b-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` as the whole file, making its folders; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// ---------------------------------------------------------------- sysfs

// A sysfs tree in a temporary folder, laid out as the kernel lays it out:
// class/tty/<name> links to the tty's folder under devices/, whose `device`
// link points at the hardware it belongs to. The port listing reads it like
// the real /sys.
class FakeSysfs {
 public:
  // A USB serial function (an ACM port) whose tty names `dev_path` as its
  // device node, the way a tester's port appears.
  struct UsbPort {
    std::string dev_path;  // e.g. the simulator's /dev/pts/N
    std::uint16_t vid = TESTER_USB_VID;
    std::uint16_t pid = TESTER_USB_PID;
    int interface = 2;
    std::string serial = "VX40B-0042";
  };

  FakeSysfs();  // an empty folder, not even class/tty
  // class/tty listing these ports (none: an empty list)
  explicit FakeSysfs(const std::vector<UsbPort>& ports);

  const std::filesystem::path& root() const { return dir_.path(); }

  // Adds a port; returns its index for unplug() and replug().
  std::size_t add_usb_port(const UsbPort& port);
  // Takes port `index` off the list, as when a tester leaves its serial
  // function to reboot.
  void unplug(std::size_t index);
  // Lists port `index` (again) on another device node, as when a tester
  // comes back from a reboot on a new pseudo-terminal.
  void replug(std::size_t index, const std::string& dev_path);

  // Building by hand; paths are relative to the root.
  void dir(const std::string& rel);
  void file(const std::string& rel, const std::string& text);
  void link(const std::string& rel, const std::string& target);  // a relative symlink, as sysfs has
  // A tty below `device_rel` (in its own `tty/<name>` folder), registered in class/tty.
  void tty(const std::string& name, const std::string& device_rel, bool with_device_link = true);
  // A USB device folder with its identity and whichever strings are given.
  void usb_device(const std::string& rel, const std::string& vid, const std::string& pid,
                  const std::vector<std::pair<std::string, std::string>>& strings);

 private:
  std::filesystem::path class_link(std::size_t index) const;
  void write_uevent(const std::filesystem::path& file, const std::string& dev_path);

  TempDir dir_;
  std::vector<std::filesystem::path> ttys_;  // of the added USB ports
};

// ---------------------------------------------------------------- the tester

// Starts the tester simulator on a new pseudo-terminal; throws
// std::runtime_error with the reason when it cannot.
std::unique_ptr<sim::TesterSimulator> start_simulator(sim::Options options = {});

// ---------------------------------------------------------------- the process

// The names of this process's threads, as the kernel lists them.
std::vector<std::string> thread_names();
// Threads whose name starts with `prefix`.
std::size_t count_threads(std::string_view prefix);
// Waits until exactly `count` threads start with `prefix`. A joined thread
// may still be listed for a moment after the join returns, so counts after a
// stop are always waited for.
bool wait_for_threads(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit = DEADLINE);

struct Descriptor {
  int fd = -1;
  std::string target;  // what /proc/self/fd says it is
  bool close_on_exec = false;
};
// Every descriptor this process holds.
std::vector<Descriptor> open_descriptors();
std::size_t count_descriptors();
// The descriptors held now that were not in `before` (by number and target)
// and lack FD_CLOEXEC: each would leak into every program this one starts.
std::vector<Descriptor> inheritable_since(const std::vector<Descriptor>& before);

// ---------------------------------------------------------------- programs

// A program started with its standard input and output on pipes (its
// standard error goes to the output too). A program still running at the
// end of the scope is killed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);  // throws when it cannot start
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(std::string_view text);  // to its standard input
  // The next line of its output, without the line end; nothing when the
  // output ended or `limit` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = DEADLINE);
  // Closes its input and waits for it to end: its exit status, or nothing
  // when it did not end by `limit` (or died of a signal).
  std::optional<int> finish(std::chrono::milliseconds limit = DEADLINE);

 private:
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace vx40b::test_support
