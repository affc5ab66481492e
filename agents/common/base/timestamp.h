// Timestamps as RFC 3339 text in UTC: the date and the time to the second,
// then the nanoseconds with their trailing zeros removed (no fraction on a
// whole second), then "Z": 2031-04-05T06:07:08.12Z. The civil date is
// worked out from the seconds, needing neither the time zone database nor a
// lock.
//
// A TimestampWriter belongs to one thread; WriteTimestampNow keeps one for
// each thread that calls it, WriteRecordTimestamp another.
#pragma once

#include <cstddef>
#include <ctime>

namespace agent {

// The longest timestamp: a 64-bit year, the rest and nine digits of
// nanoseconds.
inline constexpr size_t kMaxTimestampSize = 64;

// Writes timestamps, keeping the date and time of the last second written:
// most timestamps of a busy second share them.
class TimestampWriter {
 public:
  // Writes ts at out, which has room for kMaxTimestampSize bytes; returns
  // the end.
  char* Write(const struct timespec& ts, char* out);

 private:
  time_t second_ = 0;
  size_t size_ = 0;  // of date_time_; 0 until the first write
  char date_time_[kMaxTimestampSize] = {};
};

// Writes the real time now, as above.
char* WriteTimestampNow(char* out);
// Writes ts, as above: a time a record carries, which has a writer of its
// own in each thread, apart from the clock's.
char* WriteRecordTimestamp(const struct timespec& ts, char* out);

}  // namespace agent
