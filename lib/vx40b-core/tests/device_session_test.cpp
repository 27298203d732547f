#include "vx40b/device_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "vx40b/test_support.hpp"
#include "vx40b/tester_device.hpp"

namespace vx40b {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::TesterSimulator;
using test_support::count_descriptors;
using test_support::count_threads;
using test_support::start_simulator;
using test_support::wait_for_threads;

// Records every SessionEvent with the time it arrived.
class RecordingSink {
 public:
  // The time is taken when the sink is called, so it trails the moment the session itself acted.
  // Timing checks allow for that gap.
  struct Entry {
    SessionEvent event;
    Clock::time_point at;
  };

  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // session that calls it. The time is read under the lock, which keeps the entries in time order
  // even if two threads report at once.
  DeviceEventSink sink() {
    return [this](SessionEvent e) {
      std::lock_guard lock(mutex_);
      entries_.push_back({std::move(e), Clock::now()});
      changed_.notify_all();
    };
  }

  // Waits until `pred` holds for the recorded entries; returns whether it did.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The predicate runs with the mutex held and gets the entries directly. It must not call
    // entries() or all(), which would lock the same non-recursive mutex again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(entries_); });
  }

  // Returns a copy, so a test can walk the events while the reader thread goes on adding more.
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

  template <class Alt>
  std::vector<Alt> all() {
    std::vector<Alt> out;
    for (auto& e : entries())
      if (auto* a = std::get_if<Alt>(&e.event)) out.push_back(*a);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
};

// Whether a frame of `code` went that way, among recorded entries.
bool has_frame(const auto& entries, Direction direction, Endpoint code) {
  for (const auto& e : entries) {
    const auto* raw = std::get_if<session_event::RawFrame>(&e.event);
    if (raw && raw->direction == direction && raw->frame.code == code_of(code)) return true;
  }
  return false;
}
bool has_rx(const auto& entries, Endpoint code) { return has_frame(entries, Direction::Rx, code); }
bool has_tx(const auto& entries, Endpoint code) { return has_frame(entries, Direction::Tx, code); }

bool has_event(const std::deque<RecordingSink::Entry>& entries, const DeviceEvent& wanted) {
  for (const auto& e : entries) {
    const auto* ev = std::get_if<session_event::Event>(&e.event);
    if (ev && ev->event == wanted) return true;
  }
  return false;
}

// The reader threads of all sessions; counts after a stop are waited for.
constexpr std::string_view READER = "vx40b-reader";

std::string error_text(const DeviceError& e) { return device_error_text(e); }

class DeviceSessionTest : public ::testing::Test {
 protected:
  // A session on `port` whose events go to `recorder`; null when it did not open.
  std::shared_ptr<DeviceSession> open(const std::string& port) {
    auto opened = DeviceSession::open(port, recorder.sink());
    EXPECT_TRUE(opened) << (opened ? "" : error_text(opened.error()));
    if (!opened) return nullptr;
    version = opened->firmware;
    return opened->session;
  }

  // A simulated tester in `sim` and a session open on it in `session`; false
  // when either is missing.
  bool connect(sim::Options options = {}) {
    sim = start_simulator(std::move(options));
    EXPECT_TRUE(sim) << "no simulated tester";
    session = sim ? open(sim->port_path()) : nullptr;
    return session != nullptr;
  }

  // The tester stops confirming `endpoint`; what it received so far is forgotten.
  static void leave_unconfirmed(TesterSimulator& sim, Endpoint endpoint) {
    sim::Faults faults;
    faults.unconfirmed = {code_of(endpoint)};
    sim.set_faults(faults);
    // Forgets the Id request sent by the open. Without this, a later wait_for_received(1) would be
    // met at once and prove nothing about the request under test.
    sim.clear_received();
  }

  // The session goes before the simulator, and both before the recorder
  // its reader reports to.
  RecordingSink recorder;
  FirmwareVersion version;
  std::unique_ptr<TesterSimulator> sim;
  std::shared_ptr<DeviceSession> session;
};

TEST_F(DeviceSessionTest, OpenIdentifiesAndRequestsAreConfirmed) {
  sim::Options options;
  options.firmware = {1, 3, 7};
  ASSERT_TRUE(connect(options));
  EXPECT_EQ(version, (FirmwareVersion{1, 3, 7}));

  auto reply = session->request(Endpoint::BuzOk);
  ASSERT_TRUE(reply) << error_text(reply.error());
  EXPECT_TRUE(reply->empty());

  // The Id request on the wire carries the model tag.
  auto received = sim->received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.front(), (Frame{0x00, ACK_REQUEST, Bytes(MODEL_TAG.begin(), MODEL_TAG.end())}));
  EXPECT_EQ(received.back(), (Frame{0x0E, ACK_REQUEST, {}}));

  // The sink saw the confirmation, its ack event and the sent frame.
  ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_event(es, event::Ack{Endpoint::BuzOk}); }));
  bool tx = false;
  for (const auto& raw : recorder.all<session_event::RawFrame>())
    tx |= raw.direction == Direction::Tx && raw.frame == Frame{0x0E, ACK_REQUEST, {}};
  EXPECT_TRUE(tx);
  session->close();
}

TEST_F(DeviceSessionTest, ConfirmationWithAnotherCodeGivesNoAck) {
  ASSERT_TRUE(connect());
  sim::Faults faults;
  faults.confirm_with_code = code_of(Endpoint::Idle);
  sim->set_faults(faults);

  auto reply = session->request(Endpoint::BuzEr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(error_text(reply.error()), "no acknowledge for BuzEr within timeout (device busy? send IDLE)");

  // The slot is free again: the next request goes through.
  sim->set_faults({});
  EXPECT_TRUE(session->request(Endpoint::BuzOk));
}

TEST_F(DeviceSessionTest, SecondConcurrentRequestIsBusyAndWritesNothing) {
  ASSERT_TRUE(connect());
  leave_unconfirmed(*sim, Endpoint::MesStatic);

  auto first = std::async(std::launch::async, [&] { return session->request(Endpoint::MesStatic); });
  ASSERT_TRUE(sim->wait_for_received(1, 5s));
  auto second = session->request(Endpoint::Idle);
  ASSERT_FALSE(second);
  EXPECT_EQ(error_text(second.error()), "another request (MesStatic) is still pending");

  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_TRUE(holds<device_error::NoAck>(first_result.error()));
  auto received = sim->received();
  ASSERT_EQ(received.size(), 1u);  // the Idle request never reached the wire
  EXPECT_EQ(received[0].code, code_of(Endpoint::MesStatic));
}

TEST_F(DeviceSessionTest, MeasurementsWaitForTheQuietPeriodAfterTriggerFrames) {
  ASSERT_TRUE(connect());

  auto tx_time = [&](Endpoint code) -> std::optional<Clock::time_point> {
    for (const auto& e : recorder.entries()) {
      const auto* raw = std::get_if<session_event::RawFrame>(&e.event);
      if (raw && raw->direction == Direction::Tx && raw->frame.code == code_of(code)) return e.at;
    }
    return std::nullopt;
  };
  auto rx_time = [&](Endpoint code, std::uint8_t ack) -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> last;
    for (const auto& e : recorder.entries()) {
      const auto* raw = std::get_if<session_event::RawFrame>(&e.event);
      if (raw && raw->direction == Direction::Rx && raw->frame.code == code_of(code) && raw->frame.ack == ack)
        last = e.at;
    }
    return last;
  };

  // An OnInsert event, whatever its acknowledge byte, starts the quiet period.
  sim->send_frame({code_of(Endpoint::OnInsert), ACK_REQUEST, {}});
  ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_rx(es, Endpoint::OnInsert); }));
  ASSERT_TRUE(session->request(Endpoint::MesStatic));
  auto inserted = rx_time(Endpoint::OnInsert, ACK_REQUEST);
  auto measured = tx_time(Endpoint::MesStatic);
  ASSERT_TRUE(inserted && measured);
  EXPECT_GE(*measured - *inserted, QUIET_PERIOD - 10ms);

  // The tester's Idle confirmation starts it too. (That BuzOk and Idle never
  // wait is the rule below: how fast they go is the machine's.)
  ASSERT_TRUE(session->request(Endpoint::Idle));
  ASSERT_TRUE(session->request(Endpoint::BuzOk));
  ASSERT_TRUE(session->request(Endpoint::DetectRemove));
  auto idle_rx = rx_time(Endpoint::Idle, ACK_CONFIRMATION);
  auto armed = tx_time(Endpoint::DetectRemove);
  ASSERT_TRUE(idle_rx && armed);
  EXPECT_GE(*armed - *idle_rx, QUIET_PERIOD - 10ms);
}

TEST(QuietPeriod, WhichRequestsWaitForItAndWhichFramesStartIt) {
  struct Case {
    Endpoint endpoint;
    bool waits, starts;
  };
  const Case cases[] = {
      {Endpoint::Id, false, false},           {Endpoint::Cfg, true, false},
      {Endpoint::DetectInsert, true, false},  {Endpoint::OnInsert, false, true},
      {Endpoint::MesStatic, true, false},     {Endpoint::OnStaticMes, false, true},
      {Endpoint::MesButtonMech, true, false}, {Endpoint::OnButtonMech, false, false},
      {Endpoint::MesButtonCap, true, false},  {Endpoint::OnButtonCap, false, false},
      {Endpoint::DetectRemove, true, false},  {Endpoint::OnRemove, false, true},
      {Endpoint::OnCalibDone, false, false},  {Endpoint::BuzEr, false, false},
      {Endpoint::BuzOk, false, false},        {Endpoint::EnterBoot, false, false},
      {Endpoint::Idle, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_quiet_request(c.endpoint), c.waits) << endpoint_name(c.endpoint);
    EXPECT_EQ(is_quiet_trigger(code_of(c.endpoint)), c.starts) << endpoint_name(c.endpoint);
  }
}

TEST_F(DeviceSessionTest, IdentifyReplies) {
  const struct {
    const char* name;
    bool echo_tag;
    bool short_reply;
    const char* error;  // nullptr: success
  } cases[] = {
      {"tag and version", true, false, nullptr},
      {"foreign device", false, false, "unexpected reply to Id: missing VX40B echo"},
      {"tag without version", true, true, "unexpected reply to Id: missing version bytes"},
  };
  for (const auto& c : cases) {
    sim::Options options;
    options.echo_model_tag = c.echo_tag;
    options.short_id_reply = c.short_reply;
    options.firmware = {2, 0, 1};
    sim = start_simulator(options);
    ASSERT_TRUE(sim);
    auto opened = DeviceSession::open(sim->port_path(), recorder.sink());
    if (!c.error) {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_EQ(opened->firmware, (FirmwareVersion{2, 0, 1}));
      // identify works again on the open connection (the ping command uses it)
      auto again = opened->session->identify();
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, (FirmwareVersion{2, 0, 1}));
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(error_text(opened.error()), c.error) << c.name;
      EXPECT_TRUE(wait_for_threads(READER, 0)) << c.name;
    }
  }
}

TEST_F(DeviceSessionTest, SilentTesterFailsAfterThreeAttemptsAndLeavesNothingRunning) {
  sim::Options options;
  options.faults.confirm_nothing = true;
  sim = start_simulator(options);
  ASSERT_TRUE(sim);
  const auto fds_before = count_descriptors();

  auto opened = DeviceSession::open(sim->port_path(), recorder.sink());
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_text(opened.error()), "no acknowledge for Id within timeout (device busy? send IDLE)");
  EXPECT_EQ(sim->received().size(), 3u);
  EXPECT_TRUE(wait_for_threads(READER, 0));
  EXPECT_TRUE(test_support::wait_until([&] { return count_descriptors() == fds_before; }));
}

TEST_F(DeviceSessionTest, HangUpWakesTheWaitingRequestAndReportsOneDisconnect) {
  ASSERT_TRUE(connect());
  leave_unconfirmed(*sim, Endpoint::MesStatic);

  auto waiting = std::async(std::launch::async, [&] {
    auto r = session->request(Endpoint::MesStatic);
    return std::make_pair(r, Clock::now());
  });
  ASSERT_TRUE(sim->wait_for_received(1, 5s));
  const auto hung_up = Clock::now();
  sim->hang_up();

  auto [result, returned] = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), "device is not connected");
  // Woken by the link loss, not by its own deadline.
  EXPECT_LT(returned - hung_up, REQUEST_TIMEOUT - 100ms);

  ASSERT_TRUE(recorder.wait_for([](auto& es) {
    for (const auto& e : es)
      if (std::holds_alternative<session_event::Disconnected>(e.event)) return true;
    return false;
  }));
  auto later = session->request(Endpoint::BuzOk);
  ASSERT_FALSE(later);
  EXPECT_TRUE(holds<device_error::NotConnected>(later.error()));
  session->close();
  auto disconnects = recorder.all<session_event::Disconnected>();
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0].reason.empty());
  EXPECT_TRUE(session->stopped());
}

TEST_F(DeviceSessionTest, CloseIsIdempotentAndRequestsAfterItTouchNothing) {
  ASSERT_TRUE(connect());
  EXPECT_TRUE(wait_for_threads(READER, 1));

  session->close();
  EXPECT_TRUE(wait_for_threads(READER, 0));
  session->close();  // returns at once, nothing to wait for

  const auto frames_before = recorder.all<session_event::RawFrame>().size();
  auto r = session->request(Endpoint::BuzOk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<device_error::NotConnected>(r.error()));
  // A frame written is reported before the request returns: none was.
  EXPECT_EQ(recorder.all<session_event::RawFrame>().size(), frames_before);
  EXPECT_TRUE(recorder.all<session_event::Disconnected>().empty());  // a normal close reports nothing
}

TEST_F(DeviceSessionTest, CloseFromInsideTheSinkDoesNotWaitForItself) {
  sim = start_simulator();
  ASSERT_TRUE(sim);
  std::mutex m;
  std::promise<void> closed;
  bool done = false;
  auto sink = [&](SessionEvent e) {
    const auto* ev = std::get_if<session_event::Event>(&e);
    if (!ev || !std::holds_alternative<event::Remove>(ev->event)) return;
    std::lock_guard lock(m);
    if (done || !session) return;
    session->close();  // on the reader thread
    done = true;
    closed.set_value();
  };
  auto opened = DeviceSession::open(sim->port_path(), sink);
  ASSERT_TRUE(opened);
  {
    std::lock_guard lock(m);
    session = opened->session;
  }
  sim->send_frame({code_of(Endpoint::OnRemove), NO_ACK, {}});
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(session->stopped());
  // The reader notices the stop flag and ends by itself.
  EXPECT_TRUE(wait_for_threads(READER, 0));
}

TEST_F(DeviceSessionTest, ReleasingTheLastReferenceStopsTheReaderAndClosesThePort) {
  sim = start_simulator();
  ASSERT_TRUE(sim);
  const auto fds_before = count_descriptors();
  {
    auto released = open(sim->port_path());
    ASSERT_TRUE(released);
    EXPECT_TRUE(wait_for_threads(READER, 1));
    EXPECT_GT(count_descriptors(), fds_before);
  }  // released without close: the release joins the reader and closes the port
  EXPECT_TRUE(wait_for_threads(READER, 0));
  EXPECT_TRUE(test_support::wait_until([&] { return count_descriptors() == fds_before; }));
}

TEST_F(DeviceSessionTest, DamagedFramesAndBadPayloadsBecomeErrorEvents) {
  ASSERT_TRUE(connect());

  Bytes damaged = encode_frame({code_of(Endpoint::Idle), ACK_REQUEST, {}});
  damaged.back() = 0xD2;
  sim->send_raw(damaged);
  sim->send_frame({code_of(Endpoint::OnStaticMes), NO_ACK, {0x02, 1, 0x01, 2, 0x02, 0, 0}});
  sim->send_frame({code_of(Endpoint::OnInsert), NO_ACK, {}});  // decoding goes on

  ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_rx(es, Endpoint::OnInsert); }));
  auto errors = recorder.all<session_event::Error>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "CRC mismatch (expected 0x0ed1, got 0x0ed2)");
  EXPECT_EQ(errors[1].text, "invalid payload for OnStaticMes: count 2 implies 12 bytes, got 6");
  EXPECT_TRUE(session->request(Endpoint::BuzOk));
}

TEST_F(DeviceSessionTest, ReaderThreadNameIsTheLongestPrefixThatFits) {
  ASSERT_TRUE(connect());
  const std::string full = "vx40b-reader " + sim->port_path();
  EXPECT_EQ(session->reader_name(), full);
  EXPECT_EQ(session->reader_thread_name(), full.substr(0, 15));
  auto names = test_support::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), full.substr(0, 15)), names.end());
}

// ------------------------------------------------------------ requests started without a waiting thread

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The outcomes handed to a started request's `done`, with the thread of each.
class Outcomes {
 public:
  RequestDone done() {
    return [this](DeviceResult<Bytes> result) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
      threads_.push_back(this_thread_name());
      changed_.notify_all();
    };
  }
  // Waits for the first outcome.
  std::optional<DeviceResult<Bytes>> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::string thread() {
    std::lock_guard lock(mutex_);
    return threads_.empty() ? std::string() : threads_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeviceResult<Bytes>> results_;
  std::vector<std::string> threads_;
};

// Runs offloaded jobs on threads of their own, joined at the end.
class TestOffload {
 public:
  ~TestOffload() {
    for (auto& t : threads_) t.join();
  }
  Offload offload() {
    return [this](std::function<void()> job) {
      ++jobs;
      threads_.emplace_back(std::move(job));
    };
  }
  std::atomic<int> jobs{0};

 private:
  std::vector<std::thread> threads_;
};

// An offload that must not be used.
const Offload no_offload = [](std::function<void()>) { ADD_FAILURE() << "nothing was to be offloaded"; };

TEST_F(DeviceSessionTest, AStartedRequestIsAnsweredFromTheReaderThread) {
  ASSERT_TRUE(connect());
  sim->clear_received();

  Outcomes outcomes;
  ASSERT_TRUE(session->start_request(Endpoint::Cfg, Bytes{0x80, 0x64}, outcomes.done(), no_offload));
  auto result = outcomes.wait();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << error_text(result->error());
  EXPECT_TRUE((*result)->empty());
  EXPECT_EQ(outcomes.thread(), session->reader_thread_name());
  EXPECT_EQ(sim->received(), (std::vector<Frame>{{code_of(Endpoint::Cfg), ACK_REQUEST, {0x80, 0x64}}}));
  // The sent frame is announced as request() announces it.
  ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_tx(es, Endpoint::Cfg); }));
  // The slot is free again, for both kinds of request.
  EXPECT_TRUE(session->request(Endpoint::BuzOk));
  Outcomes next;
  ASSERT_TRUE(session->start_request(Endpoint::BuzEr, {}, next.done(), no_offload));
  ASSERT_TRUE(next.wait());
  EXPECT_EQ(outcomes.count(), 1u);
  EXPECT_EQ(next.count(), 1u);
  session->close();
}

TEST_F(DeviceSessionTest, AStartedRequestAndAWaitingOneRefuseEachOtherAsBusy) {
  ASSERT_TRUE(connect());
  leave_unconfirmed(*sim, Endpoint::MesStatic);

  // A waiting request holds the slot: a started one is refused at once, on
  // the calling thread, and writes nothing.
  auto waiting = std::async(std::launch::async, [&] { return session->request(Endpoint::MesStatic); });
  ASSERT_TRUE(sim->wait_for_received(1, 5s));
  Outcomes refused;
  ASSERT_TRUE(session->start_request(Endpoint::Idle, {}, refused.done(), no_offload));
  ASSERT_EQ(refused.count(), 1u);  // before the return
  EXPECT_EQ(refused.thread(), this_thread_name());
  EXPECT_EQ(error_text(refused.wait()->error()), "another request (MesStatic) is still pending");
  EXPECT_TRUE(holds<device_error::NoAck>(waiting.get().error()));

  // A started request holds it: the others are refused.
  Outcomes started;
  ASSERT_TRUE(session->start_request(Endpoint::MesStatic, {}, started.done(), no_offload));
  auto blocked = session->request(Endpoint::BuzOk);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(error_text(blocked.error()), "another request (MesStatic) is still pending");
  Outcomes second;
  ASSERT_TRUE(session->start_request(Endpoint::BuzOk, {}, second.done(), no_offload));
  EXPECT_EQ(error_text(second.wait()->error()), "another request (MesStatic) is still pending");

  ASSERT_TRUE(sim->wait_for_received(2, 5s));
  EXPECT_FALSE(sim->wait_for_received(3, 100ms));
  auto received = sim->received();
  ASSERT_EQ(received.size(), 2u);  // the two MesStatic requests only
  EXPECT_EQ(received[0].code, code_of(Endpoint::MesStatic));
  EXPECT_EQ(received[1].code, code_of(Endpoint::MesStatic));
  EXPECT_TRUE(started.wait());
  session->close();
}

TEST_F(DeviceSessionTest, AStartedRequestWithoutConfirmationEndsWithNoAckAtItsDeadline) {
  ASSERT_TRUE(connect());
  leave_unconfirmed(*sim, Endpoint::BuzOk);

  Outcomes outcomes;
  const auto start = Clock::now();
  ASSERT_TRUE(session->start_request(Endpoint::BuzOk, {}, outcomes.done(), no_offload));
  auto result = outcomes.wait();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(error_text(result->error()), "no acknowledge for BuzOk within timeout (device busy? send IDLE)");
  EXPECT_GE(took, REQUEST_TIMEOUT);  // not before its deadline
  EXPECT_EQ(outcomes.thread(), session->reader_thread_name());

  // A confirmation that comes after the deadline answers nothing, and the
  // next request goes through.
  sim->send_frame({code_of(Endpoint::BuzOk), ACK_CONFIRMATION, {}});
  ASSERT_TRUE(recorder.wait_for([](auto& es) {
    int acks = 0;
    for (const auto& e : es) {
      const auto* ev = std::get_if<session_event::Event>(&e.event);
      acks += ev && ev->event == DeviceEvent{event::Ack{Endpoint::BuzOk}};
    }
    return acks > 0;
  }));
  sim->set_faults({});
  EXPECT_TRUE(session->request(Endpoint::BuzOk));
  EXPECT_EQ(outcomes.count(), 1u);
  session->close();
}

TEST_F(DeviceSessionTest, AStartedRequestEndsWithNotConnectedOnHangUpAndOnClose) {
  for (const bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "close");
    ASSERT_TRUE(connect());
    leave_unconfirmed(*sim, Endpoint::MesStatic);
    const auto disconnects = recorder.all<session_event::Disconnected>().size();

    Outcomes outcomes;
    ASSERT_TRUE(session->start_request(Endpoint::MesStatic, {}, outcomes.done(), no_offload));
    ASSERT_TRUE(sim->wait_for_received(1, 5s));
    if (hang_up) {
      sim->hang_up();
    } else {
      session->close();
    }
    auto result = outcomes.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(error_text(result->error()), "device is not connected");

    // Afterwards a started request is refused at once.
    Outcomes later;
    ASSERT_TRUE(test_support::wait_until([&] { return session->stopped(); }));
    ASSERT_TRUE(session->start_request(Endpoint::BuzOk, {}, later.done(), no_offload));
    ASSERT_EQ(later.count(), 1u);
    EXPECT_TRUE(holds<device_error::NotConnected>(later.wait()->error()));
    session->close();
    EXPECT_EQ(outcomes.count(), 1u);
    EXPECT_EQ(recorder.all<session_event::Disconnected>().size() - disconnects, hang_up ? 1u : 0u);
  }
}

TEST_F(DeviceSessionTest, AStartedRequestThatWouldWaitForTheQuietPeriodIsHandedBack) {
  ASSERT_TRUE(connect());
  sim->send_frame({code_of(Endpoint::OnInsert), NO_ACK, {}});
  ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_rx(es, Endpoint::OnInsert); }));
  sim->clear_received();

  // Within the quiet period: a measurement is not started (and not sent),
  // a buzzer request is.
  Outcomes measurement;
  EXPECT_FALSE(session->start_request(Endpoint::MesStatic, {}, measurement.done(), no_offload));
  Outcomes buzzer;
  EXPECT_TRUE(session->start_request(Endpoint::BuzOk, {}, buzzer.done(), no_offload));
  ASSERT_TRUE(buzzer.wait());
  EXPECT_TRUE(*buzzer.wait());
  EXPECT_EQ(measurement.count(), 0u);
  auto received = sim->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].code, code_of(Endpoint::BuzOk));
  // request() waits the period out, as it always did.
  EXPECT_TRUE(session->request(Endpoint::MesStatic));
  session->close();
}

// What a tester on firmware 1.2.0 sends back for `request`: its
// confirmation, for Id with the model tag and the version.
Bytes confirmation_of(const Frame& request) {
  Bytes reply;
  if (request.code == code_of(Endpoint::Id)) {
    reply.assign(MODEL_TAG.begin(), MODEL_TAG.end());
    reply.insert(reply.end(), {1, 2, 0});
  }
  return encode_frame({request.code, ACK_CONFIRMATION, reply});
}

// The tester's end of a pseudo-terminal, played by the test: it confirms
// every request until it stops reading, and then its line stops taking data,
// as with a tester whose firmware hangs while its USB link stays up.
class StallingTester {
 public:
  StallingTester() {
    // The master must be granted and unlocked before the other side can be opened by its name.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    port_ = name;
    // A second handle on the line, opened before the session holds the port
    // exclusively: through it the test stops and restarts the line's output.
    line_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's other side");
    termios tio{};
    ::tcgetattr(line_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(line_, TCSANOW, &tio);
    // Started last, because run() uses master_ as soon as it begins.
    thread_ = std::thread([this] { run(); });
  }
  ~StallingTester() {
    // The thread has to end before the descriptors are closed, since it may still be polling the
    // master. Its poll lasts 20 ms at most, so the join is short.
    stop_ = true;
    thread_.join();
    ::close(line_);
    ::close(master_);
  }
  StallingTester(const StallingTester&) = delete;
  StallingTester& operator=(const StallingTester&) = delete;

  const std::string& port() const { return port_; }

  // Stops reading and stops the line's output, as a tester whose USB link
  // no longer takes data: from then on not a byte more goes out, however
  // late the kernel gets round to moving what was written before.
  void stall() {
    // The flag alone is not enough, as run() may be in the middle of a read. Once paused_ is set
    // that turn is over, and only then is the output stopped. The stop acts on the terminal and
    // not on one descriptor, so it also holds back what the session writes through its own handle.
    reading_ = false;
    ASSERT_TRUE(test_support::wait_until([&] { return paused_.load(); }));
    ASSERT_EQ(::tcflow(line_, TCOOFF), 0);
  }
  void resume() {
    ASSERT_EQ(::tcflow(line_, TCOON), 0);
    reading_ = true;
  }

 private:
  void run() {
    Bytes buffer;
    std::uint8_t chunk[4096];
    while (!stop_) {
      if (!reading_) {
        paused_ = true;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      paused_ = false;
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buffer.insert(buffer.end(), chunk, chunk + n);
      for (auto& result : decode_frames(buffer)) {
        const auto* frame = std::get_if<Frame>(&result);
        if (!frame || frame->ack != ACK_REQUEST) continue;
        const Bytes wire = confirmation_of(*frame);
        (void)!::write(master_, wire.data(), wire.size());
      }
    }
  }

  int master_ = -1;
  // Also keeps this side of the terminal open when the session closes its own handle, so the
  // master sees no hang-up.
  int line_ = -1;
  std::string port_;
  // Shared by two threads: the test sets stop_ and reading_, and run() answers through paused_.
  // They stand before thread_, so they are initialised before the thread can start.
  std::atomic<bool> stop_{false}, reading_{true}, paused_{false};
  std::thread thread_;
};

// A tester that stops reading must not hold a request longer than its
// deadline: the write shares the request's time-out, and the request ends
// with the time-out's error as if the tester had been silent.
TEST_F(DeviceSessionTest, AStalledLineEndsTheRequestWithinItsTimeOut) {
  StallingTester tester;
  session = open(tester.port());
  ASSERT_TRUE(session);
  tester.stall();

  const auto start = Clock::now();
  auto request = std::async(std::launch::async, [&] { return session->request(Endpoint::BuzOk); });
  ASSERT_EQ(request.wait_for(test_support::DEADLINE), std::future_status::ready) << "the request hangs";
  auto stalled = request.get();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(error_text(stalled.error()), "no acknowledge for BuzOk within timeout (device busy? send IDLE)");
  EXPECT_GE(Clock::now() - start, REQUEST_TIMEOUT) << "gave up before its time-out";
  EXPECT_FALSE(has_tx(recorder.entries(), Endpoint::BuzOk)) << "never sent";

  tester.resume();  // the line moves again: the connection is still usable
  EXPECT_TRUE(session->request(Endpoint::BuzOk));
  session->close();
}

// On a line that takes nothing the request is handed back unsent, for
// request() to wait out on a thread that may wait.
TEST_F(DeviceSessionTest, OnAStalledLineAStartedRequestIsHandedBackUnsent) {
  StallingTester tester;
  session = open(tester.port());
  ASSERT_TRUE(session);
  tester.stall();

  Outcomes outcomes;
  EXPECT_FALSE(session->start_request(Endpoint::BuzOk, {}, outcomes.done(), no_offload));
  EXPECT_EQ(outcomes.count(), 0u);
  EXPECT_FALSE(has_tx(recorder.entries(), Endpoint::BuzOk)) << "never sent";

  tester.resume();
  Outcomes again;
  EXPECT_TRUE(session->start_request(Endpoint::BuzOk, {}, again.done(), no_offload));
  ASSERT_TRUE(again.wait());
  EXPECT_TRUE(*again.wait());
  session->close();
}

TEST_F(DeviceSessionTest, OpenOnAStalledLineGivesUpAfterItsIdentifyAttempts) {
  StallingTester tester;
  tester.stall();
  const auto start = Clock::now();
  auto opening = std::async(std::launch::async, [&] { return DeviceSession::open(tester.port(), recorder.sink()); });
  ASSERT_EQ(opening.wait_for(test_support::DEADLINE), std::future_status::ready) << "the open hangs";
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_text(opened.error()), "no acknowledge for Id within timeout (device busy? send IDLE)");
  EXPECT_GE(Clock::now() - start, IDENTIFY_ATTEMPTS * REQUEST_TIMEOUT) << "gave up before its attempts";
  EXPECT_TRUE(wait_for_threads(READER, 0));
}

TEST(DeviceSessionOpen, PortFailures) {
  test_support::TempDir dir;
  const auto not_a_tty = dir / "not-a-tty";
  std::ofstream(not_a_tty) << "x";
  // The first two paths open but are not terminals, and the third does not exist. None is a matter
  // of access rights, which has an error variant of its own.
  const struct {
    std::string path;
  } cases[] = {{not_a_tty.string()}, {"/dev/null"}, {"/nonexistent/ttyACM9"}};
  for (const auto& c : cases) {
    auto opened = DeviceSession::open(c.path, nullptr);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(holds<device_error::PortError>(opened.error())) << error_text(opened.error());
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(error_text(opened.error()).rfind("serial port error: ", 0), 0u) << c.path;
  }
}

// The line of a transport played by the test, which confirms every whole
// request written to it; the session's reader takes the confirmations.
struct FakeLine {
  std::mutex m;
  std::condition_variable cv;
  Bytes decoding;  // written, not yet decoded
  Bytes incoming;  // for the reader

  // Takes `bytes` as written, under `m`.
  void confirm(std::span<const std::uint8_t> bytes) {
    decoding.insert(decoding.end(), bytes.begin(), bytes.end());
    for (auto& r : decode_frames(decoding)) {
      if (const auto* f = std::get_if<Frame>(&r)) {
        const Bytes wire = confirmation_of(*f);
        incoming.insert(incoming.end(), wire.begin(), wire.end());
      }
    }
    cv.notify_all();
  }
};

struct FakeLineReader : serial::PortReader {
  explicit FakeLineReader(std::shared_ptr<FakeLine> l) : line(std::move(l)) {}
  tl::expected<std::size_t, serial::ReadError> read(std::span<std::uint8_t> out) override {
    std::unique_lock lock(line->m);
    if (!line->cv.wait_for(lock, PORT_TIMEOUT, [&] { return !line->incoming.empty(); }))
      return tl::unexpected(serial::ReadError{serial::ReadErrorKind::TimedOut, "timed out"});
    const auto n = std::min(out.size(), line->incoming.size());
    std::copy_n(line->incoming.begin(), n, out.begin());
    line->incoming.erase(line->incoming.begin(), line->incoming.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::shared_ptr<FakeLine> line;
};

// A transport on a line of kind `L` (a FakeLine); what it does with a write
// is its own.
template <class L>
class FakePort : public serial::SerialPort {
 public:
  explicit FakePort(std::shared_ptr<L> line) : line_(std::move(line)) {}
  tl::expected<void, std::string> set_dtr(bool) override { return {}; }
  tl::expected<std::unique_ptr<serial::PortReader>, std::string> clone_reader() override {
    return std::make_unique<FakeLineReader>(line_);
  }

 protected:
  std::shared_ptr<L> line_;
};

// A transport whose writes can be made to fail; it answers every request
// itself, so no tester is needed to reach the write path.
struct FlakyLine : FakeLine {
  bool fail_writes = false;
};

class FlakyTransport : public FakePort<FlakyLine> {
 public:
  using FakePort::FakePort;
  using Line = FlakyLine;

  tl::expected<void, serial::WriteError> write_all_flush(std::span<const std::uint8_t> bytes,
                                                         serial::Deadline) override {
    std::lock_guard lock(line_->m);
    if (line_->fail_writes) return tl::unexpected(serial::WriteError{serial::WriteError::Kind::Other, "Input/output error"});
    line_->confirm(bytes);
    return {};
  }
};

TEST(DeviceSessionWrite, FailedWriteIsAnIoErrorAndTheConnectionStaysUsable) {
  auto line = std::make_shared<FlakyTransport::Line>();
  auto opened = DeviceSession::open_on("fake", std::make_unique<FlakyTransport>(line), nullptr);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(opened->firmware, (FirmwareVersion{1, 2, 0}));
  auto& session = *opened->session;

  {
    // Writes start to fail only after the open, which needs a working Id exchange. The lock is
    // needed because the reader thread uses the same Line meanwhile.
    std::lock_guard lock(line->m);
    line->fail_writes = true;
  }
  auto failed = session.request(Endpoint::BuzOk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "I/O error: Input/output error");

  {
    std::lock_guard lock(line->m);
    line->fail_writes = false;
  }
  EXPECT_TRUE(session.request(Endpoint::BuzOk));  // the slot was freed
  session.close();
}

// A line that takes `take_now` bytes of a write at once and says whether
// they still wait to go out; the rest goes through write_all_flush. It
// confirms every whole request it has received.
struct PartialLineState : FakeLine {
  Bytes received;  // as written, in order
  std::size_t take_now = SIZE_MAX;
  bool queued = false;
  int flushes = 0;  // write_all_flush calls
};

class PartialLine : public FakePort<PartialLineState> {
 public:
  using FakePort::FakePort;
  using Line = PartialLineState;

  tl::expected<std::size_t, serial::WriteError> write_now(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(line_->m);
    const auto n = std::min(bytes.size(), line_->take_now);
    take(bytes.first(n));
    return n;
  }
  bool output_queued() override {
    std::lock_guard lock(line_->m);
    return line_->queued;
  }
  tl::expected<void, serial::WriteError> write_all_flush(std::span<const std::uint8_t> bytes,
                                                         serial::Deadline) override {
    std::lock_guard lock(line_->m);
    ++line_->flushes;
    take(bytes);
    return {};
  }

 private:
  void take(std::span<const std::uint8_t> bytes) {
    line_->received.insert(line_->received.end(), bytes.begin(), bytes.end());
    line_->confirm(bytes);
  }
};

// What the line does not take and send at once is finished by the offloaded
// job, and the frame is announced only then; a job that cannot run ends the
// request with an I/O error instead of leaving it to its deadline.
TEST(DeviceSessionStarted, TheRestOfAFrameIsWrittenByTheOffloadedJob) {
  const Bytes payload{3, 30, 25, 24};
  const Bytes wire = encode_frame({code_of(Endpoint::MesButtonCap), ACK_REQUEST, payload});
  struct Case {
    std::string name;
    std::size_t take_now;
    bool queued;
    int jobs;     // offloaded
    int flushes;  // write_all_flush calls
  };
  const std::vector<Case> cases = {
      {"taken and sent at once", SIZE_MAX, false, 0, 0},
      {"taken, not sent yet", SIZE_MAX, true, 1, 1},
      {"three bytes taken", 3, false, 1, 1},
      {"one byte taken", 1, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = std::make_shared<PartialLine::Line>();
    RecordingSink recorder;
    auto opened = DeviceSession::open_on("fake", std::make_unique<PartialLine>(line), recorder.sink());
    ASSERT_TRUE(opened) << error_text(opened.error());
    {
      std::lock_guard lock(line->m);
      line->take_now = c.take_now;
      line->queued = c.queued;
      line->received.clear();
      line->flushes = 0;
    }
    TestOffload offload;
    Outcomes outcomes;
    ASSERT_TRUE(opened->session->start_request(Endpoint::MesButtonCap, payload, outcomes.done(), offload.offload()));
    auto result = outcomes.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << error_text(result->error());
    EXPECT_EQ(offload.jobs.load(), c.jobs);
    ASSERT_TRUE(recorder.wait_for([](auto& es) { return has_tx(es, Endpoint::MesButtonCap); }));
    {
      std::lock_guard lock(line->m);
      EXPECT_EQ(line->received, wire);  // every byte once, in order
      EXPECT_EQ(line->flushes, c.flushes);
    }
    opened->session->close();
  }

  // Offloads that cannot run the job.
  const std::vector<std::pair<std::string, Offload>> failing = {
      {"dropped", [](std::function<void()>) {}},
      {"refused", [](std::function<void()>) { throw std::runtime_error("no thread for it"); }},
  };
  for (const auto& [name, offload] : failing) {
    SCOPED_TRACE(name);
    auto line = std::make_shared<PartialLine::Line>();
    auto opened = DeviceSession::open_on("fake", std::make_unique<PartialLine>(line), nullptr);
    ASSERT_TRUE(opened) << error_text(opened.error());
    {
      std::lock_guard lock(line->m);
      line->take_now = 2;
    }
    Outcomes outcomes;
    ASSERT_TRUE(opened->session->start_request(Endpoint::BuzOk, {}, outcomes.done(), offload));
    ASSERT_EQ(outcomes.count(), 1u);  // at once, not at the deadline
    auto result = outcomes.wait();
    ASSERT_FALSE(*result);
    EXPECT_TRUE(holds<device_error::Io>(result->error())) << error_text(result->error());
    {
      std::lock_guard lock(line->m);
      line->take_now = SIZE_MAX;
      line->decoding.clear();  // the tester dropped the torn frame
    }
    EXPECT_TRUE(opened->session->request(Endpoint::BuzOk));  // the slot is free again
    opened->session->close();
  }
}

}  // namespace
}  // namespace vx40b
