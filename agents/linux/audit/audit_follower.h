// AuditFollower: ships the audit daemon's log file, line by line, and the
// files it is rotated into while the agent is behind.
//
// Once a second a pass reads every complete line appended since the last
// one, turns each into an event ("Channel" and "Provider" "auditd", the
// agent fields, "AuditRaw" with the line without its line feed, and the
// non-empty fields of parseAuditLine, all as text) and submits it. A last
// line without its line feed is still being written: it is held back and
// shipped whole once its line feed has come, or as it stands when its file
// has been rotated away and it can no longer be completed. A line longer
// than 1 MiB is passed over with one log line (LogReader).
//
// Files are known by identity (device and inode), never by name alone.
//
// Rotation: after every pass the file at the path is compared with the one
// being read. When the path names another file, the old one is read to its
// end now and once more at the next pass (its writer may still be finishing
// a line there), then each file of the rotated set (rotated_set.h) written
// after it, oldest first, then the file at the path. The directory is
// listed when a rotation is seen and each time a rotated file has been read
// to its end, not on every pass; at most two files are open at once (the
// one being read and one being looked at). A file of the set that is gone
// before it could be read (auditd's num_logs exceeded while the agent was
// behind) is named in one log line, and the rest is read.
//
// Rewritten in place (copy-and-truncate): before reading, the file at the
// path is checked; shorter than what has been read of it, no line feed just
// before the offset, or a first line other than before, and it was cut. If
// the rotated set holds a copy of it (the same first line, a line end at the
// offset: logrotate's copytruncate), the copy is read on from the offset
// first, as a file rotated away; then the log is read from its start.
//
// Start: from the saved position. Its file, when named, is looked for at the
// path and then in the rotated set, by identity and first-line fingerprint
// (an inode is soon reused), or else as a copy of it (the same first line:
// it was copied and cut meanwhile); found, reading goes on in it at the
// offset and then on through the newer files to the file at the path. Gone, one log
// line says so, and the files modified since it was opened are read from
// their start. A position without a file (states of agents that came before)
// is an offset in the file at the path. An offset past the end of its file,
// or in the middle of a line, reads that file from its start. With no
// saved offset, reading starts at the end of the log (only lines written
// from now on are shipped). A log that cannot be opened is tried again every
// second; one that opens only after a failed attempt is read from its start
// when no offset is saved, since nothing in it could be read before.
//
// Resume state: the follower reports the ACCEPTED position, not the read
// one, to its PositionSink: the file and the offset up to which the server
// has accepted every event. Moving to the next file, and passing over an
// overlong line, move it only once everything before has been accepted, so
// it never passes an unaccepted line, in whatever file. Nothing is reported
// before a log has been opened.
//
// Threads: runAuditd is the body of one thread of its own; the sink hears
// from it and from the delivery threads, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/pipeline/event_template.h"
#include "agents/common/pipeline/metrics.h"
#include "agents/common/base/stop_signal.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/resume/state_file.h"

namespace agent {

// Where an event's line ends: the log file it came from, numbered from 1 in
// the order the follower took them up, and the offset just past the line.
struct AuditLineEnd {
  uint64_t generation = 0;
  int64_t offset = -1;
};

class AuditFollower {
 public:
  struct Options {
    // Time between passes; tests shorten it.
    std::chrono::nanoseconds period = std::chrono::seconds(1);
    // The log's counters; must outlive the follower. nullptr: none.
    SourceMetrics* metrics = nullptr;
  };

  // All pointers must outlive the follower. start: the saved position (a
  // negative offset when none is). accepted receives the accepted position
  // each time it moves.
  AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname, AuditdPosition start,
                PositionSink<AuditdPosition>* accepted, const StopSignal* stop);
  AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname, AuditdPosition start,
                PositionSink<AuditdPosition>* accepted, const StopSignal* stop, Options options);

  AuditFollower(const AuditFollower&) = delete;
  AuditFollower& operator=(const AuditFollower&) = delete;

  // The thread body: follows the log until the stop signal.
  void runAuditd();

 private:
  struct Run;  // what one run of runAuditd holds

  // Turns the tracker's accepted line end into a position: the offset and
  // the file of its generation. It runs under the tracker's lock.
  class Reporter : public PositionSink<AuditLineEnd> {
   public:
    Reporter(AuditFollower* f, PositionSink<AuditdPosition>* out) : f_(f), out_(out) {}
    void Accepted(const AuditLineEnd& end) override;

   private:
    AuditFollower* const f_;
    PositionSink<AuditdPosition>* const out_;
  };

  // Constant after construction.
  const std::string path_;
  const EventTemplate template_;  // Channel, Provider and the agent's keys
  EventSink* const sink_;
  const AuditdPosition start_;
  const StopSignal* const stop_;
  const Options options_;

  // The file of each generation whose lines may still be reported: written
  // by the follower's thread, read by the reporter. Taken after the
  // tracker's lock, never before it.
  std::mutex files_mu_;
  std::map<uint64_t, AuditdFile> files_;  // guarded by files_mu_

  Reporter reporter_;
  AckTracker<AuditLineEnd> acked_;
};

}  // namespace agent
