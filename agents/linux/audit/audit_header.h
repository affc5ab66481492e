// The header of an audit record's line, found without parsing the line:
// the node and the type where the daemon writes them ("node=H type=T ..."
// or "type=T ..."), and the first msg=audit(<digits and dots>:<digits>):
// of the line, as the line parser finds it. Plain functions; any thread.
#pragma once

#include <ctime>
#include <string_view>

namespace agent {

struct AuditHeader {
  bool found = false;      // a msg=audit(...): header
  std::string_view stamp;  // time stamp and serial, "1700000000.123:42"
  std::string_view node;   // empty: none
  std::string_view type;   // empty: none
};

// The views point into line.
AuditHeader ScanAuditHeader(std::string_view line);

// The time of a header's stamp ("1700000000.123:42": seconds, and a
// fraction of at most nine digits), in *out. False when it is not that.
bool AuditStampTime(std::string_view stamp, struct timespec* out);

}  // namespace agent
