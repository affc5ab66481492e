// The rotated set: the files a log was rotated into, oldest first, known by
// identity (device and inode), since names shift with every rotation and
// identities stay. Listing is one pass over the directory through the Env;
// nothing is opened.
//
// Plain functions over values; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/env.h"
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

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    return static_cast<size_t>(id.ino * 0x9e3779b97f4a7c15ULL ^ id.dev);
  }
};

// Nanoseconds since the epoch.
inline int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct RotatedFile {
  std::string path;  // DIR/NAME<suffix>
  FileId id;
  int64_t modified_ns = 0;
  int64_t size = 0;  // when listed
};

// A file named like a rotated one that is not taken for one, and why.
struct RefusedFile {
  RotatedFile file;
  uint64_t links = 1;  // more than one: another name of a file elsewhere
  uint64_t uid = 0;    // another owner than the log's
};

// Whether the directory entry `name` is `base` with a rotation suffix: '.',
// '-' or '_', then a digit, then only digits and those separators. That
// takes in the audit daemon's ".1", ".2", ... (".1" the newest), logrotate's
// numbered ones and its dated ones ("-20261216", "-20261216-1765843200",
// ".2026-12-16"), and leaves out compressed copies ("NAME.2.gz"), whose
// lines cannot be read as written.
bool IsRotatedName(std::string_view base, std::string_view name);

// The rotated files of the log at log_path (DIR/NAME): the regular files of
// DIR, not symbolic links, whose names are NAME with a rotation suffix, that
// have one link and belong to the log's owner (the directory's while no log
// is at the path): a rotator renames the log, so another owner or a second
// link is a file that was put there. Those go to *refused (when given),
// in no particular order. The log itself is not among them. Oldest first, by modification time, which for
// a file no longer written is that of its last line; files stamped alike
// (the clock's grain is a few milliseconds) by suffix: dated ones first, in
// text order, then numbered ones (at most six digits), the higher number
// first, as both rotators count up from the newest. An error only when the
// directory cannot be read.
Status ListRotated(Env* env, const std::string& log_path, std::vector<RotatedFile>* out,
                   std::vector<RefusedFile>* refused = nullptr);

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
