#include "agents/linux/journal/native_journal_reader.h"

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/linux/journal/mapped_file_faults.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kRetryDelay(1);
// How often, at most, the newest entry is looked up when matches leave
// entries out.
constexpr std::chrono::seconds kLookEvery(1);
constexpr std::chrono::minutes kUnreadableLogEvery(1);
// sd-journal keeps the file windows it has mapped (up to 64 of 8 MiB), and
// every page read stays resident in them: reading a large backlog would
// hold hundreds of MiB. So the journal is closed and opened again at the
// last entry read after every few thousand entries or few MiB, which keeps
// the reader's resident memory to a few MiB.
//
// When to close the journal and open it again, letting go of the mapped
// windows: entries read since it was opened, and their journalctl lines'
// bytes. A reopen costs about 2 million instructions with eight journal
// files, under 1% of reading 4096 entries.
constexpr uint64_t kReopenEntries = 4096;
constexpr uint64_t kReopenBytes = 4 << 20;
// Files whose cut was told, remembered so that each is told once; forgotten
// all at once past this many, so that months of rotation stay bounded.
constexpr size_t kToldCutFiles = 1024;

// Free descriptors below which a journal with no file opened is taken for
// a process short of descriptors: sd-journal needs one per journal file
// and per directory, and a few of its own.
constexpr size_t kFewDescriptors = 16;

// sd-journal passes over a file it cannot open without saying why. Counted
// while the journal still holds its own descriptors, a process at or near
// its limit of open files is told from one without the right to read.
Status DescriptorsShort(Env* env) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return Status();
  std::vector<Env::DirEntry> open;
  Status s = env->ListDirectory("/proc/self/fd", &open);
  if (s.sys_errno() == EMFILE || s.sys_errno() == ENFILE) {
    return Status::Error(std::string("no journal file can be opened: ") + std::strerror(s.sys_errno()) +
                         (s.sys_errno() == EMFILE ? " (the agent has as many files open as its limit allows)"
                                                  : " (the system has as many files open as its limit allows)"));
  }
  // The listing's own descriptor is closed again.
  const size_t in_use = open.empty() ? 0 : open.size() - 1;
  if (!s.ok() || in_use + kFewDescriptors < limit.rlim_cur) return Status();
  return Status::Error("no journal file can be opened: the agent has " + std::to_string(in_use) + " of its " +
                       std::to_string(limit.rlim_cur) +
                       " descriptors open (the limit of open files, ulimit -n or LimitNOFILE=, is too low)");
}

}  // namespace

NativeJournalReader::NativeJournalReader(Env* env, size_t line_limit, NativeJournal::Options options,
                                         const std::vector<std::string>& exclude_matches)
    : env_(env), options_(std::move(options)), entry_(line_limit), exclusion_(exclude_matches) {
  // A value this long makes its entry's line too long anyway, so sd-journal
  // need not unpack more of it.
  options_.field_limit = line_limit;
  InstallMappedFileFaultHandler();
}

std::string NativeJournalReader::NewestCursor(const StopSignal&) { return Newest(); }

std::string NativeJournalReader::Newest() const {
  NativeJournal::Options every = options_;
  every.matches.clear();
  std::unique_ptr<NativeJournal> journal;
  std::string newest;
  if (!NativeJournal::Open(every, &journal).ok() || !journal->SeekToEnd(&newest).ok()) return "";
  return newest;
}

bool NativeJournalReader::LookForNewest(NativeJournal* journal, int* wait_ms, Status* failure) {
  *wait_ms = -1;
  if (options_.matches.empty()) return false;
  const Env::SteadyTime now = env_->SteadyNow();
  if (looked_ && now - *looked_ < kLookEvery) {
    *wait_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(*looked_ + kLookEvery - now).count());
    return false;
  }
  // In the journal already open: a journal opened for it would map every
  // file's tail besides.
  std::string newest;
  looked_ = now;
  *failure = journal->Newest(position_, &newest);
  if (!failure->ok()) return false;
  const JournalSequence at = SequenceOf(position_), to = SequenceOf(newest);
  if (newest.empty() || newest == position_ || (at.id == to.id && to.number <= at.number)) return false;
  candidate_ = std::move(newest);
  return true;
}

void NativeJournalReader::PassTo(JournalEntries* out, const std::string& cursor) {
  const JournalSequence to = SequenceOf(cursor);
  // The entries between and the newest entry itself.
  if (to.id == sequence_id_ && to.number > sequence_number_) {
    out->LeftOut(JournalEntries::Rule::kSelection, to.number - sequence_number_);
  }
  Account(to);
  position_ = cursor;
  out->PassedTo(cursor);
}

Status NativeJournalReader::Open(JournalEntries* out, std::unique_ptr<NativeJournal>* journal) {
  Status s = NativeJournal::Open(options_, journal);
  if (!s.ok()) return s;
  if (!(*journal)->HasFiles()) {
    Status short_of = DescriptorsShort(env_);
    journal->reset();
    if (!short_of.ok()) return short_of;
    return Status::Error(
        "no journal file can be read (does the agent need root, or membership of the systemd-journal group?)");
  }
  if (!position_.empty()) {
    NativeJournal::Seek where;
    std::string newest;
    s = (*journal)->SeekAfter(position_, &where, &newest);
    if (s.ok()) Sought(out, where, newest);
    if (s.sys_errno() != EINVAL) return s;
    Logf("journald: the journal refused cursor %s; reading new entries only", position_.c_str());
    position_.clear();
    out->ForgetCursor();
  }
  std::string newest;
  return (*journal)->SeekToEnd(&newest);
}

void NativeJournalReader::Sought(JournalEntries* out, NativeJournal::Seek where, const std::string& newest) {
  switch (where) {
    case NativeJournal::Seek::kAfterCursor:
      return;
    case NativeJournal::Seek::kCursorGone:
      // Told with the entry read next, when it is known how much is gone.
      gone_cursor_ = position_;
      return;
    case NativeJournal::Seek::kPastTheEnd:
      Log(CursorPastTheEndLine(position_, newest));
      out->CursorNotFound();
      if (!newest.empty()) position_ = newest;
      Account(SequenceOf(position_));
      return;
  }
}

void NativeJournalReader::Account(const JournalSequence& now) {
  if (now.id != sequence_id_) sequence_id_.assign(now.id);
  sequence_number_ = now.number;
}

void NativeJournalReader::Entered(JournalEntries* out, const JournalSequence& now) {
  uint64_t missing = EntriesBetween({sequence_id_, sequence_number_}, now);
  // Entries skipped as unreadable since the last one read are counted as such.
  missing -= std::min(missing, skipped_since_entry_);
  skipped_since_entry_ = 0;
  Account(now);
  // With matches, the journal itself passes over the entries they leave out.
  const bool selective = !options_.matches.empty();
  if (missing > 0) {
    if (selective) {
      out->LeftOut(JournalEntries::Rule::kSelection, missing);
    } else {
      out->Lost(missing);
    }
  }
  if (gone_cursor_.has_value()) {
    Log(CursorGoneLine(*gone_cursor_, entry_.cursor(), selective));
    out->CursorNotFound();
    gone_cursor_.reset();
  } else if (missing > 0 && !selective) {
    Tell(&lost_, missing,
         "journald: %llu journal entries were lost before they could be read (vacuumed, damaged or cut off "
         "first)");
  }
}

void NativeJournalReader::Tell(Untold* untold, uint64_t n, const char* format) {
  untold->count += n;
  const Env::SteadyTime now = env_->SteadyNow();
  if (untold->told && now - *untold->told < kUnreadableLogEvery) return;
  Logf(format, static_cast<unsigned long long>(untold->count));
  untold->count = 0;
  untold->told = now;
}

void NativeJournalReader::Follow(JournalEntries* out, const StopSignal& stop) {
  position_ = out->cursor();
  Account(SequenceOf(position_));
  bool failing = false;  // a failure was logged and reading has not worked since
  while (!stop.given()) {
    std::unique_ptr<NativeJournal> journal;
    faults_ = MappedFileFaults();
    Status s = Open(out, &journal);
    if (Faulted(out)) continue;
    if (s.ok()) {
      if (failing) {
        Log("journald: reading the journal");
        out->Reading(true);
      }
      failing = false;
      switch (Read(journal.get(), out, stop, &s)) {
        case Outcome::kStopped:
          return;
        case Outcome::kReopen:
          continue;
        case Outcome::kFailed:
          break;
      }
    }
    journal.reset();
    if (!failing) {
      Logf("journald: %s; trying again every %s", s.message().c_str(), FormatDuration(kRetryDelay).c_str());
      out->Reading(false);
      failing = true;
    }
    if (env_->SleepFor(stop, kRetryDelay)) return;
  }
}

bool NativeJournalReader::Faulted(JournalEntries* out) {
  const uint64_t faults = MappedFileFaults();
  if (faults == faults_) return false;
  faults_ = faults;
  out->Flush();
  std::string file = LastFaultedFile();
  if (told_cut_.size() >= kToldCutFiles) told_cut_.clear();
  if (told_cut_.insert(file).second) {
    Logf("journald: the journal file %s was cut short while it was read (truncated, or a failing disk); its "
         "entries past the cut are lost; reading on after the last entry read",
         file.c_str());
  }
  return true;
}

NativeJournalReader::Outcome NativeJournalReader::Read(NativeJournal* journal, JournalEntries* out,
                                                       const StopSignal& stop, Status* failure) {
  pollfd fds[2] = {{journal->fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  uint64_t entries = 0, bytes = 0;
  for (;;) {
    if (stop.given()) {
      out->Flush();
      return Outcome::kStopped;
    }
    if (entries >= kReopenEntries || bytes >= kReopenBytes) return Outcome::kReopen;
    NativeJournal::Read read;
    *failure = journal->Next(&entry_, &read);
    // What sd-journal read of a file cut short may be the zeros put in its
    // place: nothing of it is handed over.
    if (Faulted(out)) return Outcome::kReopen;
    if (!failure->ok()) {
      out->Flush();
      return Outcome::kFailed;
    }
    switch (read) {
      case NativeJournal::Read::kEntry:
        ++entries;
        bytes += entry_.LineSize();
        position_.assign(entry_.cursor());
        candidate_.reset();
        Entered(out, journal->sequence());
        if (entry_.oversized()) {
          Log("journald: skipped an entry longer than 1 MiB");
          out->Skipped(JournalEntries::Skip::kTooLong);
        } else if (!exclusion_.empty() &&
                   exclusion_.Excludes([this](const std::string& name, const std::string& value) {
                     return entry_.Holds(name, value);
                   })) {
          out->LeftOut(JournalEntries::Rule::kMatch, 1);
          out->PassedTo(entry_.cursor());
        } else if (!entry_.SortedTexts(&texts_) || !out->Texts(&texts_)) {
          entry_.Emit(out->Begin());
          out->End();
        }
        break;
      case NativeJournal::Read::kSkipped:
        candidate_.reset();
        out->Skipped(JournalEntries::Skip::kUnreadable);
        ++skipped_since_entry_;
        Tell(&unreadable_, 1,
             "journald: skipped %llu journal entries that could not be read (a damaged file, or one removed "
             "while it was read)");
        break;
      case NativeJournal::Read::kEnd: {
        out->Flush();
        int look_ms = -1;
        if (candidate_.has_value()) {
          // Everything the matches take up to the newest entry looked up
          // has been read (the journal's changes taken in since).
          PassTo(out, *candidate_);
          candidate_.reset();
          out->Flush();
        } else if (LookForNewest(journal, &look_ms, failure)) {
          *failure = journal->Process();
          if (Faulted(out)) return Outcome::kReopen;
          if (!failure->ok()) return Outcome::kFailed;
          break;
        }
        if (Faulted(out)) return Outcome::kReopen;
        if (!failure->ok()) return Outcome::kFailed;
        int wait_ms = journal->WaitMilliseconds();
        if (look_ms >= 0 && (wait_ms < 0 || look_ms < wait_ms)) wait_ms = look_ms;
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
          *failure = Status::FromErrno(errno, "waiting for the journal");
          return Outcome::kFailed;
        }
        if (fds[1].revents != 0) return Outcome::kStopped;
        *failure = journal->Process();
        if (Faulted(out)) return Outcome::kReopen;
        if (!failure->ok()) return Outcome::kFailed;
        break;
      }
    }
  }
}

}  // namespace agent
