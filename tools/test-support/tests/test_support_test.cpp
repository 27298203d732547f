// The checks other tests rely on must be able to fail: a leaked descriptor
// is seen, a thread is counted while it runs, a folder is gone afterwards.
#include "vx40b/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace vx40b::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Descriptors, OnlyNewDescriptorsWithoutCloseOnExecAreReported) {
  const auto before = open_descriptors();
  const int inheritable = ::open("/dev/null", O_RDONLY);
  const int private_one = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inheritable, 0);
  ASSERT_GE(private_one, 0);
  const auto leaks = inheritable_since(before);
  ::close(inheritable);
  ::close(private_one);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].fd, inheritable);
  EXPECT_EQ(leaks[0].target, "/dev/null");
  EXPECT_TRUE(inheritable_since(before).empty());
}

TEST(Threads, ARunningThreadIsCountedAndAnEndedOneIsNot) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "vx40b-tsupport");
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(wait_for_threads("vx40b-tsupport", 1));
  stop = true;
  worker.join();
  EXPECT_TRUE(wait_for_threads("vx40b-tsupport", 0));
}

TEST(TempDirs, EachIsItsOwnAndIsRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    std::filesystem::create_directories(a / "sub");
    std::ofstream(a / "sub" / "file") << "x";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace vx40b::test_support
