#include "agents/common/base/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(TimestampWriterTest, Rfc3339WithTrimmedNanoseconds) {
  struct Case {
    time_t sec;
    long nsec;
    const char* want;
  };
  const time_t k20310405 = 1933135628;  // 2031-04-05T06:07:08Z
  const Case cases[] = {
      {k20310405, 0, "2031-04-05T06:07:08Z"},
      {k20310405, 120000000, "2031-04-05T06:07:08.12Z"},
      {k20310405, 1, "2031-04-05T06:07:08.000000001Z"},
      {k20310405, 999999999, "2031-04-05T06:07:08.999999999Z"},
      {k20310405, 500000000, "2031-04-05T06:07:08.5Z"},
      {k20310405, 10, "2031-04-05T06:07:08.00000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {946684799, 0, "1999-12-31T23:59:59Z"},
      {946684800, 0, "2000-01-01T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {1709164800, 0, "2024-02-29T00:00:00Z"},
      {4107542399, 0, "2100-02-28T23:59:59Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {2147483647, 0, "2038-01-19T03:14:07Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  // One writer for them all, as a thread has, and a new one for each: the
  // date and time kept from one second must not leak into another's.
  TimestampWriter kept;
  for (const Case& c : cases) {
    char buf[kMaxTimestampSize];
    EXPECT_EQ(std::string(buf, kept.Write({c.sec, c.nsec}, buf)), c.want) << c.sec << "." << c.nsec;
    TimestampWriter fresh;
    EXPECT_EQ(std::string(buf, fresh.Write({c.sec, c.nsec}, buf)), c.want) << c.sec << "." << c.nsec << " fresh";
  }
}

}  // namespace
}  // namespace agent
