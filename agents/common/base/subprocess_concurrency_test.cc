// Signal and Wait on one child from two threads, as the journal collector's
// stop and its reaping may meet.
#include <signal.h>

#include <memory>
#include <thread>

#include "agents/common/base/subprocess.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

TEST(SubprocessConcurrencyTest, SignalFromAnotherThreadEndsWait) {
  std::unique_ptr<Subprocess> child;
  ASSERT_TRUE(Subprocess::Start({.argv = {"sleep", "30"}}, &child).ok());
  std::thread killer([&] {
    // Keeps signalling until it learns the child is reaped.
    while (child->Signal(SIGKILL)) std::this_thread::yield();
  });
  EXPECT_EQ(Subprocess::DescribeStatus(child->Wait()), "signal: killed");
  killer.join();
}

TEST(SubprocessConcurrencyTest, ChildEndingByItselfWhileAnotherThreadSignals) {
  // The child exits on its own while signals keep coming: Wait reaps it
  // once, and from then on Signal sends nothing.
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<Subprocess> child;
    ASSERT_TRUE(Subprocess::Start({.argv = {"true"}}, &child).ok());
    // Ends only because Signal reports the reap.
    std::thread signaller([&] {
      while (child->Signal(SIGCONT)) std::this_thread::yield();
    });
    int status = child->Wait();
    signaller.join();
    EXPECT_EQ(Subprocess::DescribeStatus(status), "exit status 0");
    EXPECT_FALSE(child->Signal(SIGKILL));
  }
}

}  // namespace
}  // namespace agent
