// AuditAssembler: gathers the lines of the audit log into audit events, the
// records that share node, time stamp and serial, and says when each is
// complete. The audit daemon writes no end-of-event record to its log, so an
// event is closed by the first of: an EOE record; its PROCTITLE record (the
// kernel writes it last); a record type written alone (USER_*, DAEMON_*,
// ...: single, at once); kCloseAfterLines lines read past its last record
// (records of one event are written close together); kIdle without a record
// of it. Events of several writers may interleave. Past its bounds on open
// events (number, bytes) the oldest is closed as it stands, incomplete.
//
// It also says where the log may be read again from without losing or
// splitting an event: the first line of the oldest open event, moved back
// to the first line of any closed event that has lines on both sides of it.
//
// Owned by the follower's thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/linux/audit/audit_line_end.h"

namespace agent {

// The lines of one audit event, as read.
struct AuditEventLines {
  std::string text;            // the lines, each with what ended it
  std::vector<uint32_t> ends;  // where each line ends in text
  bool incomplete = false;     // closed by a bound, not because it was done

  // Appends line, with what ended it.
  void Add(std::string_view line) {
    text.append(line);
    ends.push_back(static_cast<uint32_t>(text.size()));
  }
  size_t size() const { return ends.size(); }
  std::string_view line(size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

class AuditAssembler {
 public:
  static constexpr size_t kCloseAfterLines = 128;
  static constexpr std::chrono::seconds kIdle{2};

  struct Limits {
    size_t max_events = 256;           // open at once
    size_t max_bytes = 4 * 1024 * 1024;  // of open events' lines
  };

  explicit AuditAssembler(Limits limits) : limits_(limits) {}

  AuditAssembler(const AuditAssembler&) = delete;
  AuditAssembler& operator=(const AuditAssembler&) = delete;

  // The time the lines added from now on count as read at.
  void set_now(Env::SteadyTime now) { now_ = now; }

  // Adds line (as read, with its line feed), which begins at begin. Events
  // it completes are appended to *closed.
  void Add(std::string_view line, AuditLineEnd begin, std::vector<AuditEventLines>* closed);
  // Closes the events whose last line was read kIdle or longer before now.
  // The lines added from now on count as read at now.
  void CloseIdle(Env::SteadyTime now, std::vector<AuditEventLines>* closed);

  // Where reading may start again so that every event not yet closed, and
  // every closed one that has lines past that place, is read whole: reached
  // (where reading is) when nothing is open. Never moves back.
  AuditLineEnd Safe(AuditLineEnd reached);

  size_t open_events() const { return open_.size(); }

 private:
  struct Open {
    std::string key;  // node, time stamp and serial
    AuditEventLines lines;
    AuditLineEnd first;      // where its first line begins
    AuditLineEnd last;       // where its last line begins
    uint64_t last_line = 0;  // the number of its last line
    Env::SteadyTime last_read;
  };
  // A closed event, while an open one may make it cross the safe place.
  struct Span {
    AuditLineEnd first;
    AuditLineEnd last;
  };

  // Closes open_[i].
  void Close(size_t i, bool incomplete, std::vector<AuditEventLines>* closed);

  const Limits limits_;
  Env::SteadyTime now_{};
  uint64_t lines_ = 0;  // read so far
  size_t open_bytes_ = 0;
  std::vector<Open> open_;  // oldest first
  std::deque<Span> spans_;  // closed while others were open
  AuditLineEnd safe_{};
  std::string key_;  // of the line being added
};

}  // namespace agent
