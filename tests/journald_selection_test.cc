// Selecting journal entries at the source, through the agent as a process,
// a systemd-journald of the test's own journal namespace (which the agent
// reads with journal_namespace) and the development event server, with each
// reader: what each key selects, and a restart after a long stretch that
// the selection leaves out (the resume cursor has moved past it; nothing
// left out is shipped, nothing kept is lost or repeated).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "agents/linux/journal/journal_sequence.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/journal_namespace.h"
#include "tests/support/received_events.h"
#include "tests/support/test.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The value of one sample of the agent's /metrics on port, as written
// ("name{labels}"); -1 when it cannot be read.
double Sample(int port, const std::string& sample) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) return -1;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

class JournalSelectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Start()) << "no systemd-journald could be started for namespace " << ns_.name();
    ASSERT_TRUE(server_.started());
  }

  // selection: configuration members (with a leading comma).
  std::unique_ptr<AgentProcess> StartAgent(const std::string& selection) {
    dir_.Write("agent.json", R"({"server_url":")" + server_.url() + R"(","api_key":")" + server_.api_key() +
                                 R"(","agent_id":"a1","enable_journald":true,"batch_interval_seconds":1,)"
                                 R"("journal_reader":")" +
                                 GetParam() + R"(","journal_namespace":")" + ns_.name() + "\"" + selection + "}");
    auto agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
    EXPECT_TRUE(agent->WaitForOutput("linux-agent started", seconds(10))) << agent->Stdout();
    return agent;
  }

  void Stop(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGTERM));
    const int status = agent->Wait(seconds(20));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent->Stdout();
  }

  void Send(TestJournald::Fields fields) {
    Status s = ns_.Send(fields);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // The cursor of the entry whose MESSAGE is message, once journald has
  // stored it.
  std::string CursorOf(const std::string& message) {
    std::string cursor;
    EXPECT_TRUE(WaitFor([&] {
      JsonValue v;
      if (!ParseJson(ns_.Journalctl({"-o", "json", "MESSAGE=" + message}), &v).ok()) return false;
      cursor = Text(v, "__CURSOR");
      return !cursor.empty();
    }));
    return cursor;
  }

  // Starts the next run after the entry whose MESSAGE is message.
  void ResumeAfter(const std::string& message) {
    dir_.Write("state.json", R"({"journald_cursor":")" + CursorOf(message) + R"(","auditd_offset":-1})");
  }

  std::string SavedCursor() {
    JsonValue v;
    if (!ParseJson(dir_.Read("state.json"), &v).ok()) return "";
    return Text(v, "journald_cursor");
  }

  // The MESSAGEs the server received since from_, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    const std::vector<std::string> lines = server_.EventLines();
    for (size_t i = from_; i < lines.size(); ++i) {
      JsonValue v;
      if (ParseJson(lines[i], &v).ok()) out.push_back(Text(v, "MESSAGE"));
    }
    return out;
  }
  bool Received(const std::string& message) {
    const std::vector<std::string> got = Messages();
    return std::find(got.begin(), got.end(), message) != got.end();
  }

  JournalNamespace ns_;
  EventServer server_;
  TempDir dir_;
  size_t from_ = 0;
};

TEST_P(JournalSelectionTest, EachKeySelectsWhatJournalctlWould) {
  // Every entry carries an identifier, a priority and two fields of its own;
  // the last one is taken by every selection below, so that once it has
  // come everything before it has been read.
  struct Entry {
    const char* message;
    const char* identifier;
    const char* priority;
    const char* kind;
    const char* color;
  } entries[] = {
      {"a-err-x-red", "sel-a", "3", "x", "red"},     {"a-debug-y-red", "sel-a", "7", "y", "red"},
      {"b-warn-x-blue", "sel-b", "4", "x", "blue"},  {"c-crit-z-red", "sel-c", "2", "z", "red"},
      {"c-notice-y-blue", "sel-c", "5", "y", "blue"}, {"b-info-z-blue", "sel-b", "6", "z", "blue"},
  };
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> shipped;
  } cases[] = {
      {"identifiers", R"(,"journal_identifiers":["sel-a","sel-b"])",
       {"a-err-x-red", "a-debug-y-red", "b-warn-x-blue", "b-info-z-blue", "last"}},
      {"priority by name", R"(,"journal_priority":"warning")",
       {"a-err-x-red", "b-warn-x-blue", "c-crit-z-red", "last"}},
      {"priority by number", R"(,"journal_priority":2)", {"c-crit-z-red", "last"}},
      {"include matches", R"(,"journal_include_matches":["KIND=x","KIND=z","COLOR=red"])",
       {"a-err-x-red", "c-crit-z-red", "last"}},
      {"exclude matches", R"(,"journal_exclude_matches":["KIND=y","KIND=z","COLOR=blue"])",
       {"a-err-x-red", "a-debug-y-red", "b-warn-x-blue", "c-crit-z-red", "last"}},
      {"identifiers and priority together", R"(,"journal_identifiers":["sel-a","sel-b"],"journal_priority":"err")",
       {"a-err-x-red", "last"}},
      // Entries about a unit, as a daemon running as root writes them (the
      // unit's own, with _SYSTEMD_UNIT, need systemd as PID 1).
      {"units", R"(,"journal_units":["app"])", {"about app", "coredump of app", "last"}},
      {"every key", R"(,"journal_identifiers":["sel-a","sel-c"],"journal_priority":"debug",)"
                    R"("journal_include_matches":["COLOR=red"],"journal_exclude_matches":["KIND=z"])",
       {"a-err-x-red", "a-debug-y-red", "last"}},
  };
  const std::string start = "start-" + std::string(GetParam());
  Send({{"MESSAGE", start}});
  for (const Entry& e : entries) {
    Send({{"MESSAGE", e.message}, {"SYSLOG_IDENTIFIER", e.identifier}, {"PRIORITY", e.priority}, {"KIND", e.kind},
          {"COLOR", e.color}});
  }
  Send({{"MESSAGE", "about app"}, {"SYSLOG_IDENTIFIER", "sel-d"}, {"OBJECT_SYSTEMD_UNIT", "app.service"},
        {"PRIORITY", "6"}, {"KIND", "y"}, {"COLOR", "blue"}});
  Send({{"MESSAGE", "coredump of app"}, {"SYSLOG_IDENTIFIER", "sel-d"},
        {"MESSAGE_ID", "fc2e22bc6ee647b6b90729ab34a250b1"}, {"COREDUMP_UNIT", "app.service"}, {"PRIORITY", "6"},
        {"KIND", "y"}, {"COLOR", "blue"}});
  Send({{"MESSAGE", "of another unit"}, {"SYSLOG_IDENTIFIER", "sel-d"}, {"OBJECT_SYSTEMD_UNIT", "other.service"},
        {"PRIORITY", "6"}, {"KIND", "y"}, {"COLOR", "blue"}});
  Send({{"MESSAGE", "last"}, {"SYSLOG_IDENTIFIER", "sel-a"}, {"PRIORITY", "2"}, {"KIND", "x"}, {"COLOR", "red"},
        {"OBJECT_SYSTEMD_UNIT", "app.service"}});
  CursorOf("last");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    from_ = server_.EventLines().size();
    ResumeAfter(start);
    auto agent = StartAgent(c.members);
    EXPECT_TRUE(WaitFor([&] { return Received("last"); }, seconds(20))) << agent->Stdout();
    Stop(agent.get());
    EXPECT_EQ(Messages(), c.shipped);
  }
}

TEST_P(JournalSelectionTest, ARestartAfterALongStretchLeftOutDoesNotReadItAgain) {
  const std::string tag = std::string("keep-") + GetParam();
  Send({{"MESSAGE", "start"}});
  ResumeAfter("start");
  auto agent = StartAgent(R"(,"journal_identifiers":[")" + tag + R"("],"metrics_address":"127.0.0.1:0")");
  std::smatch port;
  const std::string out = agent->Stdout();
  ASSERT_TRUE(std::regex_search(out, port, std::regex("metrics: serving /metrics on 127\\.0\\.0\\.1:(\\d+)\n")))
      << out;
  Send({{"MESSAGE", "kept 1"}, {"SYSLOG_IDENTIFIER", tag}});
  ASSERT_TRUE(WaitFor([&] { return Received("kept 1"); }, seconds(20))) << agent->Stdout();
  for (int i = 0; i < 3000; ++i) Send({{"MESSAGE", "noise " + std::to_string(i)}, {"SYSLOG_IDENTIFIER", "noise"}});
  const std::string stretch_end = CursorOf("noise 2999");
  // The resume cursor moves past the stretch on its own (the journalctl
  // reader looks after 5 quiet seconds).
  EXPECT_TRUE(WaitFor([&] { return SavedCursor() == stretch_end; }, seconds(30)))
      << SavedCursor() << "\n" << agent->Stdout();
  // The native reader counts what the journal's matches passed over; what
  // journalctl leaves out the agent never sees.
  const int metrics = std::stoi(port[1]);
  const double selection =
      Sample(metrics, R"(linux_agent_excluded_records_total{source="journald",rule="selection"})");
  if (std::string(GetParam()) == "native") {
    EXPECT_GE(selection, 3000);
  } else {
    EXPECT_EQ(selection, 0);
  }
  EXPECT_EQ(Sample(metrics, R"(linux_agent_excluded_records_total{source="journald",rule="match"})"), 0);
  EXPECT_EQ(Sample(metrics, "linux_agent_journal_entries_lost_total"), 0);
  Stop(agent.get());
  EXPECT_EQ(SavedCursor(), stretch_end);
  std::string log = agent->Stdout();

  Send({{"MESSAGE", "noise after"}, {"SYSLOG_IDENTIFIER", "noise"}});
  Send({{"MESSAGE", "kept 2"}, {"SYSLOG_IDENTIFIER", tag}});
  agent = StartAgent(R"(,"journal_identifiers":[")" + tag + "\"]");
  EXPECT_TRUE(WaitFor([&] { return Received("kept 2"); }, seconds(20))) << agent->Stdout();
  Stop(agent.get());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"kept 1", "kept 2"}));
  EXPECT_EQ(SavedCursor(), CursorOf("kept 2"));
  // Nothing told of as lost or not found: what was left out is no loss.
  log += agent->Stdout();
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("no longer in the journal"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(BothReaders, JournalSelectionTest, ::testing::Values("journalctl", "native"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace agent::testing
