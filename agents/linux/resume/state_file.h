// The resume state: where each source continues after a restart, and its
// file, one small JSON object:
//   {
//     "journald_cursor": "<cursor>",     (only when the cursor is not empty)
//     "auditd_offset": <offset>,         (no comma without the next member)
//     "auditd_file": {"device": D, "inode": I, "modified_ns": T, "head": "<16 hex digits>", "path": "<path>"}
//   }                                    (no line feed after the brace)
// auditd_file, written only when the follower has named one, says which
// audit log file the offset is in (the log or one it was rotated into);
// without it the offset is in the file at the path.
//
// Loading never fails: a missing, unreadable, oversized (64 KiB) or damaged
// file gives the start values, keys match without regard to letter case,
// the last occurrence wins, and a member of the wrong kind leaves its field
// as it was. Saving replaces the file in one step (Env::ReplaceFile, mode
// 0600) and never logs. ResumeState (resume_state.h) decides when.
// Stateless functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agents/common/base/env.h"

namespace agent {

// An audit log file, known by identity: its name changes with every
// rotation, while device and inode stay. The rest tells it from a later file
// that reuses the inode, and places it among the rotated files when it is
// gone.
struct AuditdFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // its modification time when the follower opened it
  uint64_t head = 0;        // fingerprint of its first line (LogReader); 0: not known
  std::string path;         // where it was when the follower opened it

  bool operator==(const AuditdFile&) const = default;
};

// Where the audit log follower continues: a place in the audit log.
struct AuditdPosition {
  int64_t offset = -1;  // bytes of the file consumed; negative: none recorded
  // The file the offset is in; none: the file at the log's path.
  std::optional<AuditdFile> file;

  bool operator==(const AuditdPosition&) const = default;
};

struct state {
  std::string JournaldCursor;  // empty: none recorded
  AuditdPosition Auditd;

  bool operator==(const state&) const = default;
};

state loadState(const std::string& path);
// True when the file now holds s; on false the file is as it was.
bool saveState(Env* env, const std::string& path, const state& s);
// The exact bytes saveState writes.
std::string encodeState(const state& s);

}  // namespace agent
