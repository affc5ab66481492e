#include "agents/common/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StartThread, RunsTheBodyUnderItsShortenedName) {
  std::string seen;
  std::thread t;
  ASSERT_TRUE(StartThread("a-name-longer-than-fifteen", [&] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                seen = buf;
              }, &t).ok());
  t.join();
  EXPECT_EQ(seen, "a-name-longer-t");
}

TEST(WatchedThread, JoinUntilWaitsForTheBodyOnlyUntilTheDeadline) {
  std::atomic<bool> release{false};
  WatchedThread t;
  ASSERT_TRUE(t.Start("held", [&] {
                 while (!release.load()) std::this_thread::sleep_for(1ms);
               }).ok());
  const auto deadline = Clock::now() + 50ms;
  EXPECT_FALSE(t.JoinUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  release.store(true);
  EXPECT_TRUE(t.JoinUntil(Clock::now() + 10s));
  EXPECT_TRUE(t.JoinUntil(Clock::now()));  // joined already
}

TEST(WatchedThread, NothingStartedCountsAsEnded) {
  WatchedThread t;
  EXPECT_TRUE(t.JoinUntil(Clock::now()));
}

}  // namespace
}  // namespace agent
