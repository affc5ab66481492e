// JournalctlReader: the JournalReader that runs `journalctl -o json --all -f`
// as a child (Env::StartChild) and parses its output, one JSON entry per
// line. A journalctl that ends by itself, or that cannot be started (not
// installed yet, no descriptor left), is started again after a pause on the
// Env's clock that doubles from 1 second up to a minute; one that refuses
// the cursor is started again with new entries only. A cursor whose entry
// is gone is told, and reading goes on at the first entry after its place
// (or after the newest entry, for a cursor past it).
//
// Threads: the collector's thread only. The Env must outlive the reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/common/base/subprocess.h"
#include "agents/linux/journal/journal_reader.h"

namespace agent {

class JournalctlReader : public JournalReader {
 public:
  explicit JournalctlReader(Env* env);

  std::string NewestCursor(const StopSignal& stop) override;
  void Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  // What one journalctl run delivered.
  struct Run {
    uint64_t lines = 0;    // lines read, shipped or not
    uint64_t entries = 0;  // entries handed over
    bool stopped = false;  // the stop signal came during the run
  };

  // Runs journalctl with argv (a query of one entry) and gives the cursor
  // of the last entry it wrote in *cursor ("" for none). False when it
  // could not be told: journalctl did not start, failed, or did not answer.
  bool LastEntryCursor(std::vector<std::string> argv, const StopSignal& stop, std::string* cursor);
  // journalctl's options to read on after out->cursor(), telling of a
  // cursor whose entry the journal no longer has.
  std::vector<std::string> After(JournalEntries* out, const StopSignal& stop);
  // Reads the child's output to its end, killing the child when the stop
  // signal comes.
  Run readOutput(Subprocess* child, JournalEntries* out, const StopSignal& stop);
  void handleLine(std::string_view line, JournalEntries* out, Run* run);

  Env* const env_;
  JsonParser parser_;
};

}  // namespace agent
