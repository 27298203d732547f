// Serial ports on Linux: a tty opened raw and non-blocking, with poll() doing
// every wait, so that a read never blocks past its time-out and a vanished
// device (unplugged tester, closed pseudo-terminal master) ends the link.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "vx40b/serial_port.hpp"

namespace vx40b::serial {
namespace {

// The longest nap while the output queue drains: the queue is looked at
// again at least this often.
constexpr long MAX_DRAIN_NAP_MS = 20;

constexpr const char* DISCONNECTED = "device disconnected";

std::string errno_text(int err) { return std::strerror(err); }

std::optional<speed_t> speed_for(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return std::nullopt;
  }
}

// Closes the descriptor when it goes out of scope unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_hang_up_errno(int err) { return err == EIO || err == ENODEV || err == ENXIO; }

// The exclusive hold on the tty is shared by the port and its reader and ends
// with the last of them. Closing alone does not end it while the tty lives on
// (a pseudo-terminal whose master stays open keeps the flag), so the last
// handle clears it before closing its descriptor.
class ExclusiveHold {
 public:
  void add() { holders_.fetch_add(1); }
  // Called by each handle just before it closes `fd`.
  void leave(int fd) {
    if (holders_.fetch_sub(1) == 1) ::ioctl(fd, TIOCNXCL);
  }

 private:
  std::atomic<int> holders_{0};
};

class LinuxPortReader final : public PortReader {
 public:
  LinuxPortReader(int fd, unsigned timeout_ms, std::shared_ptr<ExclusiveHold> hold)
      : fd_(fd),
        timeout_ms_(timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms)),
        hold_(std::move(hold)) {
    hold_->add();
  }
  LinuxPortReader(const LinuxPortReader&) = delete;
  LinuxPortReader& operator=(const LinuxPortReader&) = delete;
  ~LinuxPortReader() override {
    hold_->leave(fd_);
    ::close(fd_);
  }

  tl::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) override {
    return read_for(buffer, timeout_ms_);
  }

  tl::expected<std::size_t, ReadError> read_within(std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    return read_for(buffer, static_cast<int>(ms));
  }

 private:
  tl::expected<std::size_t, ReadError> read_for(std::span<std::uint8_t> buffer, int timeout_ms) {
    if (buffer.empty()) return 0;
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
      const int err = errno;
      return fail(err == EINTR ? ReadErrorKind::Interrupted : ReadErrorKind::Other,
                  errno_text(err));
    }
    if (ready == 0) return fail(ReadErrorKind::TimedOut, "read timed out");
    // Pending data is delivered even when the hang-up is already flagged; the
    // next read then reports the hang-up.
    if ((pfd.revents & POLLIN) == 0) {
      if (pfd.revents & POLLNVAL) return fail(ReadErrorKind::Other, "port handle is not open");
      return fail(ReadErrorKind::Other, DISCONNECTED);
    }
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count > 0) return static_cast<std::size_t>(count);
    // Readable yet nothing to read: what a hung-up tty looks like.
    if (count == 0) return fail(ReadErrorKind::Other, DISCONNECTED);
    const int err = errno;
    if (err == EINTR) return fail(ReadErrorKind::Interrupted, errno_text(err));
    if (err == EAGAIN || err == EWOULDBLOCK)
      return fail(ReadErrorKind::WouldBlock, errno_text(err));
    if (is_hang_up_errno(err))
      return fail(ReadErrorKind::Other, DISCONNECTED + (": " + errno_text(err)));
    return fail(ReadErrorKind::Other, errno_text(err));
  }

  static tl::unexpected<ReadError> fail(ReadErrorKind kind, std::string message) {
    return tl::unexpected(ReadError{kind, std::move(message)});
  }

  int fd_;
  int timeout_ms_;
  std::shared_ptr<ExclusiveHold> hold_;
};

class LinuxSerialPort final : public SerialPort {
 public:
  LinuxSerialPort(int fd, std::string path, unsigned baud, unsigned timeout_ms)
      : fd_(fd), path_(std::move(path)), baud_(baud), timeout_ms_(timeout_ms) {
    hold_->add();
  }
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;
  ~LinuxSerialPort() override {
    hold_->leave(fd_);
    ::close(fd_);
  }

  tl::expected<void, WriteError> write_all_flush(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    std::size_t done = 0;
    bool waited = false;
    while (done < bytes.size()) {
      const ssize_t count = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (count > 0) {
        done += static_cast<std::size_t>(count);
        waited = false;
        continue;
      }
      const int err = count < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return write_failure(errno_text(err));
      // A terminal may call itself writable while the next write still finds
      // no room: the second time round, nap instead of spinning.
      if (waited) ::usleep(1000);
      if (auto room = wait_for_room(deadline); !room) return room;
      waited = true;
    }
    return drain(deadline);
  }

  tl::expected<std::size_t, WriteError> write_now(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return write_failure(errno_text(errno));
    }
  }

  bool output_queued() override {
    int queued = 0;
    // A port that cannot tell has nothing to wait for, as in drain().
    return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0;
  }

  tl::expected<void, std::string> set_dtr(bool level) override {
    int bits = TIOCM_DTR;
    if (::ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
      return failure("cannot set DTR: " + errno_text(errno));
    }
    return {};
  }

  tl::expected<std::unique_ptr<PortReader>, std::string> clone_reader() override {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failure(errno_text(errno));
    return std::make_unique<LinuxPortReader>(copy, timeout_ms_, hold_);
  }

 private:
  tl::unexpected<std::string> failure(const std::string& what) const {
    return tl::unexpected(path_ + ": " + what);
  }

  tl::unexpected<WriteError> write_failure(const std::string& what) const {
    return tl::unexpected(WriteError{WriteError::Kind::Other, path_ + ": " + what});
  }

  // The line did not move by the deadline: what is still queued belongs to
  // a write its caller has given up, and must not go out later.
  tl::unexpected<WriteError> timed_out() const {
    ::tcflush(fd_, TCOFLUSH);
    return tl::unexpected(WriteError{WriteError::Kind::TimedOut, path_ + ": write timed out"});
  }

  tl::expected<void, WriteError> wait_for_room(Deadline deadline) const {
    for (;;) {
      const int wait_ms = milliseconds_until(deadline);
      if (wait_ms <= 0) return timed_out();
      pollfd pfd{fd_, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return write_failure(errno_text(errno));
      }
      if (ready == 0) continue;  // the deadline decides, on the next turn
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return write_failure(DISCONNECTED);
      return {};
    }
  }

  // tcdrain() has no time limit: a stalled USB tester would hold it for
  // ever. Instead the output queue is watched until it is empty, sleeping
  // about as long as the queued bytes take at the line's rate.
  tl::expected<void, WriteError> drain(Deadline deadline) const {
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        if (errno == EINTR) continue;
        return {};  // a port that cannot tell has nothing to wait for
      }
      if (queued <= 0) return {};
      const int wait_ms = milliseconds_until(deadline);
      if (wait_ms <= 0) return timed_out();
      const long line_ms = static_cast<long>(queued) * 10 * 1000 / static_cast<long>(baud_) + 1;
      ::usleep(static_cast<useconds_t>(std::min<long>({line_ms, wait_ms, MAX_DRAIN_NAP_MS}) * 1000));
    }
  }

  // Whole milliseconds left until `deadline`, rounded up; 0 once it passed.
  static int milliseconds_until(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  int fd_;
  std::string path_;
  unsigned baud_;
  unsigned timeout_ms_;
  std::shared_ptr<ExclusiveHold> hold_ = std::make_shared<ExclusiveHold>();
};

OpenError open_error(const std::string& path, int err) {
  return OpenError{err == EACCES || err == EPERM, path + ": " + errno_text(err)};
}

}  // namespace

tl::expected<std::unique_ptr<SerialPort>, OpenError> open_port(const std::string& path,
                                                               const PortSettings& settings) {
  const auto speed = speed_for(settings.baud);
  if (!speed) {
    return tl::unexpected(
        OpenError{false, path + ": unsupported baud rate " + std::to_string(settings.baud)});
  }

  // Non-blocking from here on: the open must not wait for carrier, and every
  // later wait goes through poll() with a bound.
  FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected(open_error(path, errno));

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) {
    const int err = errno;
    if (err == ENOTTY || err == EINVAL) {
      return tl::unexpected(OpenError{false, path + ": not a terminal device"});
    }
    return tl::unexpected(open_error(path, err));
  }

  // While we hold the port no other unprivileged process may open it.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return tl::unexpected(open_error(path, errno));

  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    return tl::unexpected(open_error(path, errno));
  }
  // Whatever arrived before we took the port belongs to nobody.
  if (::tcflush(fd.get(), TCIFLUSH) != 0) return tl::unexpected(open_error(path, errno));

  return std::make_unique<LinuxSerialPort>(fd.release(), path, settings.baud, settings.timeout_ms);
}

}  // namespace vx40b::serial
