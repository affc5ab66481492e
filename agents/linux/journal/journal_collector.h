// JournalCollector: ships the systemd journal.
//
// A JournalReader reads the entries: journalctl's JSON output (the
// default), or the journal files in place through sd-journal when the
// configuration's journal_reader is "native"; both give the same entries
// with the same members and cursors, so the resume state carries over from
// one to the other. The collector turns each entry into a "journald" event
// (journal_event.h) and hands it to the sink. Each event carries its
// entry's cursor, and the collector reports to its PositionSink the cursor
// of the last entry below which the server has accepted everything, so a
// crash loses nothing: the next agent reads again from there.
//
// A first start (no cursor saved) asks the reader for the newest entry's
// cursor, reports it at once and follows from there, so that the resume
// state has a place to continue from before anything is accepted. Within
// one agent run nothing is read twice: a reader that starts over continues
// after the last entry handed over.
//
// Threads: runJournald is the body of the collector's own thread, and the
// reader runs on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/base/stop_signal.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/journal/journal_event.h"
#include "agents/linux/journal/journal_reader.h"
#include "agents/linux/linux_config.h"

namespace agent {

class JournalCollector : private JournalEntries {
 public:
  // All pointers must outlive the collector. cursor: where reading resumes
  // ("" for new entries only). accepted receives the accepted cursor each
  // time it moves, from the delivery threads and from this collector's. The
  // reader is the one cfg names.
  // metrics, when given, receives the journal's counts.
  JournalCollector(const LinuxConfig& cfg, EventSink* sink, std::string hostname, std::string cursor,
                   PositionSink<std::string>* accepted, const StopSignal* stop,
                   AgentMetrics* metrics = nullptr);
  JournalCollector(const JournalCollector&) = delete;
  JournalCollector& operator=(const JournalCollector&) = delete;

  // The thread body: reads until the stop signal (or until the reader gives
  // up).
  void runJournald();

 private:
  // JournalEntries, for the reader.
  const std::string& cursor() const override { return cursor_; }
  void ForgetCursor() override { cursor_.clear(); }
  JsonMemberSink* Begin() override;
  void End() override;
  bool Line(std::string_view line) override;
  void Flush() override;
  void Skipped(Skip why) override;
  void ReaderRestarted() override;

  // Hands over one event with its entry's cursor.
  void Add(Event event, std::optional<std::string> cursor);

  // Constant after construction.
  const std::string agent_id_;
  const std::string hostname_;
  EventSink* const sink_;
  const StopSignal* const stop_;
  const std::unique_ptr<JournalReader> reader_;
  AgentMetrics* const metrics_;  // nullptr: nothing is counted

  // Thread-safe itself: delivery threads acknowledge through it.
  AckTracker<std::string> acked_;

  // Used by the collector's thread only.
  std::string cursor_;  // the last cursor handed over: where a reader (re)starts
  JournalEventBuilder builder_;
  std::vector<Event> group_;  // events not yet handed over
};

}  // namespace agent
