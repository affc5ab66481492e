// AuditLineEnd: a place in the audit log as its follower numbers it, the
// end of a line (or the start of the next), ordered as the log is read.
#pragma once

#include <compare>
#include <cstdint>

namespace agent {

// The log file, numbered from 1 in the order the follower took them up, and
// the offset just past the line.
struct AuditLineEnd {
  uint64_t generation = 0;
  int64_t offset = -1;

  auto operator<=>(const AuditLineEnd&) const = default;
};

}  // namespace agent
