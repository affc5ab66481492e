// The rotated set: the files a log was rotated into, in the order in which
// they were written.
//
// A log DIR/NAME is rotated by renaming it, within DIR, to NAME followed by
// a suffix, and starting a new DIR/NAME. The suffixes met in practice are
// the audit daemon's ".1", ".2", ... (".1" the newest), logrotate's numbered
// ones (the same) and its dated ones ("-20261216" by default, or whatever
// its dateformat makes of digits and separators, "-20261216-1765843200",
// ".2026-12-16"). So a rotated file is a directory entry named NAME, then
// '.', '-' or '_', then a digit, then only digits and those separators; and
// it is a regular file, not a symbolic link. Compressed copies ("NAME.2.gz",
// "NAME-20261216.zst") carry letters and are left out: their lines cannot be
// read as written.
//
// Order: oldest first, by modification time, which for a file that is no
// longer written is the time of its last line. Files stamped alike (the
// clock's grain is a few milliseconds) are ordered by their suffix: numbered
// ones (at most six digits) the higher number first, as both rotators count
// up from the newest; any other (dated) suffix in ascending text order, and
// before numbered ones.
//
// Files are known by identity (device and inode), not by name: names shift
// with every rotation, identities stay. Listing is one pass over the
// directory; nothing is opened.
//
// Thread-safety: plain functions over values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/status.h"

namespace agent {

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;

  static FileId Of(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Nanoseconds since the epoch.
inline int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct RotatedFile {
  std::string path;  // DIR/NAME<suffix>
  FileId id;
  int64_t modified_ns = 0;
};

// Whether the directory entry `name` is `base` with a rotation suffix.
bool IsRotatedName(std::string_view base, std::string_view name);

// The rotated files of the log at log_path, oldest first; the log itself is
// not among them. An error only when the directory cannot be read.
Status ListRotated(const std::string& log_path, std::vector<RotatedFile>* out);

// Of `set` (oldest first), the files written after the file `id`: those
// after it when it is in the set; otherwise (it was deleted, or renamed to
// a name outside the set) ModifiedSince its modification time when it was
// last seen.
std::vector<RotatedFile> WrittenAfter(const std::vector<RotatedFile>& set, FileId id,
                                      int64_t modified_ns);

// Of `set`, the files modified at or after modified_ns: for a file that is
// gone, those written after it. A tie may take in a file older than it:
// read twice rather than never.
std::vector<RotatedFile> ModifiedSince(const std::vector<RotatedFile>& set, int64_t modified_ns);

}  // namespace agent
