// RotationWatch: tells of the files of a log's rotated set that went before
// they were read, and of the files it will not take for rotated ones.
//
// Every listing of the set goes through it and is compared with the files
// seen before, by identity: a file that was newer than the one being read
// and is missing from two listings in a row (one listing may miss a file
// being renamed) was deleted unread. Listings come from the cursor, and, one
// a second, from RunWhileHeld while the follower waits in a hand-over (the
// server is slow or down): then it reads nothing, and the rotator may delete
// files that it has not reached. A file passing through the set in less
// than a second while the follower is held back is not seen; the shipper's
// serial check (SerialGap) then says that something is missing. Each loss is
// logged once, with the bytes not read when a listing saw the file's size,
// and counted in the LostFiles record. A refused file (ListRotated) is
// logged once.
//
// Thread-safe. The follower's thread makes every call but RunWhileHeld,
// which is the body of a thread of its own until Close.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/audit/rotated_set.h"

namespace agent {

class RotationWatch {
 public:
  // env and lost (nullptr: nothing is counted) must outlive the watch.
  RotationWatch(Env* env, std::string path, LostFiles* lost);

  RotationWatch(const RotationWatch&) = delete;
  RotationWatch& operator=(const RotationWatch&) = delete;

  // Hands events on to the sink, with the follower held back meanwhile.
  class HeldSink : public EventSink {
   public:
    HeldSink(RotationWatch* watch, EventSink* sink) : watch_(watch), sink_(sink) {}
    void Submit(Event e) override;
    void SubmitAll(std::vector<Event>* events) override;

   private:
    RotationWatch* const watch_;
    EventSink* const sink_;
  };

  // The file id, last modified at modified_ns, is read from now on.
  void Reading(FileId id, int64_t modified_ns);
  // The rotated set now (ListRotated; empty when the directory cannot be
  // read), compared with what was seen before.
  std::vector<RotatedFile> List();
  // The file last at path could not be read from offset on: logged and
  // counted, unless it was already. bytes: those not read; negative when
  // not known.
  void Lost(const std::string& path, FileId id, int64_t offset, int64_t bytes);
  // Losses told so far.
  uint64_t losses();
  // The serials of the lines read jump from `last`, in the file at from,
  // to `next`, in the file at to: told as a loss, unless a loss was told
  // since `losses_before` (losses()) already.
  void SerialGap(const std::string& from, uint64_t last, const std::string& to, uint64_t next,
                 uint64_t losses_before);

  // Looks at the set once a second while the follower is held back.
  void RunWhileHeld();
  // Ends RunWhileHeld.
  void Close();

 private:
  // A file seen in a listing, newer than the one being read.
  struct Pending {
    RotatedFile file;
    bool rotated = false;  // last seen in the rotated set, not at the path
    int misses = 0;        // listings in a row that did not have it
  };

  void HoldBegins();
  void HoldEnds();
  std::vector<RotatedFile> ListLocked() REQUIRES(mu_);
  void Compare(const std::vector<RotatedFile>& set, const std::optional<RotatedFile>& at_path)
      REQUIRES(mu_);
  void Refused(const std::vector<RefusedFile>& refused) REQUIRES(mu_);
  void LostLocked(const std::string& path, FileId id, int64_t offset, int64_t bytes) REQUIRES(mu_);

  Env* const env_;
  const std::string path_;
  LostFiles* const lost_;

  Mutex mu_;
  CondVar cv_{&mu_};
  bool closed_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;  // in a hand-over
  uint64_t holds_ GUARDED_BY(mu_) = 0;  // hand-overs begun
  // The file being read, as last listed; gone: deleted (or its inode
  // taken by a new file) while it is read.
  std::optional<FileId> current_ GUARDED_BY(mu_);
  int64_t current_modified_ns_ GUARDED_BY(mu_) = 0;
  int64_t current_size_ GUARDED_BY(mu_) = 0;
  bool current_rotated_ GUARDED_BY(mu_) = false;
  bool current_gone_ GUARDED_BY(mu_) = false;
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  // Files told of (lost or refused) and still to be kept quiet about; a
  // listing that has a lost one's identity again has a new file of it.
  std::deque<FileId> told_lost_ GUARDED_BY(mu_);
  std::vector<FileId> told_refused_ GUARDED_BY(mu_);
  uint64_t losses_ GUARDED_BY(mu_) = 0;
};

}  // namespace agent
