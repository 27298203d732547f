// Events emitted from any thread reach the page in order, batched per turn
// of the main loop.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core_fixture.hpp"

namespace appshell::testing {
namespace {

const std::string prefix = "window.__VX40B_SHELL__&&window.__VX40B_SHELL__.__deliver(";

Json batch_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(prefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  return Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
}

TEST(Events, DeliveryScriptCarriesNameAndPayloadPairs) {
  std::vector<std::pair<std::string, Json>> batch{{"device-event", {{"kind", "insert"}}}, {"tick", 2}};
  EXPECT_EQ(batch_of(detail::delivery_script(batch)), Json::parse(R"([["device-event",{"kind":"insert"}],["tick",2]])"));
}

TEST(Events, PayloadTextCannotBreakOutOfTheScript) {
  std::vector<std::pair<std::string, Json>> batch{{"e", "\");alert(1);//</script>\u2028"}};
  auto script = detail::delivery_script(batch);
  EXPECT_EQ(batch_of(script)[0][1], "\");alert(1);//</script>\u2028");
}

TEST(EventQueue, OnlyTheFirstPushOfATurnSchedulesADrain) {
  detail::EventQueue queue;
  EXPECT_TRUE(queue.push("a", 1));
  EXPECT_FALSE(queue.push("b", 2));
  auto first = queue.drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, "a");
  EXPECT_EQ(first[1].first, "b");
  EXPECT_TRUE(queue.push("c", 3)) << "after a drain the next push must schedule again";
  EXPECT_EQ(queue.drain().size(), 1u);
}

TEST(Events, ManyThreadsOneBatchEachThreadInOrder) {
  auto built = build(Builder{}, test_config({}));
  ASSERT_TRUE(built.app) << built.error;
  auto handle = built.app->handle();
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([handle, t] {
      for (int i = 0; i < per_thread; ++i) {
        handle.emit("tick", {{"thread", t}, {"seq", i}});
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  built.platform->run_pending();
  ASSERT_EQ(built.platform->delivered.size(), 1u) << "everything queued in one turn goes out as one batch";
  auto batch = batch_of(built.platform->delivered.front());
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(threads * per_thread));
  std::map<int, int> next;
  for (const auto& item : batch) {
    ASSERT_EQ(item[0], "tick");
    int t = item[1]["thread"];
    int seq = item[1]["seq"];
    ASSERT_EQ(seq, next[t]) << "thread " << t << " out of order";
    next[t] = seq + 1;
  }
}

TEST(Events, EventsAfterADrainGoInTheNextBatch) {
  auto built = build(Builder{}, test_config({}));
  ASSERT_TRUE(built.app) << built.error;
  auto handle = built.app->handle();
  handle.emit("one", 1);
  built.platform->run_pending();
  handle.emit("two", 2);
  handle.emit("three", 3);
  built.platform->run_pending();
  ASSERT_EQ(built.platform->delivered.size(), 2u);
  EXPECT_EQ(batch_of(built.platform->delivered[0]), Json::parse(R"([["one",1]])"));
  EXPECT_EQ(batch_of(built.platform->delivered[1]), Json::parse(R"([["two",2],["three",3]])"));
}

TEST(Events, EmitCommandReachesEveryView) {
  Builder builder;
  auto built = build(std::move(builder), test_config({{"core:default", {}}}));
  ASSERT_TRUE(built.app) << built.error;
  auto reply = invoke(built, "plugin:event|emit", {{"event", "note"}, {"payload", {{"x", 1}}}});
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"value":null})"));
  built.platform->run_pending();
  ASSERT_EQ(built.platform->delivered.size(), 1u);
  EXPECT_EQ(batch_of(built.platform->delivered[0]), Json::parse(R"([["note",{"x":1}]])"));
}

}  // namespace
}  // namespace appshell::testing
