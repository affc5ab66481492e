// The resume state: where each source continues after a restart.
//
// The file is one small JSON object:
//   {
//     "journald_cursor": "<cursor>",     (only when the cursor is not empty)
//     "auditd_offset": <offset>,         (no comma without the next member)
//     "auditd_file": {"device": D, "inode": I, "modified_ns": T, "head": "<16 hex digits>", "path": "<path>"}
//   }                                    (no line feed after the brace)
// auditd_file, written only when the follower has named one, says which
// audit log file the offset is in: the log at its path or one of the files
// it was rotated into. Agents that came before it ignore it, and without it
// the offset is in the file at the path, as it always was.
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
// its field as it was. auditd_file is taken whole or not at all (then, as
// with the others, what stood before stays): an object
// with the device, inode and modification time as integers, the head as a
// hexadecimal string, and a path of at most 4 KiB; its members match
// without regard to letter case, unknown ones are ignored. Saving never
// logs.
//
// These functions only read and write the file; ResumeState (resume_state.h)
// decides when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
bool saveState(const std::string& path, const state& s);
// The exact bytes saveState writes.
std::string encodeState(const state& s);

}  // namespace agent
