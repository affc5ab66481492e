/*
 * Compares returned pauses and parsed header values with fixed expectations; nothing here sleeps.
 * The schedule tests call Next repeatedly on one object, because each call advances its step, and
 * seeds are fixed so that a run can be repeated. The parser takes the current time as an argument,
 * which lets the date cases be exact to the second.
 */
#include "agents/common/pipeline/retry_schedule.h"

#include <chrono>
#include <optional>
#include <set>

#include "gtest/gtest.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(RetrySchedule, WithoutJitterDoublesFromOneSecondUpToAMinute) {
  RetrySchedule schedule(/*jitter=*/false, /*seed=*/1);
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (std::chrono::seconds w : want) EXPECT_EQ(schedule.Next(), w);
}

TEST(RetrySchedule, JitterDrawsEachPauseFromZeroToItsStepInWholeMilliseconds) {
  const std::chrono::nanoseconds steps[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // Over many schedules each step's pauses stay within [0, step], spread
  // over it: both thirds at the ends are met.
  std::set<int> low, high;
  // With 300 uniform draws per step, missing an outer third has a chance of about (2/3)^300, so an
  // empty third points to a wrong range.
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    RetrySchedule schedule(/*jitter=*/true, seed);
    for (int i = 0; i < static_cast<int>(std::size(steps)); ++i) {
      std::chrono::nanoseconds pause = schedule.Next();
      ASSERT_GE(pause, 0ns);
      ASSERT_LE(pause, steps[i]);
      ASSERT_EQ(pause % 1ms, 0ns);
      if (pause < steps[i] / 3) low.insert(i);
      if (pause > steps[i] * 2 / 3) high.insert(i);
    }
  }
  EXPECT_EQ(low.size(), std::size(steps));
  EXPECT_EQ(high.size(), std::size(steps));
}

TEST(RetrySchedule, SameSeedSameSchedule) {
  RetrySchedule a(true, 7), b(true, 7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(RetrySchedule, SpreadOfNothingIsNothing) {
  RetrySchedule schedule(true, 3);
  EXPECT_EQ(schedule.Spread(0ns), 0ns);
  // The cast to milliseconds truncates 999us to 0, and Spread then returns before drawing.
  EXPECT_EQ(schedule.Spread(999us), 0ns);
}

TEST(ParseRetryAfter, SecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // now is 08:49:37, so 08:50:07 gives 30s. 301s is the cap plus one second. The long digit run
  // stops at its third 9, since 999 exceeds 301, before the sum can overflow.
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"20", 20s},
      {"0", 0s},
      {" 120 ", 120s},
      {"300", 300s},
      {"301", 301s},
      {"86400", 301s},
      {"99999999999999999999999", 301s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},  // IMF-fixdate
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},  // RFC 850
      {"Sun Nov  6 08:50:07 1994", 30s},       // asctime
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},   // past
      {"Fri, 01 Jan 2100 00:00:00 GMT", 301s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace agent
