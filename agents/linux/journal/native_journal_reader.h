// NativeJournalReader: the JournalReader that reads the journal files in
// place through sd-journal (NativeJournal) instead of running journalctl:
// the same entries and members at a fraction of the cost. A journal that
// cannot be read is logged once (until it works again) and opened again
// every second on the Env's clock, continuing after the last entry read.
// Entries that cannot be read are skipped and logged, at most one line a
// minute with how many. A journal file cut short while mapped (SIGBUS) is
// survived (mapped_file_faults.h), logged, and the journal opened again.
//
// Threads: the collector's thread only. The Env must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/env.h"
#include "agents/linux/journal/journal_reader.h"
#include "agents/linux/journal/journal_sequence.h"
#include "agents/linux/journal/native_journal.h"

namespace agent {

class NativeJournalReader : public JournalReader {
 public:
  // line_limit: the longest journalctl line, line feed included, whose
  // entry is shipped.
  NativeJournalReader(Env* env, size_t line_limit, NativeJournal::Options options = {});

  std::string NewestCursor(const StopSignal& stop) override;
  void Follow(JournalEntries* out, const StopSignal& stop) override;

 private:
  enum class Outcome { kStopped, kReopen, kFailed };

  // Opens the journal and places it after position_.
  Status Open(JournalEntries* out, std::unique_ptr<NativeJournal>* journal);
  // Reads and follows until stop, until it is time to reopen, or until a
  // failure (*failure).
  Outcome Read(NativeJournal* journal, JournalEntries* out, const StopSignal& stop, Status* failure);
  // Whether a journal file was cut short under sd-journal since faults_ was
  // taken; then hands over what was read before and tells of the file.
  bool Faulted(JournalEntries* out);
  // After SeekAfter(position_) found where (and newest, past the end):
  // tells of a cursor not found.
  void Sought(JournalEntries* out, NativeJournal::Seek where, const std::string& newest);
  // For the entry just read, which stands at now: counts and tells entries
  // its number shows were never read, and a cursor not found before it.
  void Entered(JournalEntries* out, const JournalSequence& now);
  // Moves the sequence on to now.
  void Account(const JournalSequence& now);
  // Counts n more and logs the count with format (one %llu): at once the
  // first time, then at most once a minute.
  struct Untold {
    uint64_t count = 0;
    std::optional<Env::SteadyTime> told;
  };
  void Tell(Untold* untold, uint64_t n, const char* format);

  Env* const env_;
  NativeJournal::Options options_;
  JournalEntry entry_;
  std::vector<TextMember> texts_;  // entry_'s members in order, when all are text
  // The cursor of the last entry read, shipped or skipped: where reading
  // continues after a reopen. Empty: from the end of the journal.
  std::string position_;
  // Entries skipped as unreadable, and found never read, not yet told.
  Untold unreadable_, lost_;
  // Where the last entry read stands in the journal's numbering, and the
  // entries skipped as unreadable since.
  std::string sequence_id_;
  uint64_t sequence_number_ = 0;
  uint64_t skipped_since_entry_ = 0;
  // A cursor the last open did not find, told with the next entry read.
  std::optional<std::string> gone_cursor_;
  // MappedFileFaults() when the journal was last opened or found faulted.
  uint64_t faults_ = 0;
  std::set<std::string> told_cut_;  // files whose cut was told
};

}  // namespace agent
