// AuditShipper: makes each line of the audit log an event, hands the events
// to the sink in groups (source_limits.h), numbers them with its ack
// tracker, and reports the accepted position (the file and offset up to
// which every event has been accepted) to its PositionSink. Where one file
// of the log follows another, it compares the audit serials of the lines
// on either side and tells its RotationWatch of a gap. What the
// configuration leaves out (audit_selection.h) makes no event: its lines
// count as shipped and accepted, and are counted by rule.
//
// The follower's thread makes every public call. The threads that
// acknowledge events reach it through the tracker, which reports one move
// at a time; it must outlive every event it has handed over.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/pipeline/metrics.h"
#include "agents/linux/audit/audit_assembler.h"
#include "agents/linux/audit/audit_event_json.h"
#include "agents/linux/audit/audit_line_end.h"
#include "agents/linux/audit/audit_parser.h"
#include "agents/linux/audit/audit_selection.h"
#include "agents/linux/audit/rotation_watch.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/resume/state_file.h"

namespace agent {

class AuditShipper : private PositionSink<AuditLineEnd> {
 public:
  // sink, accepted (nullptr: none), metrics (nullptr: none) and watch
  // (nullptr: serials are not compared) must outlive the shipper.
  AuditShipper(const LinuxConfig& cfg, const std::string& hostname, EventSink* sink,
               PositionSink<AuditdPosition>* accepted, SourceMetrics* metrics, RotationWatch* watch);

  AuditShipper(const AuditShipper&) = delete;
  AuditShipper& operator=(const AuditShipper&) = delete;

  // The lines and offsets from now on are those of file, the next
  // generation.
  void NewFile(AuditdFile file);
  // The fingerprint of the file's first line, learnt once it had one.
  void SetHead(uint64_t head);

  // Adds the event of line (with its line feed), which ends at offset end,
  // to the group; a full group is handed over. True when it was.
  bool Ship(std::string_view line, int64_t end);
  // Moves the accepted position to offset end once every event before it is
  // accepted: for a place reached without an event.
  void Mark(int64_t end);
  // An overlong line of length bytes of the file at path, ending at offset
  // end, is not shipped: it is logged and counted, and marked.
  void Skip(const std::string& path, int64_t length, int64_t end);
  // Hands over the group, if any.
  void HandOver();
  // Around each pass, with the time. In the "events" format the lines of
  // the pass count as read at its beginning, and at its end the events
  // that have had no record for a while are handed over.
  void BeginPass(Env::SteadyTime now);
  void EndPass(Env::SteadyTime now);

 private:
  // The tracker's accepted line end, made a position: its offset and the
  // file of its generation. Runs under the tracker's lock.
  void Accepted(const AuditLineEnd& end) override;
  // Numbers the group's events not numbered yet, under one lock and in the
  // order read: before any later position is tracked.
  void TrackGroup();
  // Mark of a place, in the file of its generation.
  void MarkAt(AuditLineEnd pos);
  // Follows the audit serials of the kernel's lines.
  void FollowSerial(std::string_view line);
  // The "events" format's Ship: the line goes to its event, and the events
  // it completes into the group.
  bool ShipRecord(std::string_view line, int64_t end);
  // Moves the events closed_ holds into the group; true when that handed
  // it over.
  bool GroupClosed();
  // The "records" format: whether the line, of this record type and event
  // id, is left out; *parsed when that parsed it into fields_.
  bool LeftOut(std::string_view line, std::string_view type, uint64_t id, int64_t end, bool* parsed);
  // The "records" format: the lines of event id not numbered yet are left
  // out by rule, as their event is.
  void DropEarlier(uint64_t id, AuditSelection::Rule rule);
  // Counts n records left out by rule, and that the place they reach is to
  // be marked once the group is handed over.
  void NoteLeftOut(AuditSelection::Rule rule, size_t n);

  const EventTemplate template_;  // Channel, Provider and the agent's keys
  const bool record_time_;        // "@timestamp" from the record's header
  AuditSelection selection_;
  const bool selecting_;  // anything left out
  LeftOutEvents left_out_events_;  // the "records" format's
  // Records left out and not yet counted, by rule; whether the place read
  // is to be marked, past records left out after the last event.
  uint64_t left_out_[4] = {};
  bool mark_left_out_ = false;
  EventSink* const sink_;
  PositionSink<AuditdPosition>* const accepted_;
  SourceMetrics* const metrics_;
  const size_t group_max_bytes_;

  RotationWatch* const watch_;

  uint64_t generation_ = 0;  // of the file taken up last
  // The audit serial of the last kernel line shipped, and the file it was
  // in; the file taken up last, and whether its first serial is still to
  // be compared with that one.
  uint64_t last_serial_ = 0;
  bool have_serial_ = false;
  uint64_t serial_generation_ = 0;
  std::string serial_path_;
  std::string path_;
  bool compare_serial_ = false;
  // The watch's losses when the file before the last one was taken up: a
  // loss told since accounts for a gap.
  uint64_t losses_at_file_ = 0;
  uint64_t losses_before_ = 0;
  AuditFields fields_;
  std::vector<TextMember> members_;  // of the line being shipped, at its front
  // The events not handed over yet: a read brings many lines at once.
  std::vector<Event> group_;
  size_t group_bytes_ = 0;  // their footprint
  // The line ends of the last ends_.size() events of group_, not yet tracked.
  std::vector<AuditLineEnd> ends_;
  // Their events' ids (LeftOutEvents), while events are left out whole in
  // the "records" format.
  std::vector<uint64_t> ids_;

  // The file of each generation whose lines may still be reported. Taken
  // after the tracker's lock, never before it.
  Mutex files_mu_;
  std::map<uint64_t, AuditdFile> files_ GUARDED_BY(files_mu_);

  // The "events" format; null in the "records" format.
  std::unique_ptr<AuditAssembler> assembler_;
  std::unique_ptr<AuditEventJson> event_json_;
  std::vector<AuditEventLines> closed_;  // by the assembler, not grouped yet
  AuditLineEnd reached_;                 // where reading is

  AckTracker<AuditLineEnd> acked_;
};

}  // namespace agent
