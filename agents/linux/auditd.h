// AuditFollower: ships the audit daemon's log file, line by line.
//
// Once a second a pass reads every complete line appended since the last
// one, turns each into an event ("Channel" and "Provider" "auditd", the
// agent fields, "AuditRaw" with the line without its line feed, and the
// non-empty fields of parseAuditLine, all as text) and submits it. A last
// line without its line feed is still being written: it is held back and
// shipped whole once its line feed has come, or as it stands when its file
// has been rotated away and it can no longer be completed.
//
// Start: the offset saved in the resume state, or, with none saved, the
// size of the log (so only lines written from now on are shipped), or 0
// when the size cannot be read. A log that cannot be opened is tried again
// every second; one that opens only after a failed attempt is read from its
// start when no offset is saved, since nothing in it could be read before.
//
// Rotation: after every pass the file at the path is compared with the open
// one. A different file (renamed away and replaced) or a shorter one
// (truncated in place) means rotation, and the new file is read from its
// start. A file renamed away is read to its end at once and again at the
// start of the next pass, before anything of the new file, since its
// writer may still be finishing a line there; its last fragment then goes
// as it stands. Lines written to it later than that are not read. A log
// truncated and regrown past the offset between two passes cannot be told
// from one that only grew; a writer that pauses across a copy-and-truncate
// loses nothing.
//
// Resume state: the follower reports the ACCEPTED position, not the read
// one, to its PositionSink. Every event carries its position (file
// generation, offset just past its line) through an AckTracker, and the
// reported offset is the one up to which the server has accepted every
// event of the current file. After a rotation, while events of the previous
// file are still unaccepted, it reports 0: "the current file from its
// start". So a crash after a rotation neither skips lines of the new file
// nor re-reads its accepted ones; the old file's unaccepted lines are not
// read again after a restart, since the state names no place in that file.
// Nothing is reported before a log has been opened.
//
// Threads: runAuditd is the body of one thread of its own; the sink hears
// from it and from the delivery threads, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "agents/common/ack.h"
#include "agents/common/event_sink.h"
#include "agents/common/stop_signal.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/state.h"

namespace agent {

// Where an event's line ends: the log file it came from, numbered from 1 in
// the order the follower opened them, and the offset just past the line.
struct AuditLineEnd {
  uint64_t generation = 0;
  int64_t offset = -1;
};

class AuditFollower {
 public:
  struct Options {
    // Time between passes; tests shorten it.
    std::chrono::nanoseconds period = std::chrono::seconds(1);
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

  // Turns the tracker's accepted line end into the position of the current
  // file. It runs under the tracker's lock, which orders it with the
  // follower's moves to a new file (made through the tracker too).
  class Reporter : public PositionSink<AuditLineEnd> {
   public:
    Reporter(const std::atomic<uint64_t>* generation, PositionSink<AuditdPosition>* out)
        : generation_(generation), out_(out) {}
    void Accepted(const AuditLineEnd& end) override;

   private:
    const std::atomic<uint64_t>* const generation_;
    PositionSink<AuditdPosition>* const out_;
  };

  // Constant after construction.
  const std::string path_;
  const EventTemplate template_;  // Channel, Provider and the agent's keys
  EventSink* const sink_;
  const AuditdPosition start_;
  const StopSignal* const stop_;
  const Options options_;

  // The generation of the file read now; 0 until a log has been opened.
  // Written by the follower's thread only.
  std::atomic<uint64_t> generation_{0};
  Reporter reporter_;
  AckTracker<AuditLineEnd> acked_;
};

}  // namespace agent
