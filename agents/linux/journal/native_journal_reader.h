// NativeJournalReader: the JournalReader that reads the journal files in
// place through sd-journal (NativeJournal) instead of running journalctl:
// the same entries and members at a fraction of the cost. A journal that
// cannot be read is logged once (until it works again) and opened again
// every second on the Env's clock, continuing after the last entry read.
// Entries that cannot be read are skipped and logged, at most one line a
// minute with how many. A journal file cut short while mapped (SIGBUS) is
// survived (mapped_file_faults.h), logged, and the journal opened again.
//
// With matches (a selection), sd-journal hands over only the entries they
// take, and gaps in the numbering are entries left out rather than lost.
// So that the resume cursor moves on past a long stretch left out, the
// reader looks up the journal's newest entry when it has read all it is
// given (at most once a second) and, when the matches still take nothing
// once it has taken in the journal's changes, reports reading to have
// passed it. Entries that an
// exclusion leaves out are read, and dropped before an event is made.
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
#include "agents/linux/journal/journal_selection.h"
#include "agents/linux/journal/journal_sequence.h"
#include "agents/linux/journal/native_journal.h"

namespace agent {

class NativeJournalReader : public JournalReader {
 public:
  // line_limit: the longest journalctl line, line feed included, whose
  // entry is shipped.
  // exclude_matches: "FIELD=VALUE" (JournalExclusion).
  NativeJournalReader(Env* env, size_t line_limit, NativeJournal::Options options = {},
                      const std::vector<std::string>& exclude_matches = {});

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
  // its number shows were never read (or, with matches, were left out), and
  // a cursor not found before it.
  void Entered(JournalEntries* out, const JournalSequence& now);
  // The cursor of the newest entry, whatever the matches ("" when none).
  std::string Newest() const;
  // With matches, at the end of what they take: whether the newest entry
  // was looked up in journal and became candidate_; else *wait_ms is how
  // long until a look is due (-1: none is). A failure of the journal goes
  // to *failure.
  bool LookForNewest(NativeJournal* journal, int* wait_ms, Status* failure);
  // Reading has passed the entry of cursor, left out.
  void PassTo(JournalEntries* out, const std::string& cursor);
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
  const JournalExclusion exclusion_;
  // The newest entry when the matches last took nothing more: passed once
  // they still take nothing after it was looked up.
  std::optional<std::string> candidate_;
  std::optional<Env::SteadyTime> looked_;  // when the newest entry was last looked up
};

}  // namespace agent
