/*
 * Runs one request at a time over a serial port while a reader thread handles whatever arrives.
 * request() claims the single reply slot in Link, writes the frame and sleeps on a condition
 * variable; the reader decodes bytes, stores a matching confirmation in the slot and wakes it.
 * open_on() must start the reader before identify(), since a confirmation arrives only through
 * that thread. The reader shares ownership of Link but not of the session, so releasing the
 * session can stop it.
 */
#include "vx40b/device_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <system_error>

#include "thread_name.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b {

using Clock = std::chrono::steady_clock;
using namespace device_error;

namespace {

constexpr std::uint8_t QUIET_TRIGGERS[] = {code_of(Endpoint::OnInsert), code_of(Endpoint::OnStaticMes),
                                           code_of(Endpoint::OnRemove), code_of(Endpoint::Idle)};
constexpr Endpoint QUIET_REQUESTS[] = {Endpoint::Cfg,           Endpoint::DetectInsert,
                                       Endpoint::MesStatic,     Endpoint::MesButtonMech,
                                       Endpoint::MesButtonCap,  Endpoint::DetectRemove};

}  // namespace

bool is_quiet_trigger(std::uint8_t code) {
  return std::find(std::begin(QUIET_TRIGGERS), std::end(QUIET_TRIGGERS), code) != std::end(QUIET_TRIGGERS);
}

bool is_quiet_request(Endpoint endpoint) {
  return std::find(std::begin(QUIET_REQUESTS), std::end(QUIET_REQUESTS), endpoint) !=
         std::end(QUIET_REQUESTS);
}

// The state shared by the session and its reader thread.
struct DeviceSession::Link {
  Link(std::string port, DeviceEventSink s) : port_name(std::move(port)), sink(std::move(s)) {}

  const std::string port_name;
  const DeviceEventSink sink;

  std::mutex state;
  // Guarded by `state`. A request moves it from Free to Waiting, the reader from Waiting to
  // Replied, and the request back to Free on every way out.
  enum class Slot { Free, Waiting, Replied } slot = Slot::Free;
  Bytes reply;
  Endpoint pending = Endpoint::Id;  // meaningful while slot is not Free
  std::condition_variable reply_signal;

  std::mutex quiet_lock;
  // Empty until the first trigger code arrives.
  std::optional<Clock::time_point> quiet_until;

  // Atomic because the reader loop tests it without a lock. Once true it stays true, so a session
  // cannot be restarted.
  std::atomic<bool> stopped{false};

  Bytes receive_buffer;  // touched only by the reader thread

  void emit(SessionEvent event) const {
    if (sink) sink(std::move(event));
  }

  void on_link_lost(const std::string& reason) {
    {
      // Set and notify under the lock: a requester between its stopped
      // check and its wait would otherwise miss the wake-up and sleep to its
      // deadline.
      std::lock_guard lock(state);
      stopped = true;
      reply_signal.notify_all();
    }
    // Sent after the lock is released, and only when a read fails; an ordinary close() ends the
    // loop without it.
    emit(session_event::Disconnected{reason});
  }

  void on_received(ByteView bytes) {
    // A frame may be spread over several reads; its first part waits here until the rest arrives.
    receive_buffer.insert(receive_buffer.end(), bytes.begin(), bytes.end());
    for (auto& result : decode_frames(receive_buffer)) {
      if (auto* error = std::get_if<FrameError>(&result)) {
        emit(session_event::Error{frame_error_text(*error)});
        continue;
      }
      Frame& frame = std::get<Frame>(result);
      if (is_quiet_trigger(frame.code)) {
        std::lock_guard lock(quiet_lock);
        // Set before the sink hears of the frame, so a request made in response to it already
        // finds the quiet period.
        quiet_until = Clock::now() + QUIET_PERIOD;
      }
      emit(session_event::RawFrame{frame, Direction::Rx});
      if (frame.ack == ACK_CONFIRMATION) {
        std::lock_guard lock(state);
        // A confirmation for another code, or one that arrives when no request is pending,
        // completes nothing but is still reported to the sink.
        if (slot != Slot::Free && code_of(pending) == frame.code) {
          reply = frame.payload;
          slot = Slot::Replied;
          reply_signal.notify_all();
        }
      }
      // This runs after the requester was woken, so request() may return before the sink gets the
      // event.
      auto event = decode_event(frame);
      if (event) {
        emit(session_event::Event{std::move(*event)});
      } else {
        emit(session_event::Error{device_error_text(event.error())});
      }
    }
  }

  static void reader_loop(std::shared_ptr<Link> link, std::unique_ptr<serial::PortReader> reader,
                          std::string thread_name) {
    detail::set_current_thread_name(thread_name);
    std::array<std::uint8_t, READ_CHUNK> chunk{};
    // Checked between reads, so close() normally waits for the current read to time out, about
    // PORT_TIMEOUT.
    while (!link->stopped) {
      auto count = reader->read(chunk);
      if (!count) {
        // A time-out or an interruption only leads back to the stop check; Other means the link is
        // gone.
        if (count.error().kind != serial::ReadErrorKind::Other) continue;
        link->on_link_lost(count.error().message);
        return;
      }
      if (*count == 0) continue;
      link->on_received(ByteView(chunk.data(), *count));
    }
  }
};

DeviceSession::DeviceSession(Private, std::shared_ptr<Link> link,
                             std::unique_ptr<serial::SerialPort> transport)
    : link_(std::move(link)), transport_(std::move(transport)) {
  // Shortened once here and then given to the thread, so reader_thread_name() and the thread use
  // the same string.
  thread_name_ = detail::fit_thread_name(reader_name());
}

DeviceSession::~DeviceSession() { close(); }

const std::string& DeviceSession::port_name() const { return link_->port_name; }

std::string DeviceSession::reader_name() const { return "vx40b-reader " + link_->port_name; }

bool DeviceSession::stopped() const { return link_->stopped.load(); }

DeviceResult<DeviceSession::Opened> DeviceSession::open(const std::string& port, DeviceEventSink sink) {
  serial::PortSettings settings;
  settings.baud = TESTER_BAUD;
  settings.timeout_ms = static_cast<unsigned>(PORT_TIMEOUT.count());
  auto opened = serial::open_port(port, settings);
  if (!opened) {
    if (opened.error().permission_denied) return tl::unexpected(DeviceError{PermissionDenied{port}});
    return tl::unexpected(DeviceError{PortError{opened.error().message}});
  }
  return open_on(port, std::move(*opened), std::move(sink));
}

DeviceResult<DeviceSession::Opened> DeviceSession::open_on(const std::string& port_name,
                                                           std::unique_ptr<serial::SerialPort> transport,
                                                           DeviceEventSink sink) {
  (void)transport->set_dtr(true);  // not every port has modem lines (a pseudo-terminal has none)

  auto reader = transport->clone_reader();
  if (!reader) return tl::unexpected(DeviceError{PortError{reader.error()}});

  auto link = std::make_shared<Link>(port_name, std::move(sink));
  auto session = std::make_shared<DeviceSession>(Private{}, link, std::move(transport));
  try {
    std::lock_guard lock(session->reader_lock_);
    session->reader_handle_ =
        std::thread(&Link::reader_loop, link, std::move(*reader), session->thread_name_);
  } catch (const std::system_error& e) {
    // No thread was started, so the session's destructor finds nothing to join.
    return tl::unexpected(DeviceError{Io{e.what()}});
  }

  std::optional<DeviceError> last_error;
  for (int attempt = 0; attempt < IDENTIFY_ATTEMPTS; ++attempt) {
    auto version = session->identify();
    if (version) return Opened{std::move(session), *version};
    // A lost link will not recover, so further tries are pointless. An earlier error is kept:
    // NoAck on the first try and a lost link on the second returns NoAck.
    if (holds<NotConnected>(version.error())) break;
    last_error = version.error();
  }
  // Joins the reader, so it makes no more sink calls once the error is returned.
  session->close();
  return tl::unexpected(last_error.value_or(DeviceError{NotConnected{}}));
}

DeviceResult<Bytes> DeviceSession::request(Endpoint endpoint, ByteView payload) {
  Link& link = *link_;
  if (is_quiet_request(endpoint)) {
    std::optional<Clock::time_point> until;
    {
      std::lock_guard lock(link.quiet_lock);
      until = link.quiet_until;
    }
    // Waits before claiming the slot and before the deadline is set, so the quiet time does not
    // use up REQUEST_TIMEOUT. If a trigger came 150 ms ago, a Cfg request sleeps about 50 ms; an
    // Id request goes out at once.
    if (until && *until > Clock::now()) std::this_thread::sleep_until(*until);
  }
  // Checked after the sleep, since the link may have been lost meanwhile.
  if (link.stopped) return tl::unexpected(DeviceError{NotConnected{}});

  {
    std::lock_guard lock(link.state);
    if (link.slot != Link::Slot::Free) return tl::unexpected(DeviceError{Busy{link.pending}});
    // Claimed before the write, because the confirmation can arrive while write_all_flush() is
    // still returning.
    link.slot = Link::Slot::Waiting;
    link.pending = endpoint;
  }

  // The write, its drain and the wait for the confirmation share one
  // deadline: a line that stopped moving ends the request like a silent
  // tester, and nothing holds the writer for longer.
  const auto deadline = Clock::now() + REQUEST_TIMEOUT;
  Frame frame{code_of(endpoint), ACK_REQUEST, Bytes(payload.begin(), payload.end())};
  const Bytes wire = encode_frame(frame);
  tl::expected<void, serial::WriteError> written;
  {
    std::lock_guard lock(writer_);
    written = transport_->write_all_flush(wire, deadline);
  }
  if (!written) {
    std::lock_guard lock(link.state);
    link.slot = Link::Slot::Free;
    // The reader may have stored a confirmation during the failed write; it must not remain for
    // the next request.
    link.reply.clear();
    if (written.error().kind == serial::WriteError::Kind::TimedOut) return tl::unexpected(DeviceError{NoAck{endpoint}});
    return tl::unexpected(DeviceError{Io{written.error().message}});
  }

  // Reported after the write without a lock, so the sink may see the confirmation before this Tx
  // frame.
  link.emit(session_event::RawFrame{std::move(frame), Direction::Tx});

  std::unique_lock lock(link.state);
  for (;;) {
    // A reply found after the deadline still counts: it is checked first.
    if (link.slot == Link::Slot::Replied) {
      Bytes reply = std::move(link.reply);
      link.reply.clear();
      link.slot = Link::Slot::Free;
      return reply;
    }
    // Read once, so that the decision to give up and the error returned agree.
    const bool stopped = link.stopped.load();
    if (stopped || Clock::now() >= deadline) {
      link.slot = Link::Slot::Free;
      if (stopped) return tl::unexpected(DeviceError{NotConnected{}});
      return tl::unexpected(DeviceError{NoAck{endpoint}});
    }
    // May wake early or for no reason; the loop then checks the slot, the stop flag and the
    // deadline again.
    link.reply_signal.wait_until(lock, deadline);
  }
}

DeviceResult<FirmwareVersion> DeviceSession::identify() {
  auto reply = request(Endpoint::Id, MODEL_TAG);
  if (!reply) return tl::unexpected(reply.error());
  const Bytes& r = *reply;
  // The size is tested first because std::equal reads five bytes of the reply.
  if (r.size() < MODEL_TAG.size() || !std::equal(MODEL_TAG.begin(), MODEL_TAG.end(), r.begin())) {
    return tl::unexpected(DeviceError{UnexpectedReply{Endpoint::Id, "missing VX40B echo"}});
  }
  if (r.size() < MODEL_TAG.size() + 3) {
    return tl::unexpected(DeviceError{UnexpectedReply{Endpoint::Id, "missing version bytes"}});
  }
  // A reply of 56 58 34 30 42 01 02 00 gives V1.2.0. Bytes after the eighth are ignored.
  return FirmwareVersion{r[5], r[6], r[7]};
}

void DeviceSession::close() {
  link_->stopped = true;
  std::lock_guard lock(reader_lock_);
  // Makes repeated calls harmless: after a join or detach the handle is no longer joinable.
  if (!reader_handle_.joinable()) return;
  if (reader_handle_.get_id() == std::this_thread::get_id()) {
    // Called from the sink (or the last reference released there): the
    // reader ends by itself once the sink returns.
    reader_handle_.detach();
  } else {
    reader_handle_.join();
  }
}

}  // namespace vx40b
