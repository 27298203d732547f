// Start-up failures end the process with exit code 101 and the reason on
// standard error.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "child_process.hpp"
#include "lib.hpp"

namespace vx40b::factory {
namespace {

TEST(Startup, NoDisplayExitsWith101AndSaysWhy) {
  auto env = testing::environment({"DISPLAY", "WAYLAND_DISPLAY"}, {"XDG_STATE_HOME=" + std::string(TEST_STATE_DIR)});
  auto result = testing::run({APP_BINARY}, env, std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_NE(result.err.find("error while running VX40B Factory: cannot open display"), std::string::npos)
      << result.err;
}

TEST(ContextThread, RunsOnItsOwnNamedThreadWithTheBigStack) {
  std::size_t stack = 0;
  char name[16] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  int rc = run_on_thread(CONTEXT_STACK_SIZE, "gen-context", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
  EXPECT_STREQ(name, "gen-context");
}

TEST(ContextThread, AStackThatCannotBeHadIsReportedNotRun) {
  bool ran = false;
  int rc = run_on_thread(std::size_t{1} << 46, "gen-context", [&] { ran = true; });
  EXPECT_NE(rc, 0) << "a 64 TiB stack must not be granted";
  EXPECT_FALSE(ran);
  EXPECT_NE(std::strerror(rc), nullptr);
}

}  // namespace
}  // namespace vx40b::factory
