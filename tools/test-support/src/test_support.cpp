/*
 * Gives tests real operating-system objects to work against, and ways to look at the process they
 * run in. The fake sysfs tree is built inside a temporary folder it owns, so it goes when its
 * owner goes; each USB port is put together from the tree's own folder, file and link steps and
 * remembered by index for later unplugging. The thread and descriptor checks read /proc/self
 * afresh on each call and keep nothing in between. A started program is driven over two pipes:
 * text is written, lines are read against a deadline, and finish() comes last because it closes
 * the input.
 */
#include "vx40b/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vx40b::test_support {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- folders

TempDir::TempDir(std::string_view label) {
  // mkdtemp replaces the six X characters in place, so this must be a writable string, and after
  // the call it holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

// Both calls take an error code, because an exception leaving a destructor would end the test
// program.
TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the write permission away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// A file that does not open gives no characters, so a missing file and an empty one look the same
// to the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers what it is given, so a failed open or a full disk is sure to show only
  // after the flush; the stream's destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------- sysfs

FakeSysfs::FakeSysfs() : dir_("vx40b-sysfs") {}

// The list folder is made before any port, so an empty `ports` still gives a tree with an empty
// class/tty.
FakeSysfs::FakeSysfs(const std::vector<UsbPort>& ports) : FakeSysfs() {
  dir("class/tty");
  for (const auto& port : ports) add_usb_port(port);
}

void FakeSysfs::dir(const std::string& rel) { fs::create_directories(root() / rel); }

void FakeSysfs::file(const std::string& rel, const std::string& text) {
  fs::create_directories((root() / rel).parent_path());
  std::ofstream(root() / rel) << text;
}

// The target is stored as written and later resolved from the folder that holds the link, not from
// the root.
void FakeSysfs::link(const std::string& rel, const std::string& target) {
  fs::create_directories((root() / rel).parent_path());
  fs::create_directory_symlink(target, root() / rel);
}

// With device_rel "devices/usb1/1-1/1-1:1.2" and name "ttyACM0", the tty's folder is that path
// plus "/tty/ttyACM0". From there "../.." leads back to the "1-1:1.2" folder, and from class/tty
// "../../" leads to the root.
void FakeSysfs::tty(const std::string& name, const std::string& device_rel, bool with_device_link) {
  const std::string tty_rel = device_rel + "/tty/" + name;
  dir(tty_rel);
  if (with_device_link) link(tty_rel + "/device", "../..");
  link("class/tty/" + name, "../../" + tty_rel);
}

void FakeSysfs::usb_device(const std::string& rel, const std::string& vid, const std::string& pid,
                           const std::vector<std::pair<std::string, std::string>>& strings) {
  file(rel + "/idVendor", vid + "\n");
  file(rel + "/idProduct", pid + "\n");
  for (const auto& [key, value] : strings) file(rel + "/" + key, value + "\n");
}

// The first port with interface 2 gets devices/usb1/1-1, the interface folder 1-1:1.2 and the tty
// ttyACM0. The interface number is decimal in the folder name but two hex digits in its file: 10
// would give ":1.10" and "0a".
std::size_t FakeSysfs::add_usb_port(const UsbPort& port) {
  // Entries are never taken out of ttys_, so an index stays valid after unplug() and is not given
  // out twice.
  const std::size_t index = ttys_.size();
  const std::string n = std::to_string(index + 1);
  char vid[8], pid[8], iface[8];
  std::snprintf(vid, sizeof vid, "%04x", port.vid);
  std::snprintf(pid, sizeof pid, "%04x", port.pid);
  std::snprintf(iface, sizeof iface, "%02x", port.interface);
  const std::string usb = "devices/usb1/1-" + n;
  usb_device(usb, vid, pid, {{"serial", port.serial}});
  const std::string iface_rel = usb + "/1-" + n + ":1." + std::to_string(port.interface);
  file(iface_rel + "/bInterfaceNumber", std::string(iface) + "\n");
  const std::string name = "ttyACM" + std::to_string(index);
  tty(name, iface_rel);
  // The folder under devices/ is kept, not the class link, since the link comes and goes while the
  // folder stays.
  ttys_.push_back(root() / iface_rel / "tty" / name);
  write_uevent(ttys_.back() / "uevent", port.dev_path);
  return index;
}

// An index that add_usb_port() did not return throws std::out_of_range here.
fs::path FakeSysfs::class_link(std::size_t index) const {
  return root() / "class/tty" / ttys_.at(index).filename();
}

// Only the link in class/tty goes; the device's folder stays for replug(). Unplugging a port twice
// does nothing the second time.
void FakeSysfs::unplug(std::size_t index) { fs::remove(class_link(index)); }

void FakeSysfs::replug(std::size_t index, const std::string& dev_path) {
  // The new node is written before the link returns, so a listing that sees the port again does
  // not find the old node. For a port still listed, only the node changes.
  write_uevent(ttys_.at(index) / "uevent", dev_path);
  if (!fs::is_symlink(class_link(index))) {
    fs::create_directory_symlink(fs::relative(ttys_.at(index), class_link(index).parent_path()),
                                 class_link(index));
  }
}

void FakeSysfs::write_uevent(const fs::path& file, const std::string& dev_path) {
  // Written whole and renamed, so a listing never sees half a file.
  std::string devname = dev_path;
  // The kernel names nodes relative to /dev, so "/dev/pts/5" becomes "pts/5". A path outside /dev
  // is kept whole.
  if (devname.rfind("/dev/", 0) == 0) devname.erase(0, 5);
  const fs::path temp = file.string() + ".tmp";
  // The unnamed stream is closed at the end of this statement, so the text is out before the
  // rename puts it in place.
  std::ofstream(temp) << "DEVNAME=" << devname << "\n";
  fs::rename(temp, file);
}

// ---------------------------------------------------------------- the tester

std::unique_ptr<sim::TesterSimulator> start_simulator(sim::Options options) {
  auto started = sim::TesterSimulator::start(std::move(options));
  if (!started) throw std::runtime_error("the tester simulator did not start: " + started.error());
  return std::move(*started);
}

// ---------------------------------------------------------------- the process

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended while the folder was read has no name left.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The kernel cuts thread names to 15 characters, so a longer prefix matches nothing and counts
// zero.
std::size_t count_threads(std::string_view prefix) {
  const auto names = thread_names();
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
}

bool wait_for_threads(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit) {
  // The count must be equal, so one thread too many keeps this waiting just as one too few does.
  return wait_until([&] { return count_threads(prefix) == count; }, limit);
}

std::vector<Descriptor> open_descriptors() {
  // The numbers are collected first and looked at afterwards, when the listing is closed.
  std::vector<int> fds;
  std::error_code ec;
  // The listing's own descriptor is in it too; it is gone by the checks below.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    fds.push_back(std::stoi(name));
  }
  std::vector<Descriptor> out;
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile (the listing's own)
    Descriptor d;
    d.fd = fd;
    d.target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    d.close_on_exec = (flags & FD_CLOEXEC) != 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::size_t count_descriptors() { return open_descriptors().size(); }

// Number and target must both match: if 7 was /dev/null before and is a socket now, it is reported
// although the number is old.
std::vector<Descriptor> inheritable_since(const std::vector<Descriptor>& before) {
  std::vector<Descriptor> out;
  for (auto& d : open_descriptors()) {
    if (d.close_on_exec) continue;
    const bool old = std::any_of(before.begin(), before.end(),
                                 [&](const Descriptor& b) { return b.fd == d.fd && b.target == d.target; });
    if (!old) out.push_back(std::move(d));
  }
  return out;
}

// ---------------------------------------------------------------- programs

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child held the write end of its
  // own input, closing ours would not give it an end of input. The copies dup2 makes below do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // itself, which is why `rc` and not errno is reported.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's ends are closed here whether or not it started: while this process held out[1], a
  // reader would never see the output end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  }
  // The members are set only on success. No destructor runs for a constructor that throws, so the
  // failing paths above close the pipes themselves.
  pid_ = pid;
  input_ = in[1];
  output_ = out[0];
}

// After finish() has collected the program, pid_ is -1 and nothing is killed, as the number may
// belong to another process by then. Otherwise the wait after the kill leaves no zombie.
Child::~Child() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

// A pipe may take only part of the text, so the rest is tried again. This blocks without a
// deadline while the pipe is full.
void Child::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(input_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the program no longer reads its input");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One read may bring several lines: after "a\nb\n" the first call returns "a" and the next takes
// "b" from pending_ without reading. A last piece without a line end is not returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{output_, POLLIN, 0};
    // A timeout and an interrupting signal both go back to the top, where the deadline decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The closed input tells a program that reads to the end that it may stop. Output is not read
// while waiting, so a program that fills the pipe must be read with read_line() first.
std::optional<int> Child::finish(std::chrono::milliseconds limit) {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  // pid_ is kept here, so the destructor still kills the program.
  if (!ended) return std::nullopt;
  pid_ = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace vx40b::test_support
