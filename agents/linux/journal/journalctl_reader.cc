#include "agents/linux/journal/journalctl_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/linux/journal/journal_event.h"
#include "agents/linux/journal/journal_sequence.h"
#include "agents/common/base/subprocess.h"
#include "agents/linux/source_limits.h"

namespace agent {
namespace {

// Room for what journalctl writes during one kGather at its fastest (some
// 40 MB/s), so that the collector reads it in one go.
constexpr size_t kInitialBuffer = 256 * 1024;
// journalctl writes its output 4 KiB at a time (its stdio buffer for a
// pipe), a few entries each. Woken by every write, the collector would
// spend more time in the kernel (a poll, a read, two context switches per
// few entries) than on the entries themselves. Once it has read the pipe
// dry it lets the output gather this long before it looks again; an entry
// that comes after a quiet spell is still read at once.
constexpr std::chrono::milliseconds kGather(4);
// The pipe holds what journalctl writes meanwhile, so that it does not wait
// on the collector (the kernel's default is 64 KiB; 1 MiB is the most an
// unprivileged process may ask for).
constexpr int kPipeSize = 1024 * 1024;
constexpr std::chrono::seconds kFirstRestartDelay(1);
constexpr std::chrono::seconds kMaxRestartDelay(60);
// The pause before a restart is on the Env's clock. The two bounds below
// are on the real one: they bound waits on a real child's pipe and exit.
//
// How long a child whose output has ended may take to exit before it is
// killed: journalctl exits right after closing its output.
constexpr std::chrono::seconds kExitGrace(1);
// How long the first start waits for the newest entry's cursor.
constexpr std::chrono::seconds kNewestCursorLimit(5);
// With a selection, how long journalctl must have written nothing before
// the reader looks whether reading may pass the newest entry (one or two
// short journalctl runs).
constexpr std::chrono::seconds kLookAfter(5);

}  // namespace

JournalctlReader::JournalctlReader(Env* env, JournalSelection selection)
    : env_(env), selection_(std::move(selection)), exclusion_(selection_.exclude_matches) {
  for (const JournalExclusion::Field& f : exclusion_.fields()) excluded_fields_.push_back("\"" + f.name + "\":");
}

std::string JournalctlReader::NewestCursor(const StopSignal& stop) {
  std::vector<std::string> argv = {"journalctl", "-o", "json"};
  if (!selection_.journal_namespace.empty()) argv.push_back("--namespace=" + selection_.journal_namespace);
  argv.insert(argv.end(), {"-n", "1"});
  std::string cursor;
  LastEntryCursor(std::move(argv), stop, &cursor);
  return cursor;
}

std::vector<std::string> JournalctlReader::Command(std::vector<std::string> args, bool selected) const {
  std::vector<std::string> argv = {"journalctl", "-o", "json", "--all"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Last: journalctl takes the words after its options as matches.
  if (selected) {
    std::vector<std::string> options = selection_.JournalctlOptions();
    argv.insert(argv.end(), options.begin(), options.end());
  } else if (!selection_.journal_namespace.empty()) {
    argv.push_back("--namespace=" + selection_.journal_namespace);
  }
  return argv;
}

bool JournalctlReader::LastEntryCursor(std::vector<std::string> argv, const StopSignal& stop, std::string* cursor) {
  cursor->clear();
  std::unique_ptr<Subprocess> child;
  if (!env_->StartChild({.argv = std::move(argv)}, &child).ok()) return false;
  // journalctl answers this at once; a stand-in that keeps its output open
  // (or a stop) must not hold the collector up.
  const auto deadline = std::chrono::steady_clock::now() + kNewestCursorLimit;
  std::string out;
  char buf[65536];
  bool ended = false;
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  while (out.size() <= kMaxRecordBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || fds[1].revents != 0) break;
    ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  int status;
  if (!ended || !child->WaitUntil(std::chrono::steady_clock::now() + kExitGrace, &status)) {
    child->Signal(SIGKILL);
    child->Wait();
    ended = false;
  }
  // The last complete line is the entry.
  size_t end = out.rfind('\n');
  if (end != std::string::npos) {
    size_t begin = out.rfind('\n', end == 0 ? 0 : end - 1);
    begin = (begin == std::string::npos || begin >= end) ? 0 : begin + 1;
    std::string_view line = std::string_view(out).substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    JsonValue entry;
    if (parser_.Parse(line, &entry).ok()) *cursor = stringField(entry, {"__CURSOR"});
  }
  return !cursor->empty() || (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void JournalctlReader::Follow(JournalEntries* out, const StopSignal& stop) {
  std::chrono::seconds delay = kFirstRestartDelay;
  // Why the last start failed; empty when it worked.
  std::string start_failure;
  while (!stop.given()) {
    // Without --all, journalctl writes every field longer than 4096 bytes
    // (a long message, a stack trace) as null, which would drop it.
    std::vector<std::string> args = {"-f"};
    const bool with_cursor = !out->cursor().empty();
    if (with_cursor) {
      // Following without --no-tail, journalctl writes only ten entries
      // after the cursor and holds the rest back until something new is
      // logged.
      std::vector<std::string> from = After(out, stop);
      args.insert(args.end(), from.begin(), from.end());
      args.push_back("--no-tail");
    } else {
      args.insert(args.end(), {"-n", "0"});
    }
    std::vector<std::string> argv = Command(std::move(args), true);
    std::unique_ptr<Subprocess> child;
    Status s = env_->StartChild({.argv = std::move(argv)}, &child);
    if (!s.ok()) {
      // journalctl may come (a package installed, descriptors freed): the
      // reader keeps trying rather than leave the journal unshipped for
      // good while the agent looks alive. Each cause is logged once.
      out->Reading(false);
      if (s.message() != start_failure) {
        Logf("journald: starting journalctl: %s (trying again in %s, then less often, up to every %s)",
             s.message().c_str(), FormatDuration(delay).c_str(), FormatDuration(kMaxRestartDelay).c_str());
        start_failure = s.message();
      }
      if (env_->SleepFor(stop, delay)) return;
      delay = std::min(delay * 2, kMaxRestartDelay);
      continue;
    }
    out->Reading(true);
    if (!start_failure.empty()) {
      Log("journald: started journalctl");
      start_failure.clear();
      delay = kFirstRestartDelay;
    }

    Run run = readOutput(child.get(), out, stop);
    out->Flush();
    int status;
    if (!child->WaitUntil(std::chrono::steady_clock::now() + kExitGrace, &status)) {
      // It closed its output but lives on (or reading failed): this
      // reader no longer reads from it.
      child->Signal(SIGKILL);
      status = child->Wait();
    }
    if (run.stopped || stop.given()) return;

    if (run.entries > 0) delay = kFirstRestartDelay;
    Logf("journald: journalctl ended (%s); starting it again in %s",
         Subprocess::DescribeStatus(status).c_str(), FormatDuration(delay).c_str());
    // journalctl rejects a cursor it cannot parse by exiting at once with an
    // error; trying it again would keep the collector silent for good.
    if (with_cursor && run.lines == 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Logf("journald: journalctl refused cursor %s; reading new entries only", out->cursor().c_str());
      out->ForgetCursor();
    }
    if (env_->SleepFor(stop, delay)) return;
    out->ReaderRestarted();
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

std::vector<std::string> JournalctlReader::After(JournalEntries* out, const StopSignal& stop) {
  const std::string& cursor = out->cursor();
  // Where the cursor's entry stands: journalctl --cursor starts with it, or
  // with the first entry after its place when it is gone. After a cursor
  // that is gone, --after-cursor would skip that first entry, taking it for
  // the cursor's own; after one past the newest entry (the clock set back)
  // it would follow without ever writing an entry.
  std::string at;
  if (!LastEntryCursor(Command({"--cursor", cursor, "-n", "1"}, false), stop, &at) || at == cursor) {
    // journalctl refusing the cursor tells of it when it follows.
    return From(cursor, stop);
  }
  out->CursorNotFound();
  if (!at.empty()) {
    const bool selective = selection_.Narrows();
    Log(CursorGoneLine(cursor, at, selective));
    // With a selection the entry found may be one it leaves out; at the
    // cursor, journalctl starts with the first one after it that it takes.
    if (selective) return {"--cursor", cursor};
    if (const uint64_t lost = EntriesBetween(SequenceOf(cursor), SequenceOf(at)); lost > 0) out->Lost(lost);
    return {"--cursor", at};
  }
  const std::string newest = NewestCursor(stop);
  Log(CursorPastTheEndLine(cursor, newest));
  if (newest.empty()) return {"-n", "0"};
  return From(newest, stop);
}

std::vector<std::string> JournalctlReader::From(const std::string& cursor, const StopSignal& stop) {
  if (!selection_.Narrows()) return {"--after-cursor", cursor};
  // The cursor may be of an entry that the selection leaves out (reading
  // passed it); --after-cursor would then skip the first entry after it
  // that the selection takes, taking it for the cursor's own.
  std::string first;
  if (LastEntryCursor(Command({"--cursor", cursor, "-n", "1"}, true), stop, &first) && first != cursor) {
    return {"--cursor", cursor};
  }
  return {"--after-cursor", cursor};
}

void JournalctlReader::LookPast(JournalEntries* out, const StopSignal& stop) {
  const std::string cursor = out->cursor();
  if (cursor.empty()) return;
  const std::string newest = NewestCursor(stop);
  if (newest.empty() || newest == cursor) return;
  // An entry that the selection takes after the cursor is one journalctl
  // has yet to write: reading has not passed it.
  std::string last;
  if (!LastEntryCursor(Command({"--cursor", cursor, "-n", "2"}, true), stop, &last)) return;
  if (!last.empty() && last != cursor) return;
  out->PassedTo(newest);
  out->Flush();
}

bool JournalctlReader::Excluded(std::string_view line, JournalEntries* out) {
  bool named = false;
  for (const std::string& field : excluded_fields_) named = named || line.find(field) != std::string_view::npos;
  if (!named) return false;
  JsonValue entry;
  if (!parser_.Parse(line, &entry).ok() || !exclusion_.ExcludesJson(entry)) return false;
  out->LeftOut(JournalEntries::Rule::kMatch, 1);
  if (std::string cursor = stringField(entry, {"__CURSOR"}); !cursor.empty()) out->PassedTo(cursor);
  return true;
}

JournalctlReader::Run JournalctlReader::readOutput(Subprocess* child, JournalEntries* out,
                                                   const StopSignal& stop) {
  Run run;
  // Bytes [begin, end) of buf are read but not yet consumed; up to scanned
  // they hold no line feed.
  std::string buf(kInitialBuffer, '\0');
  size_t begin = 0, end = 0, scanned = 0;
  bool skipping = false;  // inside a line too long to keep: drop up to its line feed
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  // A smaller pipe only means more wake-ups.
  ::fcntl(child->stdout_fd(), F_SETPIPE_SZ, kPipeSize);
  const int quiet_ms = selection_.Narrows()
                           ? static_cast<int>(std::chrono::milliseconds(kLookAfter).count())
                           : -1;
  for (;;) {
    const int r = ::poll(fds, 2, quiet_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      Logf("journald: %s", Status::FromErrno(errno, "poll").message().c_str());
      return run;
    }
    if (r == 0) {
      LookPast(out, stop);
      continue;
    }
    if (fds[1].revents != 0) {
      // What is still in the pipe (up to its 1 MiB) stays unread: nothing
      // would take it now that the agent stops, and the next start reads
      // it again from the last accepted cursor.
      child->Signal(SIGKILL);
      run.stopped = true;
      return run;
    }
    if (fds[0].revents == 0) continue;

    const size_t room = buf.size() - end;
    ssize_t n = ::read(fds[0].fd, buf.data() + end, room);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Logf("journald: %s", Status::FromErrno(errno, "reading journalctl output").message().c_str());
      return run;
    }
    if (n == 0) {
      // A last line without a line feed counts too.
      if (!skipping && begin < end) handleLine(std::string_view(buf).substr(begin, end - begin), out, &run);
      return run;
    }
    end += static_cast<size_t>(n);

    while (const char* nl = static_cast<const char*>(std::memchr(buf.data() + scanned, '\n', end - scanned))) {
      size_t stop_at = static_cast<size_t>(nl - buf.data());
      if (skipping) {
        skipping = false;
      } else {
        handleLine(std::string_view(buf).substr(begin, stop_at - begin), out, &run);
      }
      begin = scanned = stop_at + 1;
    }
    out->Flush();
    // Read dry: the rest of a burst gathers in the pipe meanwhile (the stop
    // signal still ends the wait).
    if (static_cast<size_t>(n) < room) ::poll(&fds[1], 1, static_cast<int>(kGather.count()));
    scanned = end;
    if (begin == end) {
      begin = end = scanned = 0;
    } else if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        scanned = end;
        begin = 0;
      } else if (buf.size() < kMaxRecordBytes) {
        buf.resize(std::min(buf.size() * 2, kMaxRecordBytes));
      } else {
        if (!skipping) {
          Log("journald: skipped an entry longer than 1 MiB");
          out->Skipped(JournalEntries::Skip::kTooLong);
        }
        skipping = true;
        begin = end = scanned = 0;
      }
    }
  }
}

void JournalctlReader::handleLine(std::string_view line, JournalEntries* out, Run* run) {
  ++run->lines;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!exclusion_.empty() && Excluded(line, out)) {
    ++run->entries;
    return;
  }
  if (out->Line(line)) {
    ++run->entries;
    return;
  }
  JsonValue::Kind kind;
  if (!parser_.ParseMembers(line, &kind, out->Begin()).ok() ||
      (kind != JsonValue::Kind::kObject && kind != JsonValue::Kind::kNull)) {
    out->Skipped(JournalEntries::Skip::kUnreadable);
    return;
  }
  out->End();
  ++run->entries;
}

}  // namespace agent
