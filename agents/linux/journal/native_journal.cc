#include "agents/linux/journal/native_journal.h"

#include <systemd/sd-journal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace agent {
namespace {

// Positioning follows journalctl, with one repair: after a cursor whose
// entry is gone (vacuumed), journalctl --after-cursor still skips one entry,
// taking the first one it meets for the cursor's own; here the first entry
// past the cursor's place is read.

// journalctl takes in file changes this often while it reads a backlog, so
// that rotated files it no longer needs are let go of.
constexpr uint64_t kProcessEvery = 1024;

Status Failed(int r, const char* what) { return Status::FromErrno(-r, what); }

// Entries that cannot be read are passed over, as journalctl does.
bool Unreadable(int r) { return r == -EBADMSG || r == -EADDRNOTAVAIL; }

}  // namespace

Status NativeJournal::Open(const Options& options, std::unique_ptr<NativeJournal>* out) {
  sd_journal* j = nullptr;
  int r = sd_journal_open_namespace(
      &j, options.journal_namespace.empty() ? nullptr : options.journal_namespace.c_str(), SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) return Failed(r, "opening the journal");
  // Compressed values are otherwise cut at 64 KiB.
  sd_journal_set_data_threshold(j, options.field_limit);
  // Asked for before any reading, so that no change after the open is
  // missed.
  int fd = sd_journal_get_fd(j);
  if (fd < 0) {
    sd_journal_close(j);
    return Failed(fd, "watching the journal");
  }
  out->reset(new NativeJournal(j, fd, options.matches));
  Status s = (*out)->AddMatches();
  if (!s.ok()) out->reset();
  return s;
}

Status NativeJournal::AddMatches() {
  for (const JournalSelection::Group& group : matches_) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (i > 0) {
        if (int r = sd_journal_add_disjunction(j_); r < 0) return Failed(r, "selecting entries");
      }
      for (const std::string& match : group[i]) {
        if (int r = sd_journal_add_match(j_, match.data(), match.size()); r < 0) {
          return Failed(r, ("selecting entries by " + match).c_str());
        }
      }
    }
    if (int r = sd_journal_add_conjunction(j_); r < 0) return Failed(r, "selecting entries");
  }
  return Status();
}

NativeJournal::~NativeJournal() { sd_journal_close(j_); }

bool NativeJournal::HasFiles() const {
  return sd_journal_has_runtime_files(j_) > 0 || sd_journal_has_persistent_files(j_) > 0;
}

Status NativeJournal::SeekAfter(const std::string& cursor, Seek* where, std::string* newest) {
  if (!matches_.empty()) return SeekAfterSelected(cursor, where, newest);
  int r = sd_journal_seek_cursor(j_, cursor.c_str());
  if (r < 0) return Failed(r, "seeking to the cursor");
  current_unread_ = false;
  r = sd_journal_next(j_);
  if (r < 0) return Failed(r, "reading the journal");
  if (r == 0) {
    // Left where it is, sd-journal would go on comparing new entries with
    // the cursor's place, and with a clock set back it would return none.
    *where = Seek::kPastTheEnd;
    return SeekToEnd(newest);
  }
  // Landed on the cursor's own entry (the usual case): reading goes on
  // after it. Landed elsewhere: the cursor's entry is gone and this is the
  // first one after its place.
  if (sd_journal_test_cursor(j_, cursor.c_str()) > 0) {
    *where = Seek::kAfterCursor;
  } else {
    *where = Seek::kCursorGone;
    current_unread_ = true;
  }
  return Status();
}

Status NativeJournal::SeekAfterSelected(const std::string& cursor, Seek* where, std::string* newest) {
  // Whether the cursor's entry is still there is told with every entry in
  // view: the cursor may be of one the matches leave out (where reading
  // went on past entries left out).
  sd_journal_flush_matches(j_);
  int r = sd_journal_seek_cursor(j_, cursor.c_str());
  if (r >= 0) r = sd_journal_next(j_);
  if (r < 0) {
    Status added = AddMatches();
    return added.ok() ? Failed(r, r == -EINVAL ? "seeking to the cursor" : "reading the journal") : added;
  }
  if (r == 0) {
    *where = Seek::kPastTheEnd;
    Status s = SeekToEnd(newest);
    if (s.ok()) s = AddMatches();
    std::string newest_selected;
    return s.ok() ? SeekToEnd(&newest_selected) : s;
  }
  *where = sd_journal_test_cursor(j_, cursor.c_str()) > 0 ? Seek::kAfterCursor : Seek::kCursorGone;
  if (Status s = AddMatches(); !s.ok()) return s;
  current_unread_ = false;
  r = sd_journal_seek_cursor(j_, cursor.c_str());
  if (r >= 0) r = sd_journal_next(j_);
  if (r < 0) return Failed(r, "reading the journal");
  // None taken after the cursor yet: reading waits at its place. Else the
  // reader is on the cursor's own entry or on the first one taken after it.
  if (r > 0) current_unread_ = sd_journal_test_cursor(j_, cursor.c_str()) <= 0;
  return Status();
}

Status NativeJournal::Newest(const std::string& cursor, std::string* newest) {
  sd_journal_flush_matches(j_);
  Status s = SeekToEnd(newest);
  if (Status added = AddMatches(); s.ok()) s = added;
  if (!s.ok()) return s;
  std::string ignored;
  if (cursor.empty()) return SeekToEnd(&ignored);
  Seek where;
  return SeekAfter(cursor, &where, &ignored);
}

Status NativeJournal::SeekToEnd(std::string* newest) {
  newest->clear();
  current_unread_ = false;
  int r = sd_journal_seek_tail(j_);
  if (r < 0) return Failed(r, "seeking to the end of the journal");
  r = sd_journal_previous(j_);
  if (r < 0) return Failed(r, "reading the journal");
  if (r == 0) {
    // An empty journal: whatever comes is new. From the tail, the first
    // Next once entries came would skip to the last of them.
    r = sd_journal_seek_head(j_);
    return r < 0 ? Failed(r, "seeking to the start of the journal") : Status();
  }
  char* cursor = nullptr;
  r = sd_journal_get_cursor(j_, &cursor);
  if (r < 0) return Failed(r, "reading the cursor");
  *newest = cursor;
  std::free(cursor);
  return Status();
}

Status NativeJournal::Next(JournalEntry* entry, Read* read) {
  *read = Read::kEnd;
  if (current_unread_) {
    current_unread_ = false;
  } else {
    // Between entries, where the position is the last entry read: taking
    // in the archiving of the file under an entry still to be read would
    // make that entry unreadable.
    if (++since_process_ >= kProcessEvery) {
      since_process_ = 0;
      int r = sd_journal_process(j_);
      if (r < 0) return Failed(r, "following the journal");
    }
    int r = sd_journal_next(j_);
    if (r < 0) return Failed(r, "reading the journal");
    if (r == 0) return Status();
  }

  *read = Read::kSkipped;
  char* cursor = nullptr;
  int r = sd_journal_get_cursor(j_, &cursor);
  if (Unreadable(r)) return Status();
  if (r < 0) return Failed(r, "reading the cursor");
  cursor_.assign(cursor);
  std::free(cursor);
  sequence_ = SequenceOf(cursor_);
  // The cursor carries the entry header's boot ID and timestamps, which
  // journalctl writes: asked for apart only when it does not.
  uint64_t realtime = sequence_.realtime, monotonic = sequence_.monotonic;
  std::string_view boot = sequence_.boot;
  if (!sequence_.timed || boot.size() != SD_ID128_STRING_MAX - 1) {
    sd_id128_t boot_id;
    r = sd_journal_get_realtime_usec(j_, &realtime);
    if (r >= 0) r = sd_journal_get_monotonic_usec(j_, &monotonic, &boot_id);
    if (r < 0) {
      if (Unreadable(r)) return Status();
      return Failed(r, "reading an entry's timestamps");
    }
    boot = sd_id128_to_string(boot_id, boot_);
  }
  entry->Begin(cursor_, realtime, monotonic, boot);

  sd_journal_restart_data(j_);
  for (;;) {
    const void* data;
    size_t size;
    r = sd_journal_enumerate_data(j_, &data, &size);
    if (r == 0) break;
    if (Unreadable(r)) return Status();
    if (r < 0) return Failed(r, "reading an entry");
    entry->AddData(std::string_view(static_cast<const char*>(data), size));
    if (entry->oversized()) break;
  }
  *read = Read::kEntry;
  return Status();
}

int NativeJournal::WaitMilliseconds() const {
  uint64_t until;
  if (sd_journal_get_timeout(j_, &until) < 0 || until == std::numeric_limits<uint64_t>::max()) return -1;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= now_usec) return 0;
  const uint64_t ms = (until - now_usec + 999) / 1000;
  return ms > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                       : static_cast<int>(ms);
}

Status NativeJournal::Process() {
  int r = sd_journal_process(j_);
  if (r < 0) return Failed(r, "following the journal");
  return Status();
}

}  // namespace agent
