// NativeJournal: this machine's journal read in place through libsystemd's
// sd-journal, the way `journalctl -o json --all -f` reads it: the same
// files, order and entries, each read into a JournalEntry. Following: fd()
// becomes readable when the journal changes; the caller polls it (no longer
// than WaitMilliseconds()) and calls Process(), after which Next() goes on
// after the last entry read, across rotation, vacuuming and a restarted
// journald.
//
// Ownership: owns the sd_journal handle and, through it, the descriptors.
// Threads: one thread at a time.
#pragma once

#include <systemd/sd-id128.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/status.h"
#include "agents/linux/journal/journal_entry.h"
#include "agents/linux/journal/journal_selection.h"
#include "agents/linux/journal/journal_sequence.h"

typedef struct sd_journal sd_journal;

namespace agent {

class NativeJournal {
 public:
  struct Options {
    // Read the journal namespace of this name instead of the default one
    // (journalctl --namespace); tests use their own journald this way.
    std::string journal_namespace;
    // Values are read whole up to this many bytes (with their names); 0
    // reads every value whole. Longer ones may come cut short, but never
    // below the limit: for a reader that drops entries this long anyway.
    size_t field_limit = 0;
    // Only entries that match these are read (JournalSelection::Matches);
    // empty: every entry.
    std::vector<JournalSelection::Group> matches;
  };

  // Opens the journal and starts watching it for changes.
  static Status Open(const Options& options, std::unique_ptr<NativeJournal>* out);
  ~NativeJournal();
  NativeJournal(const NativeJournal&) = delete;
  NativeJournal& operator=(const NativeJournal&) = delete;

  // False when not one journal file could be opened: none exist yet, or
  // the process may read none of them.
  bool HasFiles() const;

  // Positions the reader after the entry of cursor, and says in *where
  // what it found there (for kPastTheEnd, *newest is the newest entry's
  // cursor, "" when the journal is empty). Fails, leaving the position as
  // it was, when cursor is not a journal cursor. With matches, the cursor
  // may be of an entry they leave out: reading goes on at the first entry
  // after it that they take.
  enum class Seek {
    kAfterCursor,  // the cursor's entry is there; the reader is after it
    kCursorGone,   // it is not (vacuumed, another journal); the reader is
                   // before the first entry after its place
    kPastTheEnd,   // no entry is at or after its place (a clock set back,
                   // a journal since removed): the reader is after the
                   // newest entry
  };
  Status SeekAfter(const std::string& cursor, Seek* where, std::string* newest);
  // Positions the reader after the newest entry and gives that entry's
  // cursor in *newest ("" when the journal is empty).
  Status SeekToEnd(std::string* newest);
  // With matches: gives the cursor of the newest entry, whether they take
  // it or not, in *newest ("" when the journal is empty), and positions the
  // reader after the entry of cursor again ("": after the newest entry they
  // take), as SeekAfter does.
  Status Newest(const std::string& cursor, std::string* newest);

  enum class Read {
    kEntry,    // *entry holds the next entry
    kSkipped,  // the next entry could not be read (damaged, or its file is gone)
    kEnd,      // no entry after the last one read, for now
  };
  // Moves to the next entry and reads it into *entry. An error (the journal
  // itself cannot be read) leaves the reader unusable.
  Status Next(JournalEntry* entry, Read* read);
  // Where the entry last read (kEntry) stands in the journal's numbering,
  // read off its cursor; valid until the next Next.
  const JournalSequence& sequence() const { return sequence_; }

  // Readable when the journal has changed.
  int fd() const { return fd_; }
  // How long a wait on fd() may last before Process() must run anyway; -1
  // for no limit.
  int WaitMilliseconds() const;
  // Takes in what changed in the journal since the last call.
  Status Process();

 private:
  NativeJournal(sd_journal* j, int fd, std::vector<JournalSelection::Group> matches)
      : j_(j), fd_(fd), matches_(std::move(matches)) {}

  Status AddMatches();
  // SeekAfter with matches.
  Status SeekAfterSelected(const std::string& cursor, Seek* where, std::string* newest);

  sd_journal* const j_;
  const int fd_;
  const std::vector<JournalSelection::Group> matches_;
  // The entry under the read position is still to be read (after SeekAfter
  // met the cursor's entry missing).
  bool current_unread_ = false;
  uint64_t since_process_ = 0;  // entries read since the last Process
  // The last entry's cursor, what it tells, and its boot ID in hexadecimal
  // when asked for apart.
  std::string cursor_;
  JournalSequence sequence_;
  char boot_[SD_ID128_STRING_MAX] = {};
};

}  // namespace agent
