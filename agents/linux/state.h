// The resume state: where each source continues after a restart.
//
// The file is one small JSON object:
//   {
//     "journald_cursor": "<cursor>",     (only when the cursor is not empty)
//     "auditd_offset": <offset>
//   }                                    (no line feed after the brace)
// written through path + ".tmp" (mode 0600, flushed to disk) and a rename,
// so a reader sees the old or the new content, never a mix, and a power loss
// cannot leave an empty file. The cursor is escaped as every JSON string the
// agent writes.
//
// Loading never fails: a file that is missing, unreadable, a directory, not
// exactly one JSON value or not an object gives the start values. Keys match
// their fields without regard to letter case, the last occurrence wins, and a
// member of the wrong kind (the cursor takes only a string of at most 4 KiB,
// the offset only an integer literal within 64 signed bits) or null leaves
// its field as it was. Saving never reports: a failed save is dropped silently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace agent {

struct state {
  std::string JournaldCursor;  // empty: none recorded
  int64_t AuditdOffset = -1;   // negative: none recorded
};

state loadState(const std::string& path);
void saveState(const std::string& path, const state& s);
// The exact bytes saveState writes.
std::string encodeState(const state& s);

// The one state record shared by both collectors. Every change of a field
// happens under mu_; every save takes save_mu_ and then copies the record
// under mu_, so a save writes both fields as they stood at one moment, no two
// saves overlap (they share the temporary file), and a later save always
// writes a record at least as new as an earlier one. The disk flush of a save
// (milliseconds) runs outside mu_, so a collector changing its field does not
// wait for the other's save. Thread-safe.
class SharedState {
 public:
  SharedState(std::string path, state initial);

  state Get() const;
  void SetJournaldCursor(std::string cursor);
  void SetAuditdOffset(int64_t offset);
  // Writes the whole record to the file.
  void Save();

 private:
  // Constant after construction.
  const std::string path_;

  std::mutex save_mu_;  // held over each save; taken before mu_
  mutable std::mutex mu_;
  // Guarded by mu_.
  state state_;
};

}  // namespace agent
