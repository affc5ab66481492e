/*
 * Turns the text of a stat file and a few system calls into a ProcessStats. ReadProcessStats
 * gathers the text and the units, lets ParseProcStat convert the counts to seconds and bytes, then
 * adds the descriptor figures itself. The parser makes no system calls, so it can run on made-up
 * lines and units.
 */
#include "agents/linux/process_stats.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/common/base/file.h"

namespace agent {
namespace {

// The fields of a stat line after the command's closing parenthesis,
// counted from the state, field 3 of proc(5).
constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kVsize = 23 - 3, kRss = 24 - 3;

// The whole field must be one integer: "2x0" stops at the x and is refused, as are an empty field
// and a number beyond long long.
bool ToNumber(std::string_view field, double* out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return false;
  *out = static_cast<double>(v);
  return true;
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Sets the results only after all five numbers have parsed, so a refused line leaves them
// untouched.
Status ParseProcStat(std::string_view text, const ProcUnits& units, ProcessStats* out) {
  const Status bad = Status::Error("unexpected /proc stat line");
  // The command may hold blanks and parentheses; the last ')' ends it.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return bad;
  std::vector<std::string_view> fields;
  for (size_t at = close + 1; at < text.size();) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // kRss is 21, the highest index used, so at least 22 fields are needed and this one test covers
  // the other four.
  if (fields.size() <= kRss) return bad;
  double utime, stime, start, vsize, rss;
  if (!ToNumber(fields[kUtime], &utime) || !ToNumber(fields[kStime], &stime) ||
      !ToNumber(fields[kStartTime], &start) || !ToNumber(fields[kVsize], &vsize) ||
      !ToNumber(fields[kRss], &rss)) {
    return bad;
  }
  // With 100 ticks a second, utime 250 and stime 50 give 3 seconds.
  out->cpu_seconds = (utime + stime) / units.ticks_per_second;
  // At the same rate, a starttime of 1200 lies 12 seconds after the boot.
  out->start_time_seconds = units.boot_time_seconds + start / units.ticks_per_second;
  out->virtual_bytes = vsize;
  out->resident_bytes = rss * units.page_bytes;
  return Status();
}

Status ReadProcessStats(ProcessStats* out) {
  std::string stat;
  if (Status s = ReadRegularFile("/proc/self/stat", 4096, &stat); !s.ok()) return s;
  ProcUnits units;
  units.ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  units.page_bytes = static_cast<double>(sysconf(_SC_PAGESIZE));
  // A process's start time counts from the boot on the boot-time clock.
  units.boot_time_seconds = Seconds(CLOCK_REALTIME) - Seconds(CLOCK_BOOTTIME);
  if (Status s = ParseProcStat(stat, units, out); !s.ok()) return s;

  std::vector<Env::DirEntry> fds;
  if (Status s = Env::Default()->ListDirectory("/proc/self/fd", &fds); !s.ok()) return s;
  // Less the descriptor the listing itself had open.
  out->open_fds = static_cast<double>(fds.empty() ? 0 : fds.size() - 1);
  rlimit limit{};
  // If the limit cannot be read, max_fds keeps the caller's value and the call still succeeds.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) out->max_fds = static_cast<double>(limit.rlim_cur);
  return Status();
}

}  // namespace agent
