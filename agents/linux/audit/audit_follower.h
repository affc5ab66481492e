// AuditFollower: ships the audit daemon's log, line by line, and the files
// it is rotated into while the agent is behind, from the saved position on;
// it reports the accepted position, never the read one. Once a second a
// pass reads what was appended: its LogCursor decides which file and offset
// come next, its AuditShipper makes and hands over the events.
//
// runAuditd is the body of one thread of its own. The follower must outlive
// every event it has handed over; its PositionSink hears from that thread
// and from the delivery threads, one call at a time.
#pragma once

#include <string>

#include "agents/common/base/env.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/pipeline/event_template.h"
#include "agents/common/pipeline/metrics.h"
#include "agents/linux/audit/audit_shipper.h"
#include "agents/linux/audit/rotation_watch.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/resume/state_file.h"

namespace agent {

class LogCursor;

class AuditFollower {
 public:
  struct Options {
    // The log's counters; must outlive the follower. nullptr: none.
    SourceMetrics* metrics = nullptr;
    // Its files deleted before they were read; likewise.
    LostFiles* lost = nullptr;
    // The clock, the waits between passes and the file operations.
    Env* env = Env::Default();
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
  // One pass: the file being read to the end of its data, and, when it has
  // been rotated away, on through the files written after it.
  void Pass(LogCursor* cursor);

  const std::string path_;
  const AuditdPosition start_;
  const StopSignal* const stop_;
  Env* const env_;
  SourceMetrics* const metrics_;  // nullptr: nothing is counted
  RotationWatch watch_;
  RotationWatch::HeldSink held_sink_;  // the sink, watched
  AuditShipper shipper_;
};

}  // namespace agent
