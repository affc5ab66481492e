// JournalCollector: ships the systemd journal. Its JournalReader reads the
// entries; the collector turns each into a "journald" event (journal_event.h)
// carrying its cursor, hands the events to the sink in groups, and reports
// to its PositionSink the cursor below which the server has accepted every
// entry. A first start (no cursor) begins after the newest entry, reported
// at once, so the resume state has a place to continue from.
//
// Threads: runJournald is the body of the collector's own thread, and the
// reader runs on it; acknowledgements come from the delivery threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/base/env.h"
#include "agents/common/base/stop_signal.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/journal/journal_event.h"
#include "agents/linux/journal/journal_reader.h"
#include "agents/linux/linux_config.h"

namespace agent {

// The reader the configuration names (journal_reader): the journal files
// read in place for "native", else journalctl's output.
std::unique_ptr<JournalReader> NewJournalReader(const LinuxConfig& cfg, Env* env);

class JournalCollector : private JournalEntries {
 public:
  // The collector owns reader; the other pointers must outlive it. cursor:
  // where reading resumes ("" for new entries only). accepted receives the
  // accepted cursor each time it moves, from the delivery threads and from
  // this collector's. metrics, when given, receives the journal's counts.
  JournalCollector(const LinuxConfig& cfg, std::unique_ptr<JournalReader> reader, EventSink* sink,
                   std::string hostname, std::string cursor, PositionSink<std::string>* accepted,
                   const StopSignal* stop, AgentMetrics* metrics = nullptr);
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
  bool Texts(std::vector<TextMember>* members) override;
  void Flush() override;
  void Skipped(Skip why) override;
  void ReaderRestarted() override;
  void Lost(uint64_t entries) override;
  void CursorNotFound() override;
  void Reading(bool up) override;
  void LeftOut(Rule rule, uint64_t entries) override;
  void PassedTo(std::string_view cursor) override;

  // Hands over one event with its entry's cursor.
  void Add(Event event, std::optional<std::string> cursor);

  // Constant after construction.
  const std::string agent_id_;
  const std::string hostname_;
  EventSink* const sink_;
  const StopSignal* const stop_;
  const std::unique_ptr<JournalReader> reader_;
  AgentMetrics* const metrics_;  // nullptr: nothing is counted
  const size_t group_max_bytes_;

  // Thread-safe itself: delivery threads acknowledge through it.
  AckTracker<std::string> acked_;

  // Used by the collector's thread only.
  std::string cursor_;  // the last cursor handed over: where a reader (re)starts
  JournalEventBuilder builder_;
  std::vector<Event> group_;  // events not yet handed over
  size_t group_bytes_ = 0;    // their footprint
  // Where reading passed to after the last event, left out: tracked at the
  // next Flush unless an event comes first.
  std::optional<std::string> passed_;
  // Entries left out since the last Flush, by rule, not yet counted.
  uint64_t left_out_selection_ = 0, left_out_match_ = 0;
};

}  // namespace agent
