// LogReader: one open log file read line by line, keeping its place between
// passes, and the cheap questions that tell a file rewritten in place from
// one that only grew (its size, whether a line ends before an offset, a
// fingerprint of its first line). Lines longer than kMaxLine are passed over,
// never held; a last line without its line feed is kept as the fragment.
//
// Owns its descriptor. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/base/env.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"
#include "agents/linux/audit/rotated_set.h"
#include "agents/linux/source_limits.h"

namespace agent {

class LogReader {
 public:
  // The longest line shipped, its line feed not counted (real audit records
  // stay under 9 KiB).
  static constexpr size_t kMaxLine = kMaxRecordBytes;

  // Opens path through env (env need not outlive the reader); only a
  // regular file is taken, found without blocking on a FIFO. Errors: "open
  // PATH: <reason>", or "PATH is not a regular file (a directory)" and the
  // like.
  static Status Open(Env* env, const std::string& path, std::unique_ptr<LogReader>* out);

  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  const std::string& path() const { return path_; }
  FileId id() const { return id_; }
  // Bytes of the file read so far, counted from its start.
  int64_t position() const { return position_; }

  // Continues at offset, dropping anything held; 0 <= offset <= Size().
  void Seek(int64_t offset);

  // Lines come with their line feed, straight from the buffer when they fit
  // in it; an overlong one is read past to its line feed, and only where it
  // began and how long it was is reported.
  enum class Read {
    kLine,     // *line: the next whole line, with its line feed, valid until the next call
    kSkipped,  // *skipped: the length of an overlong line passed over, its line feed included
    kEnd,      // no whole line left for now (end of the data, or a read error)
  };
  Read Next(std::string_view* line, int64_t* skipped);

  // What was read of an unfinished line: its text, or, for one already
  // longer than kMaxLine, only its length so far.
  std::string_view fragment() const { return partial_; }
  int64_t skipping() const { return skipping_; }
  void DropFragment();

  // The size of the open file now, or -1 when it cannot be had.
  int64_t Size() const;
  // Its modification time now (ns since the epoch), or -1.
  int64_t ModifiedNs() const;
  // Whether a line ends just before offset: true at 0; false when the byte
  // there is something else or cannot be read.
  bool LineEndsBefore(int64_t offset) const;
  // A fingerprint of the file's first line (the first kHeadBytes of it when
  // longer), or 0 while the file holds less than that and no line feed.
  static constexpr size_t kHeadBytes = 128;
  uint64_t HeadFingerprint() const;

 private:
  LogReader(std::string path, ScopedFd fd, const struct stat& st);

  const std::string path_;
  const ScopedFd fd_;
  const FileId id_;

  int64_t position_ = 0;
  char buf_[64 * 1024];
  size_t begin_ = 0, end_ = 0;  // the unread part of buf_
  std::string partial_;         // an unfinished line, read up to the buffer's end
  int64_t skipping_ = 0;        // > 0: length so far of an overlong line being passed over
  std::string line_;            // the last line put together from pieces
};

// The fingerprint HeadFingerprint gives for a file that begins with text.
uint64_t FingerprintHead(std::string_view text);

}  // namespace agent
