// LogCursor: which file of the audit log is read, from which offset, and
// which comes after it: the saved position found again at start, a rotation
// seen, the files of the rotated set read oldest first, a log cut in place.
// It reads the file it is in to the end of its data and gives each line to
// its AuditShipper.
//
// Owned and called by the follower's thread alone. It holds at most two
// files open: the one being read and one being looked at.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/common/base/stop_signal.h"
#include "agents/linux/audit/audit_shipper.h"
#include "agents/linux/audit/log_reader.h"
#include "agents/linux/audit/rotated_set.h"
#include "agents/linux/audit/rotation_watch.h"
#include "agents/linux/resume/state_file.h"

namespace agent {

class LogCursor {
 public:
  // env, shipper and watch must outlive the cursor. Every listing of the
  // rotated set goes through watch, which hears of every file taken up and
  // of every file found deleted before it was read.
  LogCursor(Env* env, std::string path, AuditShipper* shipper, RotationWatch* watch);

  LogCursor(const LogCursor&) = delete;
  LogCursor& operator=(const LogCursor&) = delete;

  // Takes up the file and offset that saved names (or the end of the log
  // when it names none). False when the log cannot be opened; first: the
  // attempt at start, which logs why.
  bool Start(const AuditdPosition& saved, bool first);

  // Whether a file is being read; none while the log cannot be opened.
  bool reading() const { return current_.reader != nullptr; }
  // Whether that file was at the path at the last look.
  bool live() const { return current_.live; }

  // Takes up the file at the path from its start. False when it cannot be
  // opened, logged once until it can.
  bool TakeAtPath();
  // When the file at the path was cut or written over in place since the
  // last pass, takes up what comes next: its copy in the rotated set at the
  // offset (logrotate's copytruncate), or else the same file from its start,
  // once the fragment already read of the old content is shipped.
  void FollowCut();
  // Whether the path names another file than the one being read; then that
  // one is no longer live, and the rotated set is listed for what came
  // after it.
  bool NoticeRotation();
  void ListWrittenAfter();
  // Ships the file's complete lines up to the end of its data, or up to the
  // first hand-over after stop is given.
  void ReadLines(const StopSignal& stop);
  // Ships what was read of an unfinished line as it stands: the file is no
  // longer written.
  void ShipFragment();
  // The file being read is done: takes up the oldest file of the rotated set
  // written after it, else the file at the path. True when one was taken.
  bool TakeNext();

 private:
  // One log file being read.
  struct File {
    std::unique_ptr<LogReader> reader;  // null: none
    int64_t offset = 0;  // where the next line to ship starts
    uint64_t head = 0;   // fingerprint of its first line; 0 until it has one
    bool live = false;   // at the path, as far as the last look showed
  };

  void Take(std::unique_ptr<LogReader> reader, int64_t start, bool live,
            const std::optional<AuditdFile>& named = std::nullopt, bool report = true);
  void Resume(std::unique_ptr<LogReader> reader, int64_t offset, bool live,
              const std::optional<AuditdFile>& named, bool report = true);
  bool ResumeRotated(const AuditdPosition& saved, const std::vector<RotatedFile>& set);
  void TakeWrittenSince(const AuditdPosition& saved, const std::vector<RotatedFile>& set,
                        std::unique_ptr<LogReader> at_path);
  bool TakeNextAfter(FileId id, int64_t modified_ns);
  bool ShipLine(std::string_view line);
  void Skip(int64_t length);
  bool Rewritten() const;
  std::unique_ptr<LogReader> FindCopy(uint64_t head, int64_t offset) const;
  void Forget(const std::vector<RotatedFile>& still_there);
  std::vector<RotatedFile> List() const;
  // Whether a saved position's file lies in the log's directory: any other
  // is no file of the log.
  bool InLogDirectory(const AuditdFile& file) const;

  Env* const env_;
  const std::string path_;
  AuditShipper* const shipper_;
  RotationWatch* const watch_;

  File current_;
  // Rotated files listed as still to be read after the current one, oldest
  // first. Taken up by name while the name still holds the file listed, so
  // that reading through many of them costs one listing, not one each.
  std::deque<RotatedFile> known_;
  bool reopen_failed_ = false;  // the file at the path could not be opened after a rotation
};

}  // namespace agent
