// Members left out of every journal event and "@timestamp" from the entry,
// through the agent as a process, a real systemd-journald and the
// development event server, with either reader: the members are gone (one
// that journald sets itself among them), "@timestamp" is the entry's
// __REALTIME_TIMESTAMP, and both readers make the same events byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/event_testing.h"
#include "tests/support/received_events.h"
#include "tests/support/test_journald.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Stores a marker entry and then five more, and runs one agent per reader from a state that names
// the marker, so both agents read the same stretch of the journal. The server is shared by both
// runs, and each run looks only at the lines added since it began. What it received is kept by
// cursor, checked event by event, and compared across the readers at the end.
TEST(JournalEventShapeTest, MembersLeftOutAndTheEntrysTimeWithEitherReader) {
  TestJournald journald;
  ASSERT_TRUE(journald.ready()) << "no systemd-journald could be started";
  EventServer server;
  ASSERT_TRUE(server.started());
  TempDir dir;
  const std::string tag = "jes" + std::to_string(::getpid());
  auto send = [&](const std::string& message) {
    Status s = TestJournald::Send({{"MESSAGE", message}, {"NOISY", "x"}, {"KEPT", "y"}, {"E2E_RUN", tag}});
    ASSERT_TRUE(s.ok()) << s.message();
  };
  send("marker");
  std::string marker;
  // An entry can be read back only some time after it was sent, so this polls until the marker has
  // a cursor to start from.
  ASSERT_TRUE(WaitFor([&] {
    JsonValue v;
    if (!ParseJson(Output({"journalctl", "-o", "json", "E2E_RUN=" + tag, "MESSAGE=marker"}), &v).ok()) return false;
    marker = Text(v, "__CURSOR");
    return !marker.empty();
  }));
  for (int i = 0; i < 5; ++i) send("entry " + std::to_string(i));

  std::map<std::string, std::map<std::string, std::string>> by_reader;  // reader: cursor: line
  for (const std::string reader : {"journalctl", "native"}) {
    SCOPED_TRACE(reader);
    dir.Write("agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                                R"(","agent_id":"a1","enable_journald":true,"batch_interval_seconds":1,)"
                                R"("exclude_fields":["_CMDLINE","NOISY"],"timestamp_from_record":true,)"
                                R"("journal_reader":")" + reader + R"("})");
    // Written anew for each reader, since the second agent must start from the marker too and not
    // from where the first one stopped.
    dir.Write("state.json", encodeState(state{marker, -1}));
    const size_t from = server.EventLines().size();
    AgentProcess agent(dir, std::vector<std::string>{});
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", seconds(10))) << agent.Stdout();
    auto received = [&] {
      std::map<std::string, std::string> out;
      const std::vector<std::string> lines = server.EventLines();
      for (size_t i = from; i < lines.size(); ++i) {
        JsonValue v;
        if (ParseJson(lines[i], &v).ok() && Text(v, "E2E_RUN") == tag) out[Text(v, "__CURSOR")] = lines[i];
      }
      return out;
    };
    ASSERT_TRUE(WaitFor([&] { return received().size() >= 5; }, milliseconds(30000))) << agent.Stdout();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    const int status = agent.Wait(seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.Stdout();
    // Read again once the agent has exited, so events it sent while stopping are compared as well.
    by_reader[reader] = received();
    for (const auto& [cursor, line] : by_reader[reader]) {
      JsonValue v;
      ASSERT_TRUE(ParseJson(line, &v).ok());
      EXPECT_EQ(Member(v, "_CMDLINE"), nullptr) << line;
      EXPECT_EQ(Member(v, "NOISY"), nullptr) << line;
      EXPECT_EQ(Text(v, "KEPT"), "y");
      EXPECT_FALSE(Text(v, "_PID").empty());
      const std::string usec = Text(v, "__REALTIME_TIMESTAMP");
      ASSERT_FALSE(usec.empty());
      const unsigned long long n = std::strtoull(usec.c_str(), nullptr, 10);
      // Microseconds become seconds and nanoseconds: 1700000000123456 gives 1700000000 s and
      // 123456 * 1000 = 123456000 ns.
      const struct timespec ts = {static_cast<time_t>(n / 1000000), static_cast<long>(n % 1000000) * 1000};
      EXPECT_EQ(Text(v, "@timestamp"), FormatTimestamp(ts)) << line;
    }
  }
  // The marker carries the tag too, so an agent that shipped its starting entry again would make
  // this six.
  EXPECT_EQ(by_reader["journalctl"].size(), 5u);
  // Whole lines can be compared, "@timestamp" included, because it comes from the entry and not
  // from the moment of the run.
  EXPECT_EQ(by_reader["journalctl"], by_reader["native"]);
}

}  // namespace
}  // namespace agent::testing
