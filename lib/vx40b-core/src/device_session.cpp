#include "vx40b/device_session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <utility>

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
  // Waiting and Replied: a thread waits in request(). Started: nobody
  // waits; whoever ends the request calls `done` (start_request).
  enum class Slot { Free, Waiting, Replied, Started } slot = Slot::Free;
  Bytes reply;
  Endpoint pending = Endpoint::Id;  // meaningful while slot is not Free
  std::condition_variable reply_signal;
  RequestDone done;                  // while Started
  Clock::time_point started_deadline;  // while Started
  std::uint64_t started_serial = 0;  // tells a started request from the next one
  bool reader_gone = false;          // nobody will end a started request any more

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

  // The started request's `done`, taken out of the slot, which is free
  // again; empty when nothing (or another request) is started. Under `state`.
  RequestDone take_started_locked(std::optional<std::uint64_t> serial = std::nullopt) {
    if (slot != Slot::Started || (serial && *serial != started_serial)) return nullptr;
    slot = Slot::Free;
    return std::exchange(done, nullptr);
  }

  static void call(const RequestDone& done, DeviceResult<Bytes> result) noexcept {
    if (!done) return;
    try {
      done(std::move(result));
    } catch (...) {
      // The caller's answer failed; the link must not go down with it.
    }
  }

  // Ends started request `serial` with `result` unless it has ended already.
  void finish_started(std::uint64_t serial, DeviceResult<Bytes> result) {
    RequestDone ended;
    {
      std::lock_guard lock(state);
      ended = take_started_locked(serial);
    }
    call(ended, std::move(result));
  }

  bool is_started(std::uint64_t serial) {
    std::lock_guard lock(state);
    return slot == Slot::Started && started_serial == serial;
  }

  // How long the reader may wait for data: until a started request's
  // deadline at the latest.
  std::chrono::milliseconds read_budget() {
    std::lock_guard lock(state);
    if (slot != Slot::Started) return PORT_TIMEOUT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), PORT_TIMEOUT);
  }

  // A started request without its confirmation by its deadline.
  void expire_started() {
    RequestDone ended;
    Endpoint endpoint{};
    {
      std::lock_guard lock(state);
      if (slot != Slot::Started || Clock::now() < started_deadline) return;
      endpoint = pending;
      ended = take_started_locked();
    }
    call(ended, tl::unexpected(DeviceError{NoAck{endpoint}}));
  }

  // The reader stops: a started request cannot be confirmed any more.
  void reader_ending() {
    RequestDone ended;
    {
      std::lock_guard lock(state);
      reader_gone = true;
      ended = take_started_locked();
    }
    call(ended, tl::unexpected(DeviceError{NotConnected{}}));
  }

  void on_link_lost(const std::string& reason) {
    RequestDone ended;
    {
      // Set and notify under the lock: a requester between its stopped
      // check and its wait would otherwise miss the wake-up and sleep to its
      // deadline.
      std::lock_guard lock(state);
      stopped = true;
      reader_gone = true;
      reply_signal.notify_all();
      ended = take_started_locked();
    }
    call(ended, tl::unexpected(DeviceError{NotConnected{}}));
    emit(session_event::Disconnected{reason});
  }

  void on_received(ByteView bytes) {
    receive_buffer.insert(receive_buffer.end(), bytes.begin(), bytes.end());
    for (auto& result : decode_frames(receive_buffer)) {
      if (auto* error = std::get_if<FrameError>(&result)) {
        emit(session_event::Error{frame_error_text(*error)});
        continue;
      }
      Frame& frame = std::get<Frame>(result);
      if (is_quiet_trigger(frame.code)) {
        std::lock_guard lock(quiet_lock);
        quiet_until = Clock::now() + QUIET_PERIOD;
      }
      emit(session_event::RawFrame{frame, Direction::Rx});
      if (frame.ack == ACK_CONFIRMATION) {
        RequestDone confirmed;
        {
          std::lock_guard lock(state);
          if (slot == Slot::Started && code_of(pending) == frame.code) {
            confirmed = take_started_locked();
          } else if (slot != Slot::Free && code_of(pending) == frame.code) {
            reply = frame.payload;
            slot = Slot::Replied;
            reply_signal.notify_all();
          }
        }
        // Straight from here to the caller: no thread waits for it.
        call(confirmed, frame.payload);
      }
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
    while (!link->stopped) {
      auto count = reader->read_within(chunk, link->read_budget());
      if (!count && count.error().kind == serial::ReadErrorKind::Other) {
        link->on_link_lost(count.error().message);
        return;
      }
      // What arrived counts before the deadline is looked at.
      if (count && *count > 0) link->on_received(ByteView(chunk.data(), *count));
      link->expire_started();
    }
    link->reader_ending();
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

bool DeviceSession::start_request(Endpoint endpoint, ByteView payload, RequestDone done, const Offload& offload) {
  Link& link = *link_;
  if (is_quiet_request(endpoint)) {
    std::lock_guard lock(link.quiet_lock);
    if (link.quiet_until && *link.quiet_until > Clock::now()) return false;
  }
  std::unique_lock writer(writer_, std::defer_lock);
  std::uint64_t serial = 0;
  Clock::time_point deadline;
  std::optional<DeviceError> refused;
  {
    std::lock_guard lock(link.state);
    if (link.stopped || link.reader_gone) {
      refused = DeviceError{NotConnected{}};
    } else if (link.slot != Link::Slot::Free) {
      refused = DeviceError{Busy{link.pending}};
    } else if (!writer.try_lock()) {
      // A writer without the slot is the rest of a request that has ended;
      // it may hold the line until its own deadline.
      return false;
    } else {
      deadline = Clock::now() + REQUEST_TIMEOUT;
      link.slot = Link::Slot::Started;
      link.pending = endpoint;
      link.done = std::move(done);
      link.started_deadline = deadline;
      serial = ++link.started_serial;
    }
  }
  if (refused) {
    Link::call(done, tl::unexpected(*refused));
    return true;
  }

  Frame frame{code_of(endpoint), ACK_REQUEST, Bytes(payload.begin(), payload.end())};
  const Bytes wire = encode_frame(frame);
  auto written = transport_->write_now(wire);
  if (!written) {
    writer.unlock();
    link.finish_started(serial, tl::unexpected(DeviceError{Io{written.error().message}}));
    return true;
  }
  if (*written == 0) {
    // Nothing went out: the request is handed back whole, unless a stray
    // confirmation with its code ended it meanwhile.
    writer.unlock();
    std::lock_guard lock(link.state);
    if (auto back = link.take_started_locked(serial)) {
      done = std::move(back);
      return false;
    }
    return true;
  }
  if (*written == wire.size() && !transport_->output_queued()) {
    writer.unlock();
    link.emit(session_event::RawFrame{std::move(frame), Direction::Tx});
    return true;
  }

  // The line took part of the frame or has not sent it yet: the rest and the
  // drain wait elsewhere, as request() would, then the frame is announced.
  writer.unlock();
  Bytes rest(wire.begin() + static_cast<std::ptrdiff_t>(*written), wire.end());
  // A job dropped without running ends the request, instead of leaving it
  // to its deadline.
  std::shared_ptr<std::atomic<bool>> ran(new std::atomic<bool>(false), [link = link_, serial](std::atomic<bool>* r) {
    if (!r->load()) {
      link->finish_started(serial, tl::unexpected(DeviceError{Io{"the rest of the request could not be written"}}));
    }
    delete r;
  });
  try {
    offload([self = shared_from_this(), endpoint, serial, deadline, rest = std::move(rest), frame = std::move(frame),
             ran]() mutable {
      ran->store(true);
      Link& l = *self->link_;
      tl::expected<void, serial::WriteError> sent;
      {
        std::lock_guard lock(self->writer_);
        // Ended before the rest went out (by its deadline): nothing more of
        // it goes out. A whole frame is still drained and announced, also
        // when its confirmation came first.
        if (!rest.empty() && !l.is_started(serial)) return;
        sent = self->transport_->write_all_flush(rest, deadline);
      }
      if (!sent) {
        l.finish_started(serial, tl::unexpected(sent.error().kind == serial::WriteError::Kind::TimedOut
                                                    ? DeviceError{NoAck{endpoint}}
                                                    : DeviceError{Io{sent.error().message}}));
        return;
      }
      l.emit(session_event::RawFrame{std::move(frame), Direction::Tx});
    });
  } catch (const std::exception& e) {
    link.finish_started(serial, tl::unexpected(DeviceError{Io{e.what()}}));
  }
  return true;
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
