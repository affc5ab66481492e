/*
 * Checks the stat parser on made-up lines, where exact results are known, and then the full
 * reading on the running test process, where only bounds and changes can be checked. StatLine
 * supplies the made-up lines with a command of the test's choice.
 */
#include "agents/linux/process_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "agents/common/base/scoped_fd.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

// A stat line as Linux writes it, with the command in between: utime 250,
// stime 50, starttime 1200, vsize 123456789, rss 2000.
std::string StatLine(const std::string& comm) {
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 1055 0 0 0 250 50 0 0 20 0 9 0 1200 123456789 2000 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ParseProcStatTest, ReadsTheFieldsAfterTheCommand) {
  const ProcUnits units{.ticks_per_second = 100, .page_bytes = 4096, .boot_time_seconds = 1'700'000'000};
  // The third command holds a false end followed by false fields, so a parser that stopped at the
  // first ')' would read the wrong ones.
  for (const std::string comm : {"linux-agent", "a b", "x) S 1 2 (y", ")", ""}) {
    ProcessStats s;
    ASSERT_TRUE(ParseProcStat(StatLine(comm), units, &s).ok()) << comm;
    EXPECT_DOUBLE_EQ(s.cpu_seconds, 3.0) << comm;
    EXPECT_DOUBLE_EQ(s.start_time_seconds, 1'700'000'012.0) << comm;
    EXPECT_DOUBLE_EQ(s.virtual_bytes, 123456789.0) << comm;
    EXPECT_DOUBLE_EQ(s.resident_bytes, 2000.0 * 4096) << comm;
  }
}

TEST(ParseProcStatTest, RefusesALineItCannotRead) {
  const std::string good = StatLine("linux-agent");
  // The third case keeps 20 fields where 22 are needed. The last has exactly 22, so it is refused
  // for the 2x0 in utime's place and not for its length.
  const std::string cases[] = {
      "",
      "4242 linux-agent S 1",                                     // no command
      good.substr(0, good.find(" 123456789")),                     // ends before vsize
      "4242 (linux-agent) S 1 4242 4242 0 -1 4194560 1055 0 0 0 2x0 50 0 0 20 0 9 0 1200 1 2\n",
  };
  for (const std::string& text : cases) {
    ProcessStats s;
    Status st = ParseProcStat(text, ProcUnits{}, &s);
    EXPECT_FALSE(st.ok()) << text;
    EXPECT_EQ(st.message(), "unexpected /proc stat line") << text;
  }
}

TEST(ReadProcessStatsTest, DescribesThisProcess) {
  ProcessStats before;
  ASSERT_TRUE(ReadProcessStats(&before).ok());
  EXPECT_GT(before.resident_bytes, 1 << 20);
  EXPECT_GE(before.virtual_bytes, before.resident_bytes);
  EXPECT_GE(before.open_fds, 3);  // standard input, output and error
  EXPECT_GE(before.max_fds, before.open_fds);
  // Started before now, and not long ago.
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of the second, so a process just started may seem to begin slightly
  // after now.
  EXPECT_LE(before.start_time_seconds, now + 1);
  EXPECT_GT(before.start_time_seconds, now - 600);

  ScopedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // volatile keeps the compiler from dropping the loop that burns CPU time.
  volatile double spin = 0;
  for (const double start = before.cpu_seconds; ;) {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + i;
    ProcessStats now_stats;
    ASSERT_TRUE(ReadProcessStats(&now_stats).ok());
    // CPU time moves in whole ticks, so one round of spinning may not show yet.
    if (now_stats.cpu_seconds > start) {
      EXPECT_EQ(now_stats.open_fds, before.open_fds + 1);
      // Each call works out the boot time anew from two clock readings, so the start times may
      // differ a little.
      EXPECT_NEAR(now_stats.start_time_seconds, before.start_time_seconds, 0.02);
      break;
    }
  }
}

}  // namespace
}  // namespace agent
