// The Linux serial port over a real pseudo-terminal: the test holds the
// master side and plays the tester; the port under test opens the slave.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vx40b/serial_port.hpp"
#include "vx40b/test_support.hpp"

namespace vx40b::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Exercises opening, reading, writing, hang-up and closing of the serial port against a kernel
// pseudo-terminal, so no hardware is needed. A test builds a Pty, opens its slave path through
// open_ok, usually takes a second handle from reader_of, and moves bytes between the master and
// the port. Both helpers turn an error into an exception, which ends the calling test. The ten
// seconds below bound the waits for events that should happen, so a lost byte shows as a short
// result. The exclusivity and permission tests need an unprivileged opener and fork a child for it
// when run as root.
constexpr auto EVENT_DEADLINE = 10s;

// A deadline for writes that the other side takes.
Deadline soon() { return std::chrono::steady_clock::now() + EVENT_DEADLINE; }

// A pseudo-terminal pair; the slave path is what the port under test opens.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the pair from becoming the controlling terminal of the test process, where
    // closing the master could send it SIGHUP.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened before grantpt and unlockpt have succeeded. The chain stops at
    // the first failure, so errno in the message belongs to the call that failed.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    // The reentrant form fills the local array instead of static storage that another call could
    // overwrite.
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    slave_ = name;
  }
  // A copy would close the same descriptor number a second time, so the pair has one owner.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() { close_master(); }

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

  // Tests call this to play a tester that disappears. Setting master_ to -1 makes a second call,
  // such as the one from the destructor, do nothing; otherwise it could close a number the process
  // has since reused.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void write_master(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A terminal may take fewer bytes than offered, so each round continues after what was
      // accepted. An interrupted call is repeated and does not count as a failure.
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("master write: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads exactly `count` bytes from the master, or what arrived by the deadline.
  Bytes read_master(std::size_t count) const {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    std::uint8_t chunk[4096];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 100 ms brings control back to the deadline check even while nothing
      // arrives.
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0 || (pfd.revents & POLLIN) == 0) continue;
      // The request never exceeds what is still missing, so later bytes stay queued for the next
      // call. With a count of 5000 the first read asks for 4096 bytes at most, and if it gets them
      // the next asks for 904.
      const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - out.size()));
      if (n > 0) out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  // Reads whatever arrives until the line has been quiet for a moment.
  Bytes read_master_until_quiet() const {
    Bytes out;
    std::uint8_t chunk[4096];
    for (;;) {
      pollfd pfd{master_, POLLIN, 0};
      // 200 ms without input counts as quiet. The caller cannot know the amount beforehand, so
      // silence is the end mark here, not a count.
      if (::poll(&pfd, 1, 200) <= 0 || (pfd.revents & POLLIN) == 0) return out;
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return out;
      out.insert(out.end(), chunk, chunk + n);
    }
  }

  // Whether every handle on the slave side is closed (the master sees a hang-up).
  bool slave_closed(std::chrono::milliseconds wait) const {
    // poll reports POLLHUP even when no events are requested. Leaving out POLLIN means that unread
    // data cannot end the wait early. A wait of 0 ms gives a snapshot of the current state.
    pollfd pfd{master_, 0, 0};
    return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1 && (pfd.revents & POLLHUP);
  }

 private:
  int master_ = -1;
  std::string slave_;
};

std::unique_ptr<SerialPort> open_ok(const std::string& path, PortSettings settings = {}) {
  // Here the result holds either a port or an error with a message. The port is moved out, so the
  // caller becomes its sole owner.
  auto port = open_port(path, settings);
  if (!port) throw std::runtime_error("open_port failed: " + port.error().message);
  return std::move(*port);
}

std::unique_ptr<PortReader> reader_of(SerialPort& port) {
  auto reader = port.clone_reader();
  if (!reader) throw std::runtime_error("clone_reader failed: " + reader.error());
  return std::move(*reader);
}

// Collects `count` bytes, riding over time-outs; stops at any other error.
Bytes read_exactly(PortReader& reader, std::size_t count) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  std::uint8_t chunk[512];
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    // As in read_master, the span is cut to the missing bytes, so a following read still finds
    // what comes after them.
    auto n = reader.read(std::span(chunk, std::min(sizeof chunk, count - out.size())));
    if (n) {
      out.insert(out.end(), chunk, chunk + *n);
    } else if (n.error().kind != ReadErrorKind::TimedOut) {
      // ADD_FAILURE records the failure but does not leave the function, so the break is needed.
      // The caller then gets the bytes collected so far.
      ADD_FAILURE() << "read failed: " << n.error().message;
      break;
    }
  }
  return out;
}

// The i / 256 term shifts each block of 256 bytes by one, so a lost or repeated block is noticed.
// Byte 1 is 7, byte 255 is 249, and byte 256 is 1 where i * 7 alone would give 0 again. The whole
// pattern repeats after 65536 bytes.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// The values 0 to 255 include the control characters that a terminal in its usual mode would act
// on, such as 0x03, 0x11 and 0x13, as well as CR and LF.
Bytes every_byte_value() {
  Bytes bytes(256);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// ---- opening ---------------------------------------------------------------

struct RefusalCase {
  // Also becomes the test's name suffix, so it may hold only letters, digits and underscores.
  const char* label;
  // May create what it names inside `scratch`, an empty directory.
  std::string (*path)(const Pty&, const std::filesystem::path& scratch);
  unsigned baud;
  const char* message_part;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class OpenRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenRefusal, NamesThePathAndTheReason) {
  const auto& c = GetParam();
  Pty pty;
  test_support::TempDir scratch;
  const std::string path = c.path(pty, scratch.path());
  PortSettings settings;
  settings.baud = c.baud;

  const auto port = open_port(path, settings);

  ASSERT_FALSE(port.has_value());
  // The flag is reserved for missing permission. None of these refusals may set it, even though
  // each one is a failed open.
  EXPECT_FALSE(port.error().permission_denied);
  // rfind with position 0 can match only at the very start, so this asserts that the message
  // begins with the path.
  EXPECT_EQ(port.error().message.rfind(path + ": ", 0), 0u) << port.error().message;
  EXPECT_NE(port.error().message.find(c.message_part), std::string::npos) << port.error().message;
}

std::string regular_file(const Pty&, const std::filesystem::path& scratch) {
  const auto path = scratch / "plain.txt";
  // The stream is a temporary, destroyed at the semicolon, so the file is written and closed
  // before its path is handed out.
  std::ofstream(path) << "plain file\n";
  return path.string();
}

// The baud cases use a real terminal, so the rate is the one thing left to refuse.
std::string slave_of(const Pty& pty, const std::filesystem::path&) { return pty.slave(); }

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenRefusal,
    ::testing::Values(RefusalCase{"regular_file", regular_file, 115200, "not a terminal device"},
                      RefusalCase{"dev_null",
                                  [](const Pty&, const std::filesystem::path&) {
                                    // This is a character device that opens without trouble, so
                                    // the refusal has to come from a check that it is a terminal.
                                    return std::string("/dev/null");
                                  },
                                  115200, "not a terminal device"},
                      RefusalCase{"missing_path",
                                  [](const Pty&, const std::filesystem::path& scratch) {
                                    // The scratch directory starts empty and nothing creates this
                                    // name, so the open itself must fail.
                                    return (scratch / "no-such-port").string();
                                  },
                                  115200, "No such file or directory"},
                      RefusalCase{"unsupported_baud", slave_of, 12345,
                                  "unsupported baud rate 12345"},
                      RefusalCase{"zero_baud", slave_of, 0, "unsupported baud rate 0"}),
    [](const auto& test) { return std::string(test.param.label); });

// The termios constant is a code and need not equal the rate in numbers, so each case spells out
// both.
struct BaudCase {
  unsigned baud;
  speed_t speed;
};

void PrintTo(const BaudCase& c, std::ostream* os) { *os << c.baud << " baud"; }

class OpenSettings : public ::testing::TestWithParam<BaudCase> {};

TEST_P(OpenSettings, PutsTheTerminalIntoRawEightNOneWithoutFlowControl) {
  Pty pty;
  // Opened before the port takes the slave exclusively, to look at its settings.
  const int probe = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0) << std::strerror(errno);
  PortSettings settings;
  // The rate is the one setting varied. The expected framing and raw mode below are the same for
  // each rate.
  settings.baud = GetParam().baud;
  const auto port = open_ok(pty.slave(), settings);

  termios tio{};
  // Settings belong to the terminal, not to a descriptor, so the probe sees what the port
  // configured through its own handle.
  ASSERT_EQ(::tcgetattr(probe, &tio), 0) << std::strerror(errno);
  ::close(probe);
  EXPECT_EQ(::cfgetispeed(&tio), GetParam().speed);
  EXPECT_EQ(::cfgetospeed(&tio), GetParam().speed);
  // CSIZE masks a field of several bits, so the field is compared as a whole; testing for a set
  // bit could accept another character size.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  // With these flags on, input would not arrive as sent: IXON takes 0x11 and 0x13 as flow control,
  // ICRNL turns CR into LF, and ISTRIP cuts the eighth bit.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  // ICANON would hold input back until a line ends, ECHO would send the tester its own bytes, and
  // ISIG would turn 0x03 into a signal.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // With both at zero a read on the terminal returns at once with whatever is there, so the
  // terminal itself supplies no time-out.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, OpenSettings,
                         ::testing::Values(BaudCase{9600, B9600}, BaudCase{115200, B115200},
                                           BaudCase{921600, B921600}),
                         [](const auto& test) { return std::to_string(test.param.baud); });

TEST(OpenPort, DropsInputThatArrivedBeforeTheOpen) {
  Pty pty;
  // This handle stays open until the port has its own, so the slave side is never without a handle
  // while the old bytes wait. A fresh pseudo-terminal echoes, which the next check uses.
  const int early = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  pty.write_master({'o', 'l', 'd'});
  // The echo shows that the line discipline holds the bytes before the open.
  ASSERT_EQ(pty.read_master(3), (Bytes{'o', 'l', 'd'}));
  const auto port = open_ok(pty.slave());
  ::close(early);
  const auto reader = reader_of(*port);
  pty.write_master({'n', 'e', 'w'});
  // Just three bytes are requested, so a leftover from before the open would take their place and
  // break the comparison.
  EXPECT_EQ(read_exactly(*reader, 3), (Bytes{'n', 'e', 'w'}));
}

// ---- exclusivity and permissions, as a process without privileges sees them

struct OpenOutcome {
  // Carries the result of an open without the port itself, so that it can cross a process boundary
  // as text. The message stays empty after a successful open.
  bool opened = false;
  bool permission_denied = false;
  std::string message;
};

// Root bypasses both the exclusive lock and file modes, so as root the open
// runs in a child process that has dropped to the unprivileged "nobody".
std::optional<OpenOutcome> open_unprivileged(const std::string& path) {
  auto attempt = [&] {
    OpenOutcome outcome;
    // The port is local to the lambda, so a successful open is released again before the outcome
    // reaches the caller.
    auto port = open_port(path, {});
    outcome.opened = port.has_value();
    if (!port) {
      outcome.permission_denied = port.error().permission_denied;
      outcome.message = port.error().message;
    }
    return outcome;
  };
  // Without root the current process already meets the lock and the file modes, so no child is
  // needed.
  if (::geteuid() != 0) return attempt();

  int pipe_fds[2];
  // An empty optional means the attempt could not be made or reported, which differs from a
  // refused open. The tests skip when their first attempt ends this way.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t NOBODY = 65534;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Clearing the supplementary groups removes access they could still grant. _exit skips
    // the exit handlers and stream buffers copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
    const auto outcome = attempt();
    // Two flag characters come first, then the message. A success is sent as "10", and a refusal
    // for lack of permission as "01" followed by its text.
    const std::string text = std::string(outcome.opened ? "1" : "0") +
                             (outcome.permission_denied ? "1" : "0") + outcome.message;
    const bool written =
        ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  // A read of 0 marks the end of the report. It comes only when no write end is left, which is why
  // the parent closed its own copy before this loop.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(pipe_fds[0]);
  // The child is reaped after the pipe has been drained, so it cannot be stuck writing while the
  // parent waits for it.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The report counts only if the child exited with 0 and both flag characters arrived. Exit codes
  // 3 and 4, a signal or a truncated text give an empty optional.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 2) return std::nullopt;
  return OpenOutcome{text[0] == '1', text[1] == '1', text.substr(2)};
}

TEST(OpenPort, HoldsThePortExclusivelyUntilBothHandlesAreGone) {
  Pty pty;
  // Opening the file mode to all users leaves the exclusive lock as the only cause for the refusal
  // below.
  ASSERT_EQ(::chmod(pty.slave().c_str(), 0666), 0);
  auto port = open_ok(pty.slave());
  auto reader = reader_of(*port);

  const auto second = open_unprivileged(pty.slave());
  if (!second) GTEST_SKIP() << "cannot open the port as an unprivileged user here";
  EXPECT_FALSE(second->opened);
  EXPECT_FALSE(second->permission_denied);
  // EBUSY is the kernel's answer for a terminal held exclusively. The flag above stays false
  // because a busy port is not a matter of rights.
  EXPECT_EQ(second->message, pty.slave() + ": " + std::strerror(EBUSY));

  port.reset();
  reader.reset();
  const auto after = open_unprivileged(pty.slave());
  // The first attempt showed that an unprivileged open can be tried here, so an empty outcome is
  // now a failure and not a reason to skip.
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->opened) << after->message;
}

TEST(OpenPort, ReportsMissingPermission) {
  Pty pty;
  // Mode 0 refuses even the owner, so the test also works when it runs as the ordinary user who
  // owns the slave.
  ASSERT_EQ(::chmod(pty.slave().c_str(), 0), 0);
  const auto outcome = open_unprivileged(pty.slave());
  if (!outcome) GTEST_SKIP() << "cannot open the port as an unprivileged user here";
  EXPECT_FALSE(outcome->opened);
  EXPECT_TRUE(outcome->permission_denied);
  EXPECT_EQ(outcome->message, pty.slave() + ": " + std::strerror(EACCES));
}

// ---- reading and writing ---------------------------------------------------

TEST(PortIo, EveryByteValuePassesUnchangedBothWays) {
  Pty pty;
  const auto port = open_ok(pty.slave());
  const auto reader = reader_of(*port);
  const Bytes all = every_byte_value();

  pty.write_master(all);
  EXPECT_EQ(read_exactly(*reader, all.size()), all);

  ASSERT_TRUE(port->write_all_flush(all, soon()).has_value());
  EXPECT_EQ(pty.read_master(all.size()), all);  // an added CR before LF would shift the rest
}

TEST(PortIo, ReadWithoutDataTimesOut) {
  Pty pty;
  PortSettings settings;
  // Short, because the test has to sit through the whole time-out.
  settings.timeout_ms = 20;
  const auto port = open_ok(pty.slave(), settings);
  const auto reader = reader_of(*port);
  std::uint8_t buffer[16];
  const auto n = reader->read(buffer);
  // Silence is reported as an error of kind TimedOut, not as a successful read of zero bytes;
  // read_exactly relies on that to keep waiting.
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, ReadErrorKind::TimedOut) << n.error().message;
}

TEST(PortIo, WriteOfMoreThanTheBufferHoldsArrivesWhole) {
  Pty pty;
  const auto port = open_ok(pty.slave());
  const Bytes data = pattern(512 * 1024);
  Bytes received;
  // The master must be read while the write runs. Half a mebibyte does not fit into the terminal's
  // buffers, so without this thread the write would stall until its deadline.
  std::thread drain([&] { received = pty.read_master(data.size()); });
  const auto written = port->write_all_flush(data, soon());
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // joinable thread ends the process. After the join, received can be read without a race.
  drain.join();
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(received.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large buffers.
  EXPECT_TRUE(received == data);
}

// The other side stops reading. Once the line is full a write gives up at
// its deadline, not at a limit of its own, and the port takes the next write
// once the other side reads again.
TEST(PortIo, WriteToAStalledLineGivesUpAtItsDeadline) {
  Pty pty;  // its master reads nothing until the write has given up
  const auto port = open_ok(pty.slave());
  const Bytes data = pattern(256 * 1024);  // far more than a terminal buffers
  constexpr auto WAIT = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto writing = std::async(std::launch::async, [&] { return port->write_all_flush(data, start + WAIT); });
  // Given up, however long the machine takes to get there; not before the
  // deadline.
  ASSERT_EQ(writing.wait_for(test_support::DEADLINE), std::future_status::ready) << "the write never gave up";
  const auto written = writing.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, WriteError::Kind::TimedOut);
  EXPECT_EQ(written.error().message, pty.slave() + ": write timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, WAIT);

  const Bytes arrived = pty.read_master_until_quiet();
  ASSERT_LT(arrived.size(), data.size());
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), data.begin()));
  ASSERT_TRUE(port->write_all_flush(Bytes{1, 2, 3}, soon()).has_value());
  EXPECT_EQ(pty.read_master(3), (Bytes{1, 2, 3}));
}

// write_now never waits: it takes what the line has room for, all of a
// small frame while the other side reads, part of a large write, and
// nothing once the line is full; the bytes it took arrive whole and in
// order. A pseudo-terminal queues nothing on its own side.
TEST(PortIo, WriteNowTakesWhatTheLineHasRoomForAndNeverWaits) {
  Pty pty;  // its master reads only when the test says so
  const auto port = open_ok(pty.slave());
  const Bytes frame = pattern(40);
  auto taken = port->write_now(frame);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, frame.size());
  EXPECT_FALSE(port->output_queued());
  EXPECT_EQ(pty.read_master(frame.size()), frame);

  const Bytes big = pattern(1024 * 1024);  // far more than a terminal buffers
  std::size_t sent = 0;
  bool full = false;
  // The kernel moves bytes along the line on its own time, so room may come
  // back after a write took nothing: what counts is that one did, at once.
  for (int round = 0; round < 4096 && !full && sent < big.size(); ++round) {
    auto n = port->write_now(std::span(big).subspan(sent));
    ASSERT_TRUE(n) << n.error().message;
    full = *n == 0;
    sent += *n;
  }
  EXPECT_TRUE(full) << "the line never filled";
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, big.size());
  const Bytes arrived = pty.read_master(sent);
  ASSERT_EQ(arrived.size(), sent);
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), big.begin()));
}

TEST(PortIo, ReadWithinItsOwnTimeOut) {
  Pty pty;
  const auto port = open_ok(pty.slave());  // the port's own time-out: 50 ms
  const auto reader = reader_of(*port);
  std::uint8_t buffer[16];
  const auto none = reader->read_within(buffer, 0ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ReadErrorKind::TimedOut) << none.error().message;
  pty.write_master(Bytes{7, 8, 9});
  Bytes got;
  for (int round = 0; round < 100 && got.size() < 3; ++round) {
    auto n = reader->read_within(buffer, 100ms);
    if (n) got.insert(got.end(), buffer, buffer + *n);
  }
  EXPECT_EQ(got, (Bytes{7, 8, 9}));
}

TEST(PortIo, CloneReadsWhileTheOriginalWrites) {
  Pty pty;
  const auto port = open_ok(pty.slave());
  const auto reader = reader_of(*port);
  // 64 * 200 gives 12800 bytes, which keeps both directions busy at the same time for many rounds.
  constexpr std::size_t CHUNK = 64, CHUNKS = 200;
  const Bytes data = pattern(CHUNK * CHUNKS);

  // The master sends back whatever the port writes, as it arrives.
  std::thread echo([&] {
    for (std::size_t echoed = 0; echoed < data.size();) {
      const Bytes seen = pty.read_master(std::min<std::size_t>(CHUNK, data.size() - echoed));
      // An empty result means the deadline passed without a byte, so the echo stops and the test
      // can fail in the final comparison.
      if (seen.empty()) return;
      pty.write_master(seen);
      echoed += seen.size();
    }
  });
  std::thread writer([&] {
    for (std::size_t i = 0; i < CHUNKS; ++i) {
      const auto ok = port->write_all_flush(std::span(data).subspan(i * CHUNK, CHUNK), soon());
      if (!ok) {
        ADD_FAILURE() << ok.error().message;
        return;
      }
    }
  });
  // The clone is read on this thread while the writer uses the original, so neither handle may
  // block or disturb the other.
  const Bytes back = read_exactly(*reader, data.size());
  writer.join();
  echo.join();
  EXPECT_TRUE(back == data) << "received " << back.size() << " of " << data.size() << " bytes";
}

TEST(PortIo, DtrFailsOnAPseudoTerminalButThePortKeepsWorking) {
  Pty pty;
  const auto port = open_ok(pty.slave());
  const auto reader = reader_of(*port);
  // A pseudo-terminal has no modem lines, so raising and lowering DTR both have to fail, with an
  // error that starts with the path.
  for (const bool level : {true, false}) {
    const auto dtr = port->set_dtr(level);
    ASSERT_FALSE(dtr.has_value()) << "level " << level;
    EXPECT_EQ(dtr.error().rfind(pty.slave() + ": ", 0), 0u) << dtr.error();
  }
  ASSERT_TRUE(port->write_all_flush(Bytes{1, 2, 3}, soon()).has_value());
  EXPECT_EQ(pty.read_master(3), (Bytes{1, 2, 3}));
  pty.write_master({4, 5});
  EXPECT_EQ(read_exactly(*reader, 2), (Bytes{4, 5}));
}

// ---- the end of the link ---------------------------------------------------

enum class HangUp { BeforeTheRead, DuringTheRead };

class PortHangUp : public ::testing::TestWithParam<HangUp> {};

TEST_P(PortHangUp, ReadFailsForGoodAndWritesFail) {
  Pty pty;
  PortSettings settings;
  settings.timeout_ms = 10'000;  // a missed hang-up shows as a time-out, not a pass
  const auto port = open_ok(pty.slave(), settings);
  const auto reader = reader_of(*port);

  // The optional starts empty, so a read that never ran is distinct from one that returned a value
  // or an error.
  std::optional<tl::expected<std::size_t, ReadError>> result;
  std::uint8_t buffer[64];
  if (GetParam() == HangUp::BeforeTheRead) {
    pty.close_master();
    result = reader->read(buffer);
  } else {
    std::thread read_thread([&] { result = reader->read(buffer); });
    pty.close_master();
    read_thread.join();
  }

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value()) << "read " << **result << " bytes";
  // The kind must differ from TimedOut, or a caller that rides over time-outs, as read_exactly
  // does, would keep polling a dead link.
  EXPECT_EQ(result->error().kind, ReadErrorKind::Other) << result->error().message;
  EXPECT_FALSE(result->error().message.empty());

  // The link stays gone: the next read fails the same way.
  const auto again = reader->read(buffer);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ReadErrorKind::Other);

  EXPECT_FALSE(port->write_all_flush(Bytes{1}, soon()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Moments, PortHangUp,
                         ::testing::Values(HangUp::BeforeTheRead, HangUp::DuringTheRead),
                         [](const auto& test) {
                           return test.param == HangUp::BeforeTheRead ? "BeforeTheRead"
                                                                      : "DuringTheRead";
                         });

// ---- handle ownership --------------------------------------------------------

class HandleRelease : public ::testing::TestWithParam<bool> {};

TEST_P(HandleRelease, EachHandleClosesOnlyItsOwnDescriptor) {
  const bool port_first = GetParam();
  Pty pty;
  auto port = open_ok(pty.slave());
  auto reader = reader_of(*port);

  if (port_first) {
    port.reset();
    // The reader's own descriptor still holds the slave open, so the master must not see a hang-up
    // yet. The bytes sent next prove that the descriptor also still works.
    EXPECT_FALSE(pty.slave_closed(0ms));
    pty.write_master({7, 8, 9});
    EXPECT_EQ(read_exactly(*reader, 3), (Bytes{7, 8, 9}));
    reader.reset();
  } else {
    reader.reset();
    EXPECT_FALSE(pty.slave_closed(0ms));
    ASSERT_TRUE(port->write_all_flush(Bytes{7, 8, 9}, soon()).has_value());
    EXPECT_EQ(pty.read_master(3), (Bytes{7, 8, 9}));
    port.reset();
  }
  // With the second handle gone the hang-up must come. The wait ends as soon as it does, so the
  // ten seconds are spent only on failure.
  EXPECT_TRUE(pty.slave_closed(std::chrono::milliseconds(EVENT_DEADLINE)));
}

INSTANTIATE_TEST_SUITE_P(Orders, HandleRelease, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "PortFirst" : "ReaderFirst"; });

}  // namespace
}  // namespace vx40b::serial
