// The resume state: where each source continues after a restart.
//
// The file is one small JSON object:
//   {
//     "journald_cursor": "<cursor>",     (only when the cursor is not empty)
//     "auditd_offset": <offset>
//   }                                    (no line feed after the brace)
// written through path + ".tmp" (created afresh with mode 0600, flushed to
// disk) and a rename, so a reader sees the old or the new content, never a
// mix, a power loss cannot leave an empty file, and nothing planted at the
// temporary path redirects the write. A save replaces only a regular file or
// a symlink: a FIFO or a device at the path stays. The cursor is escaped as
// every JSON string the agent writes.
//
// Loading never fails: a file that is missing, unreadable, not a regular
// file, larger than 64 KiB, not exactly one JSON value or not an object
// gives the start values. Keys match
// their fields without regard to letter case, the last occurrence wins, and a
// member of the wrong kind (the cursor takes only a string of at most 4 KiB,
// the offset only an integer literal within 64 signed bits) or null leaves
// its field as it was. Saving never logs.
//
// These functions only read and write the file; ResumeState (resume_state.h)
// decides when.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// Where the audit log follower continues: a place in the audit log.
struct AuditdPosition {
  int64_t offset = -1;  // bytes of the current log consumed; negative: none recorded

  bool operator==(const AuditdPosition&) const = default;
};

struct state {
  std::string JournaldCursor;  // empty: none recorded
  AuditdPosition Auditd;

  bool operator==(const state&) const = default;
};

state loadState(const std::string& path);
// True when the file now holds s; on false the file is as it was.
bool saveState(const std::string& path, const state& s);
// The exact bytes saveState writes.
std::string encodeState(const state& s);

}  // namespace agent
