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
// opened again every second, continuing after the last entry read; a
// cursor the journal refuses is logged and reading goes on with new
// entries only.
//
// sd-journal keeps the file windows it has mapped (up to 64 of 8 MiB), and
// every page read stays resident in them: reading a large backlog would
// hold hundreds of MiB. So the journal is closed and opened again at the
// last entry read after every few thousand entries or few MiB, which keeps
// the reader's resident memory to a few MiB at a negligible cost.
//
// Threads: the collector's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/linux/journal/journal_reader.h"
#include "agents/linux/journal/native_journal.h"

namespace agent {

class NativeJournalReader : public JournalReader {
 public:
  // line_limit: the longest journalctl line, line feed included, whose
  // entry is shipped.
  explicit NativeJournalReader(size_t line_limit, NativeJournal::Options options = {});

  std::string NewestCursor(const StopSignal& stop) override;
  void Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  enum class Outcome { kStopped, kReopen, kFailed };

  // Opens the journal and places it after position_.
  Status Open(JournalEntries* out, std::unique_ptr<NativeJournal>* journal);
  // Reads and follows until stop, until it is time to reopen, or until a
  // failure (*failure).
  Outcome Read(NativeJournal* journal, JournalEntries* out, const StopSignal& stop, Status* failure);

  NativeJournal::Options options_;
  JournalEntry entry_;
  // The cursor of the last entry read, shipped or skipped: where reading
  // continues after a reopen. Empty: from the end of the journal.
  std::string position_;
};

}  // namespace agent
