// The two journal readers side by side, through the agent as a process,
// the real systemd-journald and the development event server: the same
// entries become byte for byte the same events whichever reader reads them
// (but for "@timestamp", the moment each event was made), and an agent
// restarted with the other reader continues exactly where the first
// stopped, in both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/journal_cursor.h"
#include "tests/support/test_journald.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test sends entries marked with its own tag, starts an agent with the chosen reader, polls
// the event server until the expected entries arrive, and stops the agent. Where an agent begins
// is decided by state.json, which a test either writes before the start or leaves as the previous
// agent saved it. Entries are read back from the journal first wherever a start point depends on
// their being stored. Received lines are filtered by the tag, then matched by cursor or by
// MESSAGE.
constexpr char kSyslogSocket[] = "/run/systemd/journal/dev-log";

// Gives "" for a missing key, a value that is not a string and an event that is not an object, so
// callers can't tell these from an empty value.
std::string Member(const JsonValue& event, const std::string& key) {
  if (!event.is_object()) return "";
  for (const auto& [k, v] : event.as_object()) {
    if (k == key && v.is_string()) return v.as_string();
  }
  return "";
}

// The event's line with its "@timestamp" value blanked.
std::string WithoutTimestamp(std::string line) {
  const std::string key = R"("@timestamp":")";
  size_t at = line.find(key);
  if (at == std::string::npos) return line;
  at += key.size();
  // Here at is the first character of the value, and the erase stops before its closing quote:
  // "@timestamp":"T1","a":1 becomes "@timestamp":"","a":1.
  line.erase(at, line.find('"', at) - at);
  return line;
}

// Each test gets a new fixture object, so only the static cases_ carries over from one test to the
// next.
class JournalReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(journald_.ready()) << "no systemd-journald could be started";
    ASSERT_TRUE(server_.started());
    // The process id and the counter keep tags apart between runs and between tests: process 812
    // uses jrt812x0, then jrt812x1.
    tag_ = "jrt" + std::to_string(::getpid()) + "x" + std::to_string(cases_++);
  }

  // Replaces agent.json but leaves state.json alone, so the agent goes on from whatever state is
  // there. A missing start message is only recorded as a failure, because ASSERT_TRUE can't be
  // used in a function that returns a value.
  std::unique_ptr<AgentProcess> StartAgent(const std::string& reader) {
    dir_.Write("agent.json", R"({"server_url":")" + server_.url() + R"(","api_key":")" + server_.api_key() +
                                 R"(","agent_id":"a1","enable_journald":true,"batch_interval_seconds":1,)"
                                 R"("journal_reader":")" +
                                 reader + R"("})");
    auto agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
    EXPECT_TRUE(agent->WaitForOutput("linux-agent started", seconds(10))) << agent->Stdout();
    return agent;
  }

  // Waits for the exit, so the next agent never runs beside this one. A failed ASSERT_TRUE here
  // leaves only this helper, not the test that called it.
  void Stop(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(seconds(20));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent->Stdout();
  }

  void Send(TestJournald::Fields fields) {
    fields.emplace_back("E2E_RUN", tag_);
    Status s = TestJournald::Send(fields);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // The cursor of this test's entry whose MESSAGE is message, once journald
  // has stored it.
  std::string CursorOf(const std::string& message) {
    std::string cursor;
    EXPECT_TRUE(WaitFor(
        [&] {
          JsonValue v;
          if (!ParseJson(Output({"journalctl", "-o", "json", "E2E_RUN=" + tag_, "MESSAGE=" + message}), &v).ok()) {
            return false;
          }
          cursor = Member(v, "__CURSOR");
          return !cursor.empty();
        },
        milliseconds(10000)));
    // Still empty if the wait timed out, which is why callers assert on the cursor before using
    // it.
    return cursor;
  }

  // This test's events the server received, from the index-th on: by
  // cursor, the line without its timestamp.
  std::map<std::string, std::string> Received(size_t from, std::map<std::string, int>* counts = nullptr) {
    std::map<std::string, std::string> by_cursor;
    std::vector<std::string> lines = server_.EventLines();
    for (size_t i = from; i < lines.size(); ++i) {
      JsonValue v;
      if (!ParseJson(lines[i], &v).ok()) continue;
      // Entries made through systemd-cat and logger have no E2E_RUN field; they are known by an
      // identifier that begins with the tag.
      if (Member(v, "E2E_RUN") != tag_ && Member(v, "SYSLOG_IDENTIFIER").rfind(tag_, 0) != 0) continue;
      by_cursor[Member(v, "__CURSOR")] = WithoutTimestamp(lines[i]);
      // The map keeps one line per cursor, so a repeated event shows only in these counts. They
      // are added to what the caller passes in, so polling needs a new map each time.
      if (counts != nullptr) (*counts)[Member(v, "MESSAGE")]++;
    }
    return by_cursor;
  }

  TestJournald journald_;
  EventServer server_;
  TempDir dir_;
  std::string tag_;
  static inline int cases_ = 0;
};

TEST_F(JournalReadersTest, TheSameEntriesMakeByteIdenticalEvents) {
  Send({{"MESSAGE", "marker"}});
  const std::string marker = CursorOf("marker");
  ASSERT_FALSE(marker.empty());

  std::string big_text(100000, 't'), big_binary(100000, '\0');
  for (size_t i = 0; i < big_text.size(); ++i) big_text[i] = static_cast<char>('a' + i % 26);
  // Multiplying by 7 and keeping the low byte runs through all 256 byte values, zero included,
  // before it repeats: 0, 7, 14 and so on to 252, then 3.
  for (size_t i = 0; i < big_binary.size(); ++i) big_binary[i] = static_cast<char>(i * 7);
  // Fields are a list and not a map, so one name can occur several times in an entry. The value
  // with a zero byte inside is given its length, 14, as it would otherwise end at that byte.
  const TestJournald::Fields entries[] = {
      {{"MESSAGE", "plain text"}, {"SYSLOG_IDENTIFIER", tag_ + "-native"}},
      {{"MESSAGE", "tab\there and\na line feed"}, {"PRIORITY", "6"}},
      {{"MESSAGE", "quote \" backslash \\ slash / <tag> & more"}},
      {{"MESSAGE", std::string("bytes \x01\x02\xff\0 end", 14)}},
      {{"MESSAGE", "invalid UTF-8 caf\xe9"}, {"OVERLONG", "\xc0\xaf"}, {"SURROGATE", "\xed\xa0\x80"}},
      {{"MESSAGE", "control characters \x1b[31mred\x1b[0m"}, {"DEL", "a\x7f"}, {"C1", "\xc2\x85"}},
      {{"MESSAGE", "noncharacters"}, {"FDD0", "\xef\xb7\x90"}, {"FFFE", "\xef\xbf\xbe"}, {"EMOJI", "\xf0\x9f\x98\x80"},
       {"LINE_SEPARATOR", "\xe2\x80\xa8"}},
      {{"MESSAGE", "repeated fields"}, {"REP", "one"}, {"REP", "two"}, {"REP", "bin\x01"}, {"REP", ""}},
      {{"MESSAGE", "repeated identifier"}, {"SYSLOG_IDENTIFIER", tag_ + "-a"}, {"SYSLOG_IDENTIFIER", tag_ + "-b"}},
      {{"MESSAGE", "empty values"}, {"EMPTY", ""}, {"SYSLOG_IDENTIFIER", ""}},
      {{"MESSAGE", "five thousand bytes"}, {"BIG", std::string(5000, 'f')}},
      {{"MESSAGE", "a hundred thousand bytes"}, {"BIG", big_text}},
      {{"MESSAGE", "a hundred thousand binary bytes"}, {"BIG", big_binary}},
      {{"MESSAGE", "the agent's own keys"}, {"PROVIDER", "own provider"}, {"COMPUTER", "own host"},
       {"CHANNEL", "own channel"}},
      {{"MESSAGE", "numbers stay text"}, {"NUMBER", "42"}, {"FLOAT", "1.5e3"}},
  };
  for (const auto& fields : entries) Send(fields);
  // Two MiB in one value: both readers skip it.
  std::string huge = "MESSAGE=" + std::string(2 << 20, 'h'), run = "E2E_RUN=" + tag_;
  // The huge entry carries the tag as well, so a reader that shipped it would push the count past
  // the expected number.
  iovec iov[2] = {{huge.data(), huge.size()}, {run.data(), run.size()}};
  ASSERT_EQ(sd_journal_sendv(iov, 2), 0);
  ASSERT_EQ(Output({"sh", "-c", "printf 'from stdout\\twith a tab\\n' | systemd-cat -t " + tag_ + "-cat"}), "");
  // The socket is named outright, so the entry does not depend on where logger would write by
  // default.
  ASSERT_EQ(Output({"logger", "-u", kSyslogSocket, "-t", tag_ + "-syslog", "from syslog"}), "");
  Send({{"MESSAGE", "end"}});
  ASSERT_FALSE(CursorOf("end").empty());
  // 15 + 3 = 18; the huge entry is left out.
  const size_t want = std::size(entries) + 3;  // with stdout, syslog and the end

  std::map<std::string, std::map<std::string, std::string>> by_reader;
  for (const std::string reader : {"journalctl", "native"}) {
    SCOPED_TRACE(reader);
    // Puts the second reader back at the marker, in place of the position the first one saved.
    dir_.Write("state.json", encodeState(state{marker, -1}));
    const size_t from = server_.EventLines().size();
    auto agent = StartAgent(reader);
    ASSERT_TRUE(WaitFor([&] { return Received(from).size() >= want; }, milliseconds(30000)))
        << Received(from).size() << " of " << want << "\n"
        << agent->Stdout();
    Stop(agent.get());
    EXPECT_THAT(agent->Stdout(), ::testing::HasSubstr("journald: skipped an entry longer than 1 MiB"));
    by_reader[reader] = Received(from);
  }
  EXPECT_EQ(by_reader["journalctl"].size(), want);
  EXPECT_EQ(by_reader["native"].size(), want);
  // The sizes are compared before this loop because looking up a cursor the native reader lacks
  // adds an empty line to its map; that empty line then fails the comparison and names the cursor.
  for (const auto& [cursor, line] : by_reader["journalctl"]) {
    EXPECT_EQ(by_reader["native"][cursor], line) << cursor;
  }
}

// No state is written here, so each agent after the first depends on what the one before it saved.
// Four agents run in turn, and a fifth ships the last gap: 4 * (30 + 15) = 180 entries in all,
// each expected once.
TEST_F(JournalReadersTest, SwitchingReadersEitherWayShipsEveryEntryOnce) {
  Send({{"MESSAGE", "before"}});
  ASSERT_FALSE(CursorOf("before").empty());
  // Each agent ships what the previous one left, then what comes while it
  // runs; "gap" entries come while no agent runs.
  const std::string readers[] = {"journalctl", "native", "journalctl", "native"};
  std::vector<std::string> sent;
  int n = 0;
  auto send = [&](const std::string& what, int count) {
    // n runs on across calls, so no message is used twice: run-0 to run-29, gap-30 to gap-44, then
    // run-45.
    for (int i = 0; i < count; ++i, ++n) {
      sent.push_back(what + "-" + std::to_string(n));
      Send({{"MESSAGE", sent.back()}});
    }
  };
  for (size_t r = 0; r < std::size(readers); ++r) {
    SCOPED_TRACE(readers[r]);
    auto agent = StartAgent(readers[r]);
    if (r == 0) {
      // A first start begins after the newest entry: probe until one ships.
      ASSERT_TRUE(WaitFor(
          [&] {
            // Probes are sent again on every poll and may arrive any number of times, so they stay
            // out of sent.
            Send({{"MESSAGE", "probe"}});
            std::map<std::string, int> counts;
            Received(0, &counts);
            return counts["probe"] > 0;
          },
          milliseconds(20000)));
    }
    send("run", 30);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::map<std::string, int> counts;
          Received(0, &counts);
          return counts[sent.back()] > 0;
        },
        milliseconds(20000)))
        << agent->Stdout();
    Stop(agent.get());
    send("gap", 15);
    // The gap must be stored before the next agent starts, or its entries could arrive as new ones
    // while that agent runs.
    ASSERT_FALSE(CursorOf(sent.back()).empty());
  }
  auto agent = StartAgent("journalctl");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::map<std::string, int> counts;
        Received(0, &counts);
        return counts[sent.back()] > 0;
      },
      milliseconds(20000)));
  Stop(agent.get());

  // Counted over the lines of all five agents: an entry lost at a switch gives 0, one shipped by
  // two agents gives 2.
  std::map<std::string, int> counts;
  Received(0, &counts);
  EXPECT_EQ(counts.count("before"), 0u);
  for (const std::string& m : sent) EXPECT_EQ(counts[m], 1) << m;
}

TEST_F(JournalReadersTest, AStaleCursorInTheStateGoesOnAtTheFirstEntryAfterItsPlace) {
  std::vector<std::string> sent;
  auto send = [&](const std::string& message) {
    sent.push_back(message);
    Send({{"MESSAGE", message}});
  };
  send("stale place");
  send("stale next");
  const std::string place = CursorOf("stale place"), next = CursorOf("stale next");
  ASSERT_FALSE(next.empty());
  struct Case {
    const char* name;
    std::string cursor;
    bool from_place;  // the entries from "stale place" on arrive, or only those sent once it runs
    std::string told;
  } cases[] = {
      {"of another boot", OtherBootCursor(place), true,
       "journald: the entry of cursor " + OtherBootCursor(place) + " is no longer in the journal"},
      {"past the newest entry", FutureCursor(next), false,
       "journald: cursor " + FutureCursor(next) + " is past the newest entry of the journal"},
  };
  for (const std::string reader : {"journalctl", "native"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(reader + ", " + c.name);
      dir_.Write("state.json", encodeState(state{c.cursor, -1}));
      const size_t from = server_.EventLines().size();
      // Taken before the fresh entry is added. In the first round sent holds two entries and all
      // three are expected; in the second it holds three, so first is 3 and only the new one is
      // expected.
      const size_t first = c.from_place ? 0 : sent.size();
      auto agent = StartAgent(reader);
      // The fresh entry must come after this message: with a cursor past the newest entry, only
      // what is sent once the agent has settled its place is expected.
      ASSERT_TRUE(agent->WaitForOutput(c.told, seconds(10))) << agent->Stdout();
      send("fresh " + reader + " " + c.name);
      std::vector<std::string> got;
      ASSERT_TRUE(WaitFor(
          [&] {
            // Rebuilt from the server's lines on each poll, keeping their order and any repeats.
            got.clear();
            std::vector<std::string> lines = server_.EventLines();
            for (size_t i = from; i < lines.size(); ++i) {
              JsonValue v;
              if (ParseJson(lines[i], &v).ok() && Member(v, "E2E_RUN") == tag_) got.push_back(Member(v, "MESSAGE"));
            }
            return !got.empty() && got.back() == sent.back();
          },
          milliseconds(20000)))
          << agent->Stdout();
      Stop(agent.get());
      // Comparing the whole lists catches entries that are missing, repeated, out of order or from
      // before the expected start.
      EXPECT_EQ(got, std::vector<std::string>(sent.begin() + static_cast<long>(first), sent.end()));
    }
  }
}

}  // namespace
}  // namespace agent::testing
