// JournalCollector: ships the systemd journal.
//
// It runs `journalctl -o json --all -f` (after the resume cursor, or from now on
// with "-n 0") as a child, reads one JSON entry per line from its output,
// turns each entry into a "journald" event and hands it to the sink. Each
// event carries its entry's cursor, and the resume state's JournaldCursor
// only ever advances to the cursor of an entry the server has accepted, so
// a crash loses nothing: the next agent reads again from there.
//
// The resume state is saved at most once per 5 seconds while entries flow
// and once more whenever a journalctl run ends. A first start (no cursor
// saved) asks journalctl for the newest entry's cursor, saves it at once and
// follows from there, so that a crash before the first regular save cannot
// skip what was read but not yet accepted. A journalctl that ends by
// itself is started again after a pause that doubles from 1 second up to a
// minute, continuing after the last entry handed over (never read twice in
// one agent run); one that refuses the saved cursor is started again from
// the current end of the journal. When journalctl cannot be started at all
// the collector logs it and ends; the rest of the agent keeps running.
//
// Threads: runJournald is the body of the collector's own thread. The stop
// signal is watched by that same thread, beside the child's output, so the
// child is killed, its remaining output read and the child reaped without a
// second thread. StoreAccepted may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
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
#include "agents/linux/state.h"

namespace agent {

class Subprocess;

class JournalCollector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // All pointers must outlive the collector. st: the shared resume state; its
  // JournaldCursor is where reading resumes.
  JournalCollector(const LinuxConfig& cfg, EventSink* sink, std::string hostname, SharedState* st,
                   const StopSignal* stop);
  JournalCollector(const JournalCollector&) = delete;
  JournalCollector& operator=(const JournalCollector&) = delete;

  // The thread body: runs journalctl until the stop signal (or until it
  // cannot be started), saving the accepted cursor as it goes and at the end.
  void runJournald();

  // Stores the accepted cursor in st (without saving). The entry calls it
  // after the batcher's final drain, then saves. Thread-safe.
  void StoreAccepted();

  // Replaces the monotonic clock behind the 5-second save rule. Call before
  // runJournald.
  void SetClockForTesting(Clock now) { now_ = std::move(now); }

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
  void save();

  // Constant after construction.
  const std::string agent_id_;
  const std::string hostname_;
  EventSink* const sink_;
  SharedState* const st_;
  const StopSignal* const stop_;

  // Thread-safe itself: delivery threads acknowledge through it.
  AckTracker<std::string> acked_;

  // Used by the collector's thread only.
  Clock now_;
  std::string cursor_;  // the last cursor handed over: where the next run starts
  std::chrono::steady_clock::time_point since_save_;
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
