// NativeJournalReader: the JournalReader that reads the journal files in
// place through sd-journal (NativeJournal) instead of running journalctl:
// the same entries and members at a fraction of the cost, since nothing is
// written out as JSON and parsed back.
//
// Following waits on the journal's change descriptor beside the stop
// signal. Rotation, vacuuming and a restarted journald are taken in as
// sd-journal reports them, without losing the place. An entry whose
// journalctl line would pass 1 MiB is skipped with the journalctl reader's
// log line. A journal that cannot be opened, has no file the process may
// read, or fails while read is logged once (until it works again) and
// opened again every second, continuing after the last entry handed over;
// a cursor the journal refuses is logged and reading goes on with new
// entries only.
//
// Threads: the collector's thread only.
#pragma once

#include <cstddef>

#include "agents/linux/journal_reader.h"
#include "agents/linux/native_journal.h"

namespace agent {

class NativeJournalReader : public JournalReader {
 public:
  // line_limit: the longest journalctl line, line feed included, whose
  // entry is shipped.
  NativeJournalReader(size_t line_limit, NativeJournal::Options options = {});

  std::string NewestCursor(const StopSignal& stop) override;
  bool Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  // Opens the journal and places it after out->cursor().
  Status OpenAt(JournalEntries* out, std::unique_ptr<NativeJournal>* journal);
  // Reads and follows until stop (ok) or a failure.
  Status Read(NativeJournal* journal, JournalEntries* out, const StopSignal& stop);

  NativeJournal::Options options_;
  JournalEntry entry_;
};

}  // namespace agent
