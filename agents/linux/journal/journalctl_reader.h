// JournalctlReader: the JournalReader that runs `journalctl -o json --all -f` as
// a child and parses its output, one JSON entry per line.
//
// From a cursor it runs with "--after-cursor <cursor> --no-tail" (followed
// without --no-tail, journalctl writes only ten entries after the cursor
// and holds the rest back until something new is logged); without one,
// with "-n 0", new entries only. A journalctl that ends by itself is
// started again after a pause that doubles from 1 second up to a minute,
// continuing after the last entry handed over; one that refuses the cursor
// is started again from the current end of the journal. A line longer than
// 1 MiB (its line feed included) is skipped with a log line; a line that
// is not a JSON object or null is skipped silently. When journalctl cannot
// be started at all, Follow logs it and returns.
//
// The stop signal is watched beside the child's output, so the child is
// killed, its remaining output read and the child reaped without a second
// thread.
//
// Threads: the collector's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/linux/journal/journal_reader.h"

namespace agent {

class Subprocess;

class JournalctlReader : public JournalReader {
 public:
  std::string NewestCursor(const StopSignal& stop) override;
  void Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  // What one journalctl run delivered.
  struct Run {
    uint64_t lines = 0;    // lines read, shipped or not
    uint64_t entries = 0;  // entries handed over
    bool stopped = false;  // the stop signal came during the run
  };

  // Reads the child's output to its end, killing the child when the stop
  // signal comes.
  Run readOutput(Subprocess* child, JournalEntries* out, const StopSignal& stop);
  void handleLine(std::string_view line, JournalEntries* out, Run* run);

  JsonParser parser_;
};

}  // namespace agent
