/*
 * Turns the server's events file into figures a test can judge. ReadReceived parses each finished
 * line into a Received, with IdAfter and CursorSeqnum pulling the numbers out of its text; Count
 * tallies these against the ids written, and Report prints the tally and raises the test failures.
 * WaitForAll repeats that path until nothing is lost or time runs out. No state is kept between
 * calls: the file is read afresh each time, so two calls may see different lengths of it.
 */
#include "tests/support/received_events.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test.h"

namespace agent::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

const JsonValue* Member(const JsonValue& e, std::string_view key) {
  if (!e.is_object()) return nullptr;
  for (const auto& [k, v] : e.as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

int64_t IdAfter(std::string_view text, const std::string& tag) {
  // The '-' must follow the tag directly, so with tag "run1" the text "run12-5" gives -1 and not
  // an id of another tag.
  if (text.size() <= tag.size() + 1 || text.compare(0, tag.size(), tag) != 0 || text[tag.size()] != '-') return -1;
  int64_t n = 0;
  for (size_t i = tag.size() + 1; i < text.size(); ++i) {
    // The digits may end at a quote or at the end of the text. With tag "t", t-12" gives 12, while
    // "t-12x" gives -1.
    if (text[i] < '0' || text[i] > '9') return text[i] == '"' ? n : -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

std::string Text(const JsonValue& e, std::string_view key) {
  const JsonValue* v = Member(e, key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

int64_t CursorSeqnum(const std::string& cursor) {
  size_t at = cursor.find(";i=");
  if (at == std::string::npos) return -1;
  // The 3 skips ";i=" itself. The number is hexadecimal and strtoull stops at the next ';', so
  // ";i=1f2e;" gives 7982.
  return static_cast<int64_t>(std::strtoull(cursor.c_str() + at + 3, nullptr, 16));
}

std::vector<Received> ReadReceived(const EventServer& server, const std::string& tag) {
  std::string text = ReadFileOrEmpty(server.events_path());
  std::vector<Received> out;
  size_t start = 0;
  // A last line without its newline is still being written and is left out; a later call picks it
  // up.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text.data() + start, nl - start);
    JsonValue e;
    Status s = ParseJson(line, &e);
    // The expectation does not end the loop: a bad line fails the test but still yields an entry,
    // so the entries stay in step with the lines of the file.
    EXPECT_TRUE(s.ok() && e.is_object()) << s.message() << " in " << line.substr(0, 200);
    Received r;
    r.end_byte = nl + 1;
    if (Text(e, "Channel") == "auditd") {
      r.source = Source::kAudit;
      std::string raw = Text(e, "AuditRaw");
      size_t key = raw.find("key=\"");
      if (key != std::string::npos) r.id = IdAfter(std::string_view(raw).substr(key + 5), tag);
    } else if (Text(e, "Channel") == "journald") {
      r.source = Source::kJournal;
      r.seqnum = CursorSeqnum(Text(e, "__CURSOR"));
      // The identifier must match as well as the message. Entries of other programs keep id -1,
      // though their seqnum is still recorded.
      if (Text(e, "SYSLOG_IDENTIFIER") == tag) r.id = IdAfter(Text(e, "MESSAGE") + "\"", tag);
    }
    out.push_back(r);
  }
  return out;
}

// With written = 3 and ids 0, 0, 2, 5 received, seen ends as {2, 0, 1}: received 4, duplicated 1,
// unknown 1, lost 1. An id that comes three times counts as two duplicates.
Tally Count(const std::vector<Received>& received, Source source, int64_t written) {
  std::vector<int> seen(written, 0);
  Tally t;
  t.written = written;
  for (const Received& r : received) {
    if (r.source != source || r.id < 0) continue;
    t.received++;
    // This bound check must come before seen is indexed, which has room for ids below written
    // only.
    if (r.id >= written) {
      t.unknown++;
    } else if (seen[r.id]++ > 0) {
      t.duplicated++;
    }
  }
  t.lost = std::count(seen.begin(), seen.end(), 0);
  return t;
}

Tally Report(const std::string& name, Source source, const std::vector<Received>& received, int64_t written) {
  Tally t = Count(received, source, written);
  std::string what = name + (source == Source::kAudit ? " audit" : " journal");
  if (t.lost > 0) {
    std::vector<bool> seen(written, false);
    for (const Received& r : received) {
      if (r.source == source && r.id >= 0 && r.id < written) seen[r.id] = true;
    }
    std::string ids;
    // Names at most 20 lost ids to keep the failure readable; t.lost still holds the full number.
    for (int64_t id = 0, shown = 0; id < written && shown < 20; ++id) {
      if (seen[id]) continue;
      ++shown;
      ids += ' ';
      ids += std::to_string(id);
    }
    ADD_FAILURE() << what << ": lost" << ids << (t.lost > 20 ? " ..." : "");
  }
  std::printf("[ fault ] %s: written=%lld received=%lld lost=%lld duplicated=%lld\n", what.c_str(),
              static_cast<long long>(t.written), static_cast<long long>(t.received),
              static_cast<long long>(t.lost), static_cast<long long>(t.duplicated));
  std::fflush(stdout);
  EXPECT_EQ(t.unknown, 0) << what << ": events that were never written";
  return t;
}

// Parsing everything the server holds is slow under a sanitizer, so the
// cheap line count goes first and the polls are spaced out.
bool WaitForAll(const EventServer& server, const std::string& tag, Source source, int64_t written,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string text = ReadFileOrEmpty(server.events_path());
    // Lines of other sources count here too, so enough lines is a necessary condition, not a
    // sufficient one; Count decides.
    if (std::count(text.begin(), text.end(), '\n') >= written &&
        Count(ReadReceived(server, tag), source, written).lost == 0) {
      return true;
    }
    // Tested after the look at the file, so even a zero timeout gets one full check.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Report("timed out", source, ReadReceived(server, tag), written);
  return false;
}

std::string Deliveries(const std::string& log) {
  std::string out;
  for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The view takes in the newline, so the kept lines join up unchanged.
    std::string_view line(log.data() + start, nl + 1 - start);
    if (line.find("heartbeat failed") == std::string_view::npos) out.append(line);
  }
  return out;
}

}  // namespace agent::testing
