/*
 * Finds the node, type and header stamp of a line in place, and turns such a stamp into a
 * timespec. Node and type are read only at the line's start, one after the other, while the header
 * search covers the whole line whatever they gave.
 */
#include "agents/linux/audit/audit_header.h"

#include <cstdint>
#include <limits>

namespace agent {
namespace {

constexpr std::string_view kHeaderStart = "msg=audit(";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of name= at the line's start, up to the next blank; the rest
// of the line after that blank in *rest.
std::string_view Leading(std::string_view line, std::string_view name, std::string_view* rest) {
  if (line.substr(0, name.size()) != name) return {};
  size_t blank = line.find(' ', name.size());
  // With no blank, the count wraps to a huge number and substr clamps it to the line's end.
  std::string_view value = line.substr(name.size(), blank - name.size());
  *rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return value;
}

}  // namespace

AuditHeader ScanAuditHeader(std::string_view line) {
  AuditHeader h;
  std::string_view rest = line;
  h.node = Leading(rest, "node=", &rest);
  if (h.node.empty()) rest = line;
  h.type = Leading(rest, "type=", &rest);
  // A start that fails the checks below does not end the search; a later one may still match.
  for (size_t at = line.find(kHeaderStart); at != std::string_view::npos; at = line.find(kHeaderStart, at + 1)) {
    size_t i = at + kHeaderStart.size();
    size_t time_end = i;
    while (time_end < line.size() && (IsDigit(line[time_end]) || line[time_end] == '.')) ++time_end;
    if (time_end == i || time_end >= line.size() || line[time_end] != ':') continue;
    size_t serial_end = time_end + 1;
    while (serial_end < line.size() && IsDigit(line[serial_end])) ++serial_end;
    if (serial_end == time_end + 1 || line.substr(serial_end, 2) != "):") continue;
    h.found = true;
    h.stamp = line.substr(i, serial_end - i);
    return h;
  }
  return h;
}

bool AuditStampTime(std::string_view stamp, struct timespec* out) {
  size_t i = 0;
  int64_t seconds = 0;
  for (; i < stamp.size() && IsDigit(stamp[i]); ++i) {
    // Tested before multiplying, with room for a digit of 9, so the signed sum cannot overflow.
    if (seconds > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    seconds = seconds * 10 + (stamp[i] - '0');
  }
  if (i == 0) return false;
  long nanos = 0;
  if (i < stamp.size() && stamp[i] == '.') {
    size_t digits = 0;
    for (++i; i < stamp.size() && IsDigit(stamp[i]); ++i, ++digits) {
      if (digits == 9) return false;
      nanos = nanos * 10 + (stamp[i] - '0');
    }
    if (digits == 0) return false;
    // Scales to nanoseconds: ".123" gives 123, then six more tens make 123000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // A second dot, which ScanAuditHeader lets through, fails here; nothing after the colon is
  // checked.
  if (i < stamp.size() && stamp[i] != ':') return false;
  out->tv_sec = static_cast<time_t>(seconds);
  out->tv_nsec = nanos;
  return true;
}

}  // namespace agent
