// JournalCollector: ships the systemd journal.
//
// It runs `journalctl -o json --all -f` (after the resume cursor, or from now on
// with "-n 0") as a child, reads one JSON entry per line from its output,
// turns each entry into a "journald" event and hands it to the sink. Each
// event carries its entry's cursor, and the collector reports to its
// PositionSink the cursor of the last entry below which the server has
// accepted everything, so a crash loses nothing: the next agent reads again
// from there.
//
// A first start (no cursor saved) asks journalctl for the newest entry's
// cursor, reports it at once and follows from there, so that the resume
// state has a place to continue from before anything is accepted. A
// journalctl that ends by
// itself is started again after a pause that doubles from 1 second up to a
// minute, continuing after the last entry handed over (never read twice in
// one agent run); one that refuses the saved cursor is started again from
// the current end of the journal. When journalctl cannot be started at all
// the collector logs it and ends; the rest of the agent keeps running.
//
// Threads: runJournald is the body of the collector's own thread. The stop
// signal is watched by that same thread, beside the child's output, so the
// child is killed, its remaining output read and the child reaped without a
// second thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "agents/common/ack.h"
#include "agents/common/event.h"
#include "agents/common/event_sink.h"
#include "agents/common/json.h"
#include "agents/common/stop_signal.h"
#include "agents/linux/linux_config.h"

namespace agent {

class Subprocess;

class JournalCollector {
 public:
  // All pointers must outlive the collector. cursor: where reading resumes
  // ("" for new entries only). accepted receives the accepted cursor each
  // time it moves, from the delivery threads and from this collector's.
  JournalCollector(const LinuxConfig& cfg, EventSink* sink, std::string hostname, std::string cursor,
                   PositionSink<std::string>* accepted, const StopSignal* stop);
  JournalCollector(const JournalCollector&) = delete;
  JournalCollector& operator=(const JournalCollector&) = delete;

  // The thread body: runs journalctl until the stop signal (or until it
  // cannot be started).
  void runJournald();

 private:
  // What one journalctl run delivered.
  struct Run {
    uint64_t lines = 0;    // lines read, shipped or not
    uint64_t entries = 0;  // events handed to the sink
    bool stopped = false;  // the stop signal came during the run
  };

  // Reads the child's output to its end, killing the child when the stop
  // signal comes.
  Run readOutput(Subprocess* child);
  void handleLine(std::string_view line, Run* run);
  // Submits the events gathered since the last hand-over.
  void handOver();
  // The cursor of the journal's newest entry ("journalctl -o json -n 1"),
  // or "" when the journal is empty or cannot be asked.
  std::string newestCursor();

  // Constant after construction.
  const std::string agent_id_;
  const std::string hostname_;
  EventSink* const sink_;
  const StopSignal* const stop_;

  // Thread-safe itself: delivery threads acknowledge through it.
  AckTracker<std::string> acked_;

  // Used by the collector's thread only.
  std::string cursor_;  // the last cursor handed over: where the next run starts
  JsonParser parser_;
  std::vector<Event> group_;  // events not yet handed over
};

// Makes the event for one line of journalctl output (without its line
// feed): "Channel" "journald", "Provider" from the entry, the agent's own
// keys, then every member of the entry that is neither null nor empty text.
// False, and *event untouched, when the line is not a JSON object or null.
// When cursor is given it receives the entry's "__CURSOR" text (of
// duplicates the last), or nullopt when it has none.
bool journalEvent(JsonParser* parser, std::string_view line, std::string_view agent_id,
                  std::string_view hostname, Event* event, std::optional<std::string>* cursor = nullptr);

// The first of names whose member in entry is non-empty text; empty text
// when none is (or entry is not an object).
std::string stringField(const JsonValue& entry, std::initializer_list<std::string_view> names);

}  // namespace agent
