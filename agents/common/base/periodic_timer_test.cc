#include "agents/common/base/periodic_timer.h"

#include <chrono>

#include "gtest/gtest.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = PeriodicTimer::Clock;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));
constexpr milliseconds kPeriod(100);

TEST(PeriodicTimer, FirstTickComesOneFullPeriodAfterStart) {
  PeriodicTimer t(kPeriod, kStart);
  EXPECT_FALSE(t.Due(kStart));
  EXPECT_FALSE(t.Take(kStart + kPeriod - nanoseconds(1)));
  EXPECT_TRUE(t.Due(kStart + kPeriod));
  EXPECT_TRUE(t.Take(kStart + kPeriod));
  EXPECT_EQ(t.next(), kStart + 2 * kPeriod);
}

TEST(PeriodicTimer, BusyReaderGetsOneTickAndTheRestAreDropped) {
  PeriodicTimer t(kPeriod, kStart);
  // Ticks at 1, 2 and 3 periods fell due while the reader was away.
  Clock::time_point late = kStart + 3 * kPeriod + milliseconds(50);
  EXPECT_TRUE(t.Take(late));
  EXPECT_FALSE(t.Take(late));
  EXPECT_EQ(t.next(), kStart + 4 * kPeriod);
}

TEST(PeriodicTimer, ScheduleStaysOnMultiplesOfThePeriod) {
  PeriodicTimer t(kPeriod, kStart);
  EXPECT_TRUE(t.Take(kStart + kPeriod + milliseconds(20)));
  EXPECT_EQ(t.next(), kStart + 2 * kPeriod);
  // A tick taken exactly when the next one falls due drops that one too.
  EXPECT_TRUE(t.Take(kStart + 2 * kPeriod));
  EXPECT_EQ(t.next(), kStart + 3 * kPeriod);
}

}  // namespace
}  // namespace agent
