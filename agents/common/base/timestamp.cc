#include "agents/common/base/timestamp.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace agent {
namespace {

// Two decimal digits of v (0-99) at p.
void PutTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes the date and time to the second at buf; returns the end. Once a
// second, so kept out of its callers' way.
[[gnu::noinline]] char* WriteSeconds(time_t tv_sec, char* buf) {
  // Days since the epoch to a civil date in the proleptic Gregorian
  // calendar (H. Hinnant's algorithm).
  int64_t secs = tv_sec;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  char* p = buf;
  if (year >= 0 && year <= 9999) {
    auto y = static_cast<unsigned>(year);
    PutTwoDigits(p, y / 100);
    PutTwoDigits(p + 2, y % 100);
    p += 4;
  } else {
    p = std::to_chars(p, buf + 24, year).ptr;
  }
  auto hms = static_cast<unsigned>(rem);
  *p++ = '-';
  PutTwoDigits(p, month);
  p[2] = '-';
  PutTwoDigits(p + 3, day);
  p[5] = 'T';
  PutTwoDigits(p + 6, hms / 3600);
  p[8] = ':';
  PutTwoDigits(p + 9, hms / 60 % 60);
  p[11] = ':';
  PutTwoDigits(p + 12, hms % 60);
  p += 14;
  return p;
}

// Writes the fraction of a second and the zone at p; returns the end.
char* WriteFraction(long tv_nsec, char* p) {
  auto nanos = static_cast<unsigned long>(tv_nsec);
  if (nanos != 0) {
    *p++ = '.';
    // Two digits a step, from a table of them.
    static constexpr auto kPairs = [] {
      std::array<char, 200> t{};
      for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
      }
      return t;
    }();
    auto pair = [&](char* at, unsigned v) { std::memcpy(at, &kPairs[2 * v], 2); };
    p[0] = static_cast<char>('0' + nanos / 100000000 % 10);
    const auto rest = static_cast<unsigned>(nanos % 100000000);
    const unsigned high = rest / 10000, low = rest % 10000;
    pair(p + 1, high / 100);
    pair(p + 3, high % 100);
    pair(p + 5, low / 100);
    pair(p + 7, low % 100);
    p += 9;
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return p;
}

}  // namespace

char* TimestampWriter::Write(const struct timespec& ts, char* out) {
  if (size_ == 0 || ts.tv_sec != second_) {
    size_ = static_cast<size_t>(WriteSeconds(ts.tv_sec, date_time_) - date_time_);
    second_ = ts.tv_sec;
  }
  // Both hold kMaxTimestampSize bytes: a copy of a fixed size is a few
  // moves, and what it takes past the date and time is written over.
  std::memcpy(out, date_time_, kMaxTimestampSize);
  return WriteFraction(ts.tv_nsec, out + size_);
}

// Every event takes one: the writer's step is built into it.
[[gnu::flatten]] char* WriteTimestampNow(char* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local TimestampWriter writer;
  return writer.Write(now, out);
}

char* WriteRecordTimestamp(const struct timespec& ts, char* out) {
  thread_local TimestampWriter writer;
  return writer.Write(ts, out);
}

}  // namespace agent
