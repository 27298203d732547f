// Events reach a page only while it listens, in order, one batch in flight
// per view, within a bounded queue that gives up droppable events first and
// reports what it had to lose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "appshell/log.hpp"
#include "core/event_hub.hpp"
#include "core_fixture.hpp"
#include "vx40b/test_support.hpp"

namespace appshell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using headless::ViewId;

std::vector<std::string> names(const std::vector<PageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The capability grants only core:default, which is enough for the event commands these tests
// invoke. An empty `report` is not passed on, so by default the app is built with no loss handler
// at all.
Built built_with(EventSettings settings = {}, EventLossReport report = {}) {
  auto config = test_config({{"core:default", {}}});
  config.events = std::move(settings);
  Builder builder;
  if (report) builder.on_events_lost(std::move(report));
  return build(std::move(builder), config);
}

TEST(Events, PayloadTextCannotBreakOutOfTheScript) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  ASSERT_TRUE(built.app->listen("e"));
  // The text tries to end a string literal, a call and a script element. U+2028 is there because
  // older JavaScript engines take it as a line end inside a string. The payload has to come back
  // equal, so it must be escaped and not stripped.
  const std::string nasty = "\");alert(1);//</script>\u2028";
  built.app->handle().emit("e", nasty);
  built.app->run_pending();
  auto events = built.app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, nasty);
}

TEST(Events, OnlyViewsThatListenReceiveAndOnlyWhileTheyListen) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const auto handle = shell.handle();
  const ViewId main = shell.first_view();
  // A second view that never listens; it shows that a listener in `main` does not open the event
  // to other views.
  const ViewId other = shell.open_view("other-window");

  EXPECT_FALSE(handle.listening("tick"));
  handle.emit("tick", 0);  // nobody listens: nothing is queued or sent
  ASSERT_TRUE(shell.listen("tick", main));
  EXPECT_TRUE(handle.listening("tick"));
  handle.emit("tick", 1);
  // `tock` has no listener although the view listens to something else, so the filter must work by
  // name and not just by view.
  handle.emit("tock", 1);
  shell.run_pending();
  ASSERT_TRUE(shell.unlisten("tick", main));
  EXPECT_FALSE(handle.listening("tick"));
  handle.emit("tick", 2);
  shell.run_pending();

  auto seen = shell.events(main);
  // Of the four emits only payload 1 may arrive: 0 came before listen(), 2 after unlisten(), and
  // `tock` was never asked for.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "tick");
  EXPECT_EQ(seen[0].payload, 1);
  EXPECT_TRUE(shell.events(other).empty());
}

TEST(Events, ANewDocumentStartsWithoutListenersOrQueuedEvents) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  // Without automatic acknowledgement the first batch stays in flight, which is what forces event
  // 2 to wait in the queue.
  shell.auto_acknowledge(false);
  const ViewId view = shell.first_view();
  ASSERT_TRUE(shell.listen("tick"));
  shell.handle().emit("tick", 1);
  shell.run_pending();
  shell.handle().emit("tick", 2);  // queued behind the batch in flight
  // Navigation has to forget both the listener and the queued event 2. The test never calls
  // acknowledge() for batch 1, yet event 3 must arrive below, so the old batch may not keep
  // blocking the view.
  shell.navigate(view, "vx40b://app/index.html");
  EXPECT_FALSE(shell.handle().listening("tick"));
  shell.auto_acknowledge(true);
  ASSERT_TRUE(shell.listen("tick"));
  shell.handle().emit("tick", 3);
  shell.run_pending();
  auto seen = shell.events(view);
  // The record of seen events spans both documents: 1 reached the old one, 3 the new one, and 2
  // went to neither.
  ASSERT_EQ(seen.size(), 2u) << "the old document's queue is gone with it";
  EXPECT_EQ(seen[0].payload, 1);
  EXPECT_EQ(seen[1].payload, 3);
}

TEST(Events, OneBatchInFlightTheRestWaitsForTheAcknowledgement) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  shell.auto_acknowledge(false);
  const ViewId view = shell.first_view();
  ASSERT_TRUE(shell.listen("n"));
  // Both are emitted before run_pending(), so they leave together as the first batch of two.
  shell.handle().emit("n", 1);
  shell.handle().emit("n", 2);
  shell.run_pending();
  ASSERT_EQ(shell.deliveries().size(), 1u);
  EXPECT_TRUE(shell.in_flight(view));
  for (int n = 3; n <= 6; ++n) shell.handle().emit("n", n);
  shell.run_pending();
  EXPECT_EQ(shell.deliveries().size(), 1u) << "nothing more while the page runs its batch";
  // Only the acknowledgement frees the view. Events 3 to 6 have queued up by then and go as a
  // single batch of four.
  shell.acknowledge(view);
  shell.run_pending();
  auto deliveries = shell.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].events.size(), 2u);
  ASSERT_EQ(deliveries[1].events.size(), 4u) << "what waited goes as one batch";
  EXPECT_EQ(deliveries[1].events.front().payload, 3);
  EXPECT_EQ(deliveries[1].events.back().payload, 6);
}

TEST(Events, BatchesKeepToTheirLimits) {
  struct Case {
    std::string name;
    std::size_t max_events;
    std::size_t max_bytes;
    std::vector<std::size_t> batch_sizes;
  };
  // Each event's text is ["n","<200 x>"]: 208 characters.
  const std::size_t entry = 208 + sizeof(detail::QueuedEvent);
  // Ten equal events run through each pair of limits. The byte limit counts the queue entry as
  // well as its text and is inclusive: 3 * entry lets three through, one byte less only two. A
  // limit of 10 bytes is below a single entry, yet one event still goes per batch, or the queue
  // would never move.
  for (const auto& c : std::vector<Case>{
           {"by_count", 4, 1 << 20, {4, 4, 2}},
           {"by_bytes", 100, 3 * entry, {3, 3, 3, 1}},
           {"by_bytes_just_short", 100, 3 * entry - 1, {2, 2, 2, 2, 2}},
           {"one_larger_than_the_limit_still_goes", 100, 10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
       }) {
    EventSettings settings;
    settings.max_batch_events = c.max_events;
    settings.max_batch_bytes = c.max_bytes;
    auto built = built_with(settings);
    ASSERT_TRUE(built.app) << built.error;
    auto& shell = *built.app;
    shell.auto_acknowledge(false);
    ASSERT_TRUE(shell.listen("n"));
    for (int n = 0; n < 10; ++n) shell.handle().emit("n", std::string(200, 'x'));
    std::vector<std::size_t> sizes;
    // Each round can add one delivery, since the next batch waits for the acknowledgement at the
    // end of the round. deliveries() is cumulative, so a round that adds none means the queue is
    // empty. The cap of 50 is well above the ten batches needed and only keeps a fault from
    // looping forever.
    for (int round = 0; round < 50; ++round) {
      shell.run_pending();
      auto deliveries = shell.deliveries();
      if (deliveries.size() == sizes.size()) break;
      sizes.push_back(deliveries.back().events.size());
      shell.acknowledge(shell.first_view());
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
  }
}

TEST(Events, ManyThreadsEachThreadInOrder) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  ASSERT_TRUE(built.app->listen("tick"));
  auto handle = built.app->handle();
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker emits through its own copy of the handle, off the thread that runs the shell.
    workers.emplace_back([handle, t] {
      for (int i = 0; i < per_thread; ++i) {
        handle.emit("tick", {{"thread", t}, {"seq", i}});
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  // All workers are joined before the shell runs, so reaching 4 * 2000 = 8000 events also shows
  // that the default settings lose none of this burst.
  ASSERT_TRUE(built.app->run_until([&] { return built.app->events().size() == threads * per_thread; }, 10s));
  // A missing entry starts at 0, so each thread's first event must carry seq 0 and each later one
  // the next number. How the threads mix is left open.
  std::map<int, int> next;
  for (const auto& item : built.app->events()) {
    ASSERT_EQ(item.name, "tick");
    int t = item.payload["thread"];
    int seq = item.payload["seq"];
    ASSERT_EQ(seq, next[t]) << "thread " << t << " out of order";
    next[t] = seq + 1;
  }
}

TEST(Events, EmitCommandReachesTheListeningPage) {
  auto built = built_with();
  ASSERT_TRUE(built.app) << built.error;
  ASSERT_TRUE(built.app->listen("note"));
  auto reply = invoke(built, "plugin:event|emit", {{"event", "note"}, {"payload", {{"x", 1}}}});
  // The command's reply says nothing about delivery: the event itself shows up after
  // run_pending().
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"value":null})"));
  built.app->run_pending();
  auto events = built.app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json::parse(R"({"x":1})"));
}

TEST(Events, ListeningNeedsItsPermission) {
  // This capability covers only core:app:default, so the listen command is refused by name.
  auto built = build(Builder{}, test_config({{"core:app:default", {}}}));
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_EQ(invoke(built, "plugin:event|listen", {{"event", "x"}}),
            Json::parse(R"({"ok":false,"error":"command plugin:event|listen not allowed by test-capability"})"));
  // A refused command must not leave a listener behind.
  EXPECT_FALSE(built.app->handle().listening("x"));
}

// A page that stops acknowledging: its queue holds `max_queued_events`, the
// droppable "raw" events go first, then events are lost and the page is told.
class Overload : public ::testing::Test {
 protected:
  // The tests count drops and losses by reading the log, so it goes to a file in a folder of its
  // own.
  void SetUp() override {
    log::Settings settings;
    settings.level = log::Level::info;
    settings.to_stdout = false;
    settings.folder = folder_;
    log::configure(settings, "events-test");
  }
  // Runs before the members are destroyed, so logging has left the folder by the time `dir_` goes.
  void TearDown() override {
    log::Settings off;
    off.to_stdout = false;
    off.to_file = false;
    log::configure(off, "events-test");
  }
  // A log file that does not exist reads as empty text, which logged() counts as 0.
  std::string log_text() const {
    std::ifstream in(folder_ / "events-test.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The sum of the counts in the log's lines that match `pattern` (its
  // first group is the count).
  std::uint64_t logged(const std::string& pattern) const {
    // Drops may be reported in several lines, each with a part of the count, so the test compares
    // the sum and not the number of lines.
    const std::string text = log_text();
    const std::regex line(pattern);
    std::uint64_t total = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
      total += std::stoull((*it)[1].str());
    }
    return total;
  }
  static constexpr const char* DROPPED = R"(\[WARN\]\[appshell::events\] window main fell behind: dropped (\d+) "raw" events)";
  static constexpr const char* LOST =
      R"(\[WARN\]\[appshell::events\] window main fell behind for longer than its queue holds: (\d+) events? (?:was|were) lost)";
  // Turns the number of lost events into an event for the page, here `trouble` with a `lost`
  // field.
  static EventLossReport report() {
    return [](std::uint64_t lost) -> std::optional<PageEvent> {
      return PageEvent{"trouble", {{"lost", lost}}};
    };
  }
  // The batch limit of 100 is far above the queue's 10, so a full queue leaves in one batch and
  // only the queue bound shapes the results.
  static EventSettings small() {
    EventSettings settings;
    settings.droppable = {"raw"};
    settings.max_queued_events = 10;
    settings.max_batch_events = 100;
    return settings;
  }
  // Must stay ahead of `folder_`: members are initialised in the order they are declared, and
  // `folder_` takes its path from here.
  vx40b::test_support::TempDir dir_{"appshell-events"};
  const fs::path folder_ = dir_.path();
};

TEST_F(Overload, DroppableEventsGoFirstThenLossesAreReportedInPlace) {
  auto built = built_with(small(), report());
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  const auto handle = shell.handle();
  shell.auto_acknowledge(false);
  // The page also listens to `trouble`, the name report() uses; without that no report would reach
  // it.
  for (const char* name : {"raw", "key", "trouble"}) ASSERT_TRUE(shell.listen(name));
  handle.emit("key", 0);
  shell.run_pending();  // batch 1 in flight: the page is busy from now on
  for (int n = 0; n < 6; ++n) handle.emit("raw", n);
  for (int n = 1; n <= 7; ++n) handle.emit("key", n);  // 6 raw + 4 keys fill it; keys 5..7 push out raws
  for (int n = 8; n <= 12; ++n) handle.emit("key", n);  // 3 raws were left: 8..10 push them out, 11, 12 are lost
  // The queue now holds keys 1 to 10 and no raw event to give up, so this one is dropped itself
  // and counts as a drop, not a loss.
  handle.emit("raw", 99);  // no room: dropped
  shell.acknowledge(shell.first_view());
  shell.run_pending();
  // Frees the view a second time, so that what follows the ten keys can leave.
  shell.acknowledge(shell.first_view());
  handle.emit("key", 13);
  shell.run_pending();

  auto events = shell.events();
  std::vector<std::string> expected{"key"};
  for (int n = 1; n <= 10; ++n) expected.push_back("key");
  expected.push_back("trouble");
  expected.push_back("key");
  // Key 0 from the first batch, keys 1 to 10 from the queue, then the report, then key 13. The
  // report stands where keys 11 and 12 are missing, so the page learns of the gap before it sees
  // anything newer.
  ASSERT_EQ(names(events), expected);
  for (int n = 0; n <= 10; ++n) EXPECT_EQ(events[static_cast<std::size_t>(n)].payload, n);
  EXPECT_EQ(events[11].payload, Json::parse(R"({"lost":2})"));
  EXPECT_EQ(events[12].payload, 13);

  // Seven drops: three raws for keys 5 to 7, three for keys 8 to 10, and raw 99. The two lost keys
  // are counted apart.
  EXPECT_EQ(logged(DROPPED), 7u) << log_text();
  EXPECT_EQ(logged(LOST), 2u) << log_text();
}

TEST_F(Overload, ALossAtTheEndIsReportedOnceThePageCatchesUp) {
  auto built = built_with(small(), report());
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  shell.auto_acknowledge(false);
  for (const char* name : {"key", "trouble"}) ASSERT_TRUE(shell.listen(name));
  shell.handle().emit("key", 0);
  shell.run_pending();                                         // in flight
  for (int n = 1; n < 15; ++n) shell.handle().emit("key", n);  // 10 queued, 4 lost
  // Switched on before the explicit acknowledgement, so the batches that follow are answered
  // without further calls.
  shell.auto_acknowledge(true);
  shell.acknowledge(shell.first_view());
  // Twelve events are key 0, the ten queued keys and the report. Nothing is emitted after the
  // loss, so the report may not depend on a later event to carry it.
  ASSERT_TRUE(shell.run_until([&] { return shell.events().size() == 12; }, 10s)) << shell.events().size();
  EXPECT_EQ(shell.events().back().name, "trouble");
  EXPECT_EQ(shell.events().back().payload, Json::parse(R"({"lost":4})"));
}

TEST_F(Overload, NoReportForAPageThatDoesNotListenToItButTheLossIsLogged) {
  auto built = built_with(small(), report());
  ASSERT_TRUE(built.app) << built.error;
  auto& shell = *built.app;
  shell.auto_acknowledge(false);
  ASSERT_TRUE(shell.listen("key"));
  shell.handle().emit("key", 0);
  shell.run_pending();
  // Twelve keys meet a queue of ten: 1 to 10 stay, 11 and 12 are lost.
  for (int n = 1; n < 13; ++n) shell.handle().emit("key", n);
  shell.auto_acknowledge(true);
  shell.acknowledge(shell.first_view());
  ASSERT_TRUE(shell.run_until([&] { return !shell.in_flight(shell.first_view()) && shell.events().size() == 11; },
                              10s));
  // One more run gives a stray report the chance to appear as a twelfth event before the names are
  // compared.
  shell.run_pending();
  EXPECT_EQ(names(shell.events()), std::vector<std::string>(11, "key"));
  EXPECT_EQ(logged(LOST), 2u) << log_text();
}

// Whatever is emitted, a page that never answers holds no more than its
// bound.
TEST(EventHub, AStalledViewStaysWithinItsBound) {
  EventSettings settings;
  settings.droppable = {"raw"};
  settings.max_queued_events = 1000;
  settings.max_queued_bytes = 64 * 1024;
  // The whole run within one report interval, however slow the machine.
  settings.report_interval = std::chrono::hours(1);
  detail::EventHub hub(settings);
  hub.open(1, "main");
  detail::Notes notes;
  hub.listen(1, "raw");
  hub.listen(1, "key");
  hub.push("key", "[\"key\",0]", notes);
  ASSERT_EQ(hub.take_ready(notes).size(), 1u);  // in flight, never acknowledged
  const std::string big(500, 'x');
  for (int n = 0; n < 200'000; ++n) {
    hub.push(n % 3 ? "raw" : "key", n % 2 ? big : std::string("[\"key\",1]"), notes);
    ASSERT_LE(hub.queued(1), settings.max_queued_events);
    ASSERT_LE(hub.queued_bytes(1), settings.max_queued_bytes);
  }
  EXPECT_GT(hub.queued(1), 0u);
  EXPECT_TRUE(hub.busy(1));
  EXPECT_TRUE(hub.take_ready(notes).empty()) << "nothing goes while the batch is in flight";
  EXPECT_LE(notes.size(), 2u) << "within one report interval: one note of drops, one of losses";
}

}  // namespace
}  // namespace appshell::testing
