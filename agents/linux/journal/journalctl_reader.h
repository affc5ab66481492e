// JournalctlReader: the JournalReader that runs `journalctl -o json --all -f`
// as a child (Env::StartChild) and parses its output, one JSON entry per
// line. A journalctl that ends by itself, or that cannot be started (not
// installed yet, no descriptor left), is started again after a pause on the
// Env's clock that doubles from 1 second up to a minute; one that refuses
// the cursor is started again with new entries only. A cursor whose entry
// is gone is told, and reading goes on at the first entry after its place
// (or after the newest entry, for a cursor past it).
//
// A selection goes to journalctl as its own options, so that journalctl
// writes only the entries it takes. So that the resume cursor moves on past
// a long stretch left out, after 5 quiet seconds the reader looks up the
// journal's newest entry and, when the selection takes nothing after the
// last entry handed over, reports reading to have passed it. Exclusions
// are applied to each line before an event is made of it.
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
#include "agents/linux/journal/journal_selection.h"

namespace agent {

class JournalctlReader : public JournalReader {
 public:
  explicit JournalctlReader(Env* env, JournalSelection selection = {});

  std::string NewestCursor(const StopSignal& stop) override;
  void Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  // What one journalctl run delivered.
  struct Run {
    uint64_t lines = 0;    // lines read, shipped or not
    uint64_t entries = 0;  // entries handed over
    bool stopped = false;  // the stop signal came during the run
  };

  // journalctl -o json --all with args, then the selection's options
  // (selected) or only its namespace.
  std::vector<std::string> Command(std::vector<std::string> args, bool selected) const;
  // journalctl's options to read on after the entry of cursor, which may
  // be one the selection leaves out.
  std::vector<std::string> From(const std::string& cursor, const StopSignal& stop);
  // After a quiet spell: reports reading to have passed the newest entry
  // when the selection takes none after out->cursor().
  void LookPast(JournalEntries* out, const StopSignal& stop);
  // Whether line is an entry that the exclusions leave out; then it has
  // been told to out.
  bool Excluded(std::string_view line, JournalEntries* out);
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
  const JournalSelection selection_;
  const JournalExclusion exclusion_;
  // "\"FIELD\":" of each field the exclusions name: a line without any of
  // them is not parsed for them.
  std::vector<std::string> excluded_fields_;
  JsonParser parser_;
};

}  // namespace agent
