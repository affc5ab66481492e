/*
 * Checks the logger at two levels. The formatting functions are called directly with tables of
 * inputs and exact expected texts, under a time zone that ScopedTZ sets, so the results don't
 * depend on the machine. The LogToFileTest cases go through Logf and Fatalf instead and read back
 * what reached standard output, once with many threads writing and once from a process that ends
 * itself.
 */
#include "agents/common/base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/captured_log.h"

namespace agent {
namespace {

const std::time_t k20310405T060708Z = 1933135628;

// Sets TZ for the whole process and puts the former state back at the end of the scope. tzset is
// called after each change because localtime_r need not look at TZ by itself. Use it only while no
// other thread reads the environment or formats times.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // A copy, since setenv may invalidate the pointer getenv returned.
  std::string old_;
  // Tells a TZ that was unset, to be removed again, from one that was set but empty.
  bool had_ = false;
};

TEST(FormatLogLineTest, PrefixesLocalDateAndTimeAndEndsWithOneLineFeed) {
  struct Case {
    const char* tz;
    std::time_t when;
    std::string message;
    std::string line;
  };
  // In a POSIX TZ the number is what local time needs to reach UTC, so the signs look reversed:
  // XYZ-2 turns 06:07:08 into 08:07:08, and XYZ+7 turns it into 23:07:08 of the day before.
  const Case cases[] = {
      {"UTC0", k20310405T060708Z, "shutting down...", "2031/04/05 06:07:08 shutting down...\n"},
      {"UTC0", k20310405T060708Z, "ends in a line feed\n", "2031/04/05 06:07:08 ends in a line feed\n"},
      {"UTC0", k20310405T060708Z, "", "2031/04/05 06:07:08 \n"},
      // Local time: a zone two hours east, and one that crosses midnight.
      {"XYZ-2", k20310405T060708Z, "m", "2031/04/05 08:07:08 m\n"},
      {"XYZ+7", k20310405T060708Z, "m", "2031/04/04 23:07:08 m\n"},
      {"UTC0", 0, "epoch", "1970/01/01 00:00:00 epoch\n"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLogLine(c.when, c.message), c.line);
  }
}

TEST(FormatLogLineTest, ControlBytesFromOutsideCannotBreakOrForgeALine) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, so that a message can hold a NUL byte; the literal with one needs the s
    // suffix, or it would end there.
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      // A reason phrase with a terminal escape and a forged second line.
      {"/v1/events: server returned 503 \x1b[31mDown\r\n2031/04/05 06:07:08 forged",
       "/v1/events: server returned 503 \\x1b[31mDown\\r\\n2031/04/05 06:07:08 forged\n"},
      {"auditd: opened /var/log/a\0b\tc\x7f"s, "auditd: opened /var/log/a\\x00b\\tc\\x7f\n"},
      // Only a final line feed ends the line; one before it is escaped.
      {"two\n\n", "two\\n\n"},
      // Backslashes, quotes and non-ASCII text stay as they are.
      {"path C:\\dir \"q\" \xc3\xa9\xff", "path C:\\dir \"q\" \xc3\xa9\xff\n"},
  };
  ScopedTZ tz("UTC0");
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(k20310405T060708Z, c.message), "2031/04/05 06:07:08 " + c.line);
  }
}

TEST(FormatDurationTest, UsesTheShortForm) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(1), "1s"},   {seconds(2), "2s"},       {seconds(32), "32s"},
      {seconds(59), "59s"}, {seconds(60), "1m0s"},    {seconds(61), "1m1s"},
      {seconds(3600), "1h0m0s"}, {seconds(3723), "1h2m3s"}, {nanoseconds(0), "0s"},
      {milliseconds(500), "0.5s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

// The lines go to standard output; the fixture puts a file in its place.
class LogToFileTest : public ::testing::Test {
 protected:
  std::string Contents() const { return log_.Text(); }

  testing::CapturedLog log_;
};

TEST_F(LogToFileTest, LinesFromManyThreadsNeverMix) {
  const int kThreads = 8, kLines = 500;
  // Long enough that a line broken into by another would show: each must have its message start at
  // byte 20, right after the date and time, and end in a space and the 300 bytes, 301 in all.
  std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Logf("thread %d line %d %s", t, i, payload.c_str());
    });
  }
  // All writers must be done before the file is read, or the count could fall short of 8 * 500 =
  // 4000.
  for (auto& th : threads) th.join();
  std::istringstream in(Contents());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.substr(20, 7), "thread ");
    ASSERT_EQ(line.substr(line.size() - 301), " " + payload);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogToFileTest, FatalWritesItsLineAndExitsWithStatusOne) {
  // The statement runs in a child process, whose line is read back here afterwards. Its second
  // thread never ends, so the exit shows that Fatalf doesn't wait for other threads.
  EXPECT_EXIT(
      {
        std::thread busy([] {
          for (;;) pause();
        });
        Fatalf("config error: %s", "bad");
      },
      ::testing::ExitedWithCode(1), "");
  std::string out = Contents();
  // substr(20) throws on a shorter text, so the length is asserted first.
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out.substr(20), "config error: bad\n");
}

}  // namespace
}  // namespace agent
