/*
 * Feeds journal entries into a JournalEntries until told to stop. Follow alternates between
 * OpenAt, which opens and places the journal, and Read, which hands entries over until the stop or
 * a failure. After a failure the journal is dropped and the next round places a new one by the
 * cursor held in the JournalEntries, so the reader keeps no position of its own.
 */
#include "agents/linux/native_journal_reader.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "agents/common/logger.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kRetryDelay(1);

}  // namespace

NativeJournalReader::NativeJournalReader(size_t line_limit, NativeJournal::Options options)
    : options_(std::move(options)), entry_(line_limit) {
  // A value this long makes its entry's line too long anyway, so sd-journal
  // need not unpack more of it.
  options_.field_limit = line_limit;
}

// An empty string also stands for a failure to open or to seek; the error itself is dropped.
std::string NativeJournalReader::NewestCursor(const StopSignal&) {
  std::unique_ptr<NativeJournal> journal;
  std::string newest;
  if (!NativeJournal::Open(options_, &journal).ok() || !journal->SeekToEnd(&newest).ok()) return "";
  return newest;
}

Status NativeJournalReader::OpenAt(JournalEntries* out, std::unique_ptr<NativeJournal>* journal) {
  Status s = NativeJournal::Open(options_, journal);
  if (!s.ok()) return s;
  // An open that succeeds may still have found no file. Going on would leave Follow waiting in
  // Read instead of trying again.
  if (!(*journal)->HasFiles()) {
    journal->reset();
    return Status::Error(
        "no journal file can be read (does the agent need root, or membership of the systemd-journal group?)");
  }
  if (!out->cursor().empty()) {
    s = (*journal)->SeekAfter(out->cursor());
    if (s.ok()) return s;
    // Only EINVAL counts as a refused cursor. After other errors the cursor is kept, so Follow's
    // next try starts from the same place.
    if (s.sys_errno() != EINVAL) return s;
    Logf("journald: the journal refused cursor %s; reading new entries only", out->cursor().c_str());
    out->ForgetCursor();
  }
  std::string newest;
  return (*journal)->SeekToEnd(&newest);
}

bool NativeJournalReader::Follow(JournalEntries* out, const StopSignal& stop) {
  bool failing = false;  // a failure was logged and reading has not worked since
  while (!stop.given()) {
    std::unique_ptr<NativeJournal> journal;
    Status s = OpenAt(out, &journal);
    if (s.ok()) {
      if (failing) Log("journald: reading the journal");
      failing = false;
      s = Read(journal.get(), out, stop);
      if (s.ok()) return true;  // stopped
    }
    journal.reset();
    if (!failing) {
      Logf("journald: %s; trying again every %s", s.message().c_str(), FormatDuration(kRetryDelay).c_str());
      failing = true;
    }
    if (stop.WaitFor(kRetryDelay)) return true;
  }
  return true;
}

Status NativeJournalReader::Read(NativeJournal* journal, JournalEntries* out, const StopSignal& stop) {
  // The stop signal's descriptor comes second; the check after poll relies on that index.
  pollfd fds[2] = {{journal->fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    if (stop.given()) {
      out->Flush();
      return Status();
    }
    NativeJournal::Read read;
    Status s = journal->Next(&entry_, &read);
    if (!s.ok()) {
      out->Flush();
      return s;
    }
    switch (read) {
      case NativeJournal::Read::kEntry:
        if (entry_.oversized()) {
          Log("journald: skipped an entry longer than 1 MiB");
        } else {
          entry_.Emit(out->Begin());
          out->End();
        }
        break;
      case NativeJournal::Read::kSkipped:
        break;
      case NativeJournal::Read::kEnd:
        // Flushed before a wait that may be long; the returns below then need no flush of their
        // own.
        out->Flush();
        // A timeout or an interrupting signal is no failure: both go on to Process and then Next.
        if (::poll(fds, 2, journal->WaitMilliseconds()) < 0 && errno != EINTR) {
          return Status::FromErrno(errno, "waiting for the journal");
        }
        if (fds[1].revents != 0) return Status();
        s = journal->Process();
        if (!s.ok()) return s;
        break;
    }
  }
}

}  // namespace agent
