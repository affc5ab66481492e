/*
 * Samples the agent's state file while it runs and afterwards checks the samples against what the
 * server had stored. The watcher's thread pairs each read of the state file with the size of the
 * events file, and Stop hands the pairs over. CheckSamples then replays them in time order: it
 * counts the events that fit within each recorded size and compares the saved positions with the
 * unbroken run of records from 0. It learns journal sequence numbers from the server's file, so it
 * has to run once the entries have arrived there.
 */
#include "tests/support/state_watcher.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "tests/support/received_events.h"
#include "tests/support/test.h"

namespace agent::testing {

std::optional<state> ParseStateLayout(const std::string& content) {
  JsonValue v;
  if (!ParseJson(content, &v).ok() || !v.is_object()) return std::nullopt;
  state s;
  for (const auto& [k, m] : v.as_object()) {
    if (k == "journald_cursor" && m.is_string()) {
      s.JournaldCursor = m.as_string();
    } else if (k == "auditd_file" && m.is_object()) {
      AuditdFile f;
      for (const auto& [fk, fv] : m.as_object()) {
        int64_t n = 0;
        // Checking the kind first keeps as_int64 to numbers; a number it cannot convert falls
        // through to the refusal below.
        const bool is_int = fv.kind() == JsonValue::Kind::kNumber && fv.as_int64(&n);
        if (fk == "device" && is_int) {
          f.device = static_cast<uint64_t>(n);
        } else if (fk == "inode" && is_int) {
          f.inode = static_cast<uint64_t>(n);
        } else if (fk == "modified_ns" && is_int) {
          f.modified_ns = n;
        } else if (fk == "head" && fv.is_string()) {
          f.head = std::strtoull(fv.as_string().c_str(), nullptr, 16);
        } else if (fk == "path" && fv.is_string()) {
          f.path = fv.as_string();
        } else {
          return std::nullopt;
        }
      }
      s.Auditd.file = f;
    } else if (k != "auditd_offset" || !m.as_int64(&s.Auditd.offset)) {
      return std::nullopt;
    }
  }
  // Parsing alone is too lenient: the bytes must be exactly what encodeState makes of the parsed
  // values, so a difference in spacing alone is refused.
  if (encodeState(s) != content) return std::nullopt;
  return s;
}

// The thread starts inside the initializer list and uses mu_ and samples_ at once. thread_ has to
// stay the last member, so that both exist before it starts and outlive it: its destructor stops
// and joins first.
StateWatcher::StateWatcher(std::string state_path, std::string events_path)
  : thread_([this, state_path = std::move(state_path), events_path = std::move(events_path)](
                std::stop_token stop) {
      while (!stop.stop_requested()) {
        StateSample s;
        s.at = std::chrono::steady_clock::now();
        // The state must be read before the size. The other way round, events stored and a
        // position saved between the two reads would look like a position ahead of the server.
        s.content = ReadFileOrEmpty(state_path);
        s.read = std::chrono::steady_clock::now();
        struct stat st;
        s.server_bytes = ::stat(events_path.c_str(), &st) == 0 ? st.st_size : 0;
        {
          MutexLock lock(&mu_);
          samples_.push_back(std::move(s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}

// Call it once: joining a thread that has already been joined throws.
std::vector<StateSample> StateWatcher::Stop() {
  thread_.request_stop();
  thread_.join();
  MutexLock lock(&mu_);
  return samples_;
}

void CheckSamples(const std::vector<StateSample>& samples, const EventServer& server, const Written& w) {
  std::vector<Received> received = ReadReceived(server, w.tag);
  // Journal sequence numbers of this case's entries, learnt from the server
  // (every entry reaches it in the end).
  std::vector<int64_t> seqnums(w.journal, -1);
  for (const Received& r : received) {
    if (r.source == Source::kJournal && r.id >= 0 && r.id < w.journal) seqnums[r.id] = r.seqnum;
  }
  std::vector<bool> have_audit(w.audit_ends.size()), have_journal(w.journal);
  size_t next = 0, audit_prefix = 0, journal_prefix = 0;
  bool saved_once = false;
  int torn = 0, ahead = 0;
  for (const StateSample& s : samples) {
    // next never goes back, as samples are in time order and the events file grows. An event
    // counts once its whole line lies within the size: with server_bytes 250, a line ending at 251
    // waits for a later sample.
    for (; next < received.size() && received[next].end_byte <= s.server_bytes; ++next) {
      const Received& r = received[next];
      if (r.id < 0) continue;
      if (r.source == Source::kAudit && r.id < static_cast<int64_t>(have_audit.size())) have_audit[r.id] = true;
      if (r.source == Source::kJournal && r.id < w.journal) have_journal[r.id] = true;
    }
    while (audit_prefix < have_audit.size() && have_audit[audit_prefix]) audit_prefix++;
    while (journal_prefix < have_journal.size() && have_journal[journal_prefix]) journal_prefix++;
    // Empty content is accepted only until the first save has been seen; after that it is parsed
    // like any other content.
    if (s.content.empty() && !saved_once) continue;
    saved_once = true;
    std::optional<state> st = ParseStateLayout(s.content);
    if (!st) {
      // Each torn read is counted, but only the first raises a failure, so one fault does not
      // flood the output.
      if (torn++ == 0) ADD_FAILURE() << "state file not in a valid layout: [" << s.content << "]";
      continue;
    }
    if (!w.audit_ends.empty()) {
      int64_t covered = audit_prefix == 0 ? 0 : w.audit_ends[audit_prefix - 1];
      if (st->Auditd.offset > covered && ahead++ == 0) {
        ADD_FAILURE() << "saved audit offset " << st->Auditd.offset << " passes line " << audit_prefix
                      << " (ends at " << covered << "), which the server does not hold";
      }
    }
    if (journal_prefix < seqnums.size() && seqnums[journal_prefix] >= 0 && !st->JournaldCursor.empty()) {
      // The cursor must stay below the first entry not held. With seqnums {40, 43, 47} and only
      // entry 0 held, 42 passes and 43 fails. An entry whose number was never learnt stays at -1
      // and is not checked.
      if (CursorSeqnum(st->JournaldCursor) >= seqnums[journal_prefix] && ahead++ == 0) {
        ADD_FAILURE() << "saved journal cursor " << st->JournaldCursor << " passes entry " << journal_prefix
                      << ", which the server does not hold";
      }
    }
  }
  std::printf("[ fault ] state file read %zu times: torn=%d ahead-of-server=%d\n", samples.size(), torn, ahead);
}

}  // namespace agent::testing
