// The agent as an operator runs it, shipping a real systemd-journald to the
// development event server: only entries written after the first start,
// and after a graceful restart exactly the entries it has not shipped yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/test_journald.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

// The entry's sequence number, the "i=" part of a journal cursor.
unsigned long long SeqNum(const std::string& cursor) {
  size_t at = cursor.find(";i=");
  return at == std::string::npos ? 0 : std::stoull(cursor.substr(at + 3), nullptr, 16);
}

class JournaldAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(journald_.ready()) << "no systemd-journald could be started";
    ASSERT_TRUE(server_.started());
    tag_ = "agent-e2e-" + std::to_string(::getpid());
    dir_.Write("agent.json", R"({"server_url":")" + server_.url() + R"(","api_key":")" +
                                 server_.api_key() +
                                 R"(","agent_id":"a1","enable_journald":true,"batch_interval_seconds":1})");
  }

  void Send(const std::string& message) {
    ASSERT_TRUE(TestJournald::Send({{"MESSAGE", message}, {"SYSLOG_IDENTIFIER", tag_}, {"DEMO_NUMBER", "7"}}).ok());
  }

  // How many times each of this test's messages reached the server.
  std::map<std::string, int> Received() {
    std::map<std::string, int> seen;
    for (const JsonValue& e : server_.Events()) {
      for (const auto& [k, v] : e.as_object()) {
        if (k == "SYSLOG_IDENTIFIER" && v.is_string() && v.as_string() == tag_) {
          for (const auto& [k2, v2] : e.as_object()) {
            if (k2 == "MESSAGE") seen[v2.as_string()]++;
          }
        }
      }
    }
    return seen;
  }

  // journalctl starts reading a moment after the agent does; probes are
  // written until one arrives, so later entries are surely read.
  void WaitUntilReading(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      std::string probe = name + "-probe-" + std::to_string(i);
      Send(probe);
      if (WaitFor([&] { return Received().count(probe) > 0; }, std::chrono::milliseconds(300))) return;
    }
    FAIL() << "the agent never shipped a probe entry";
  }

  TestJournald journald_;
  EventServer server_;
  TempDir dir_;
  std::string tag_;
};

TEST_F(JournaldAgentTest, ShipsOnlyNewEntriesAndResumesAfterARestart) {
  Send("before-first-start");

  auto agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
  ASSERT_TRUE(agent->WaitForOutput("linux-agent started, agent_id=a1 journald=true auditd=false", seconds(10)))
      << agent->Stdout();
  WaitUntilReading("run1");
  for (int i = 0; i < 5; ++i) Send("run1-" + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return Received().count("run1-4") > 0; }, seconds(10)));
  ASSERT_TRUE(agent->Signal(SIGTERM));
  int status = agent->Wait(seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent->Stdout();

  // The state names an entry the server holds, no earlier than the last one
  // written (other programs may log after it).
  std::string state = dir_.Read("state.json");
  const std::string key = "\"journald_cursor\": \"";
  size_t at = state.find(key);
  ASSERT_NE(at, std::string::npos) << state;
  std::string saved = state.substr(at + key.size(), state.find('"', at + key.size()) - at - key.size());
  std::string last_written;
  bool saved_was_shipped = false;
  for (const JsonValue& e : server_.Events()) {
    const JsonValue* message = nullptr;
    const JsonValue* cursor = nullptr;
    for (const auto& [k, v] : e.as_object()) {
      if (k == "MESSAGE") message = &v;
      if (k == "__CURSOR") cursor = &v;
    }
    if (cursor == nullptr) continue;
    if (cursor->as_string() == saved) saved_was_shipped = true;
    if (message != nullptr && message->is_string() && message->as_string() == "run1-4") {
      last_written = cursor->as_string();
    }
  }
  EXPECT_TRUE(saved_was_shipped) << saved;
  EXPECT_GE(SeqNum(saved), SeqNum(last_written)) << saved << " vs " << last_written;

  // Written while no agent runs: shipped by the next one, once, without
  // waiting for anything new in the journal; more of them than the ten
  // past entries journalctl -f writes before it waits, unless told
  // otherwise.
  // journalctl -f only writes the rest once the journal changes again,
  // so the agent starts after journald has stored the last of them.
  constexpr int kGap = 25;
  for (int i = 0; i < kGap; ++i) Send("gap-" + std::to_string(i));
  const std::string last_gap = "gap-" + std::to_string(kGap - 1);
  ASSERT_TRUE(WaitFor([&] { return Output({"journalctl", "-q", "-o", "cat", "-n", "1", "-t", tag_}) == last_gap + "\n"; },
                      seconds(10)));
  agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
  ASSERT_TRUE(agent->WaitForOutput("linux-agent started", seconds(10)));
  ASSERT_TRUE(WaitFor([&] { return Received().count(last_gap) > 0; }, seconds(15))) << agent->Stdout();
  Send("run2-0");
  ASSERT_TRUE(WaitFor([&] { return Received().count("run2-0") > 0; }, seconds(15))) << agent->Stdout();
  agent->Signal(SIGTERM);
  agent->Wait(seconds(10));

  std::map<std::string, int> seen = Received();
  EXPECT_EQ(seen.count("before-first-start"), 0u);
  for (const char* m : {"run1-0", "run1-4", "run2-0"}) EXPECT_EQ(seen[m], 1) << m;
  for (int i = 0; i < kGap; ++i) EXPECT_EQ(seen["gap-" + std::to_string(i)], 1) << "gap-" << i;
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message << " was repeated";

  // The journal's own members keep their kinds; the agent's keys are set.
  for (const JsonValue& e : server_.Events()) {
    std::map<std::string, const JsonValue*> m;
    for (const auto& [k, v] : e.as_object()) m[k] = &v;
    if (!m.count("MESSAGE") || m["MESSAGE"]->as_string() != "gap-1") continue;
    EXPECT_EQ(m["Channel"]->as_string(), "journald");
    EXPECT_EQ(m["Provider"]->as_string(), tag_);
    EXPECT_EQ(m["agent.id"]->as_string(), "a1");
    EXPECT_EQ(m["agent.os"]->as_string(), "linux");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(m["Computer"]->as_string(), host);
    EXPECT_EQ(m["DEMO_NUMBER"]->as_string(), "7");
    EXPECT_EQ(m["_TRANSPORT"]->as_string(), "journal");
  }
}

TEST_F(JournaldAgentTest, LongFieldsArriveWholeByteForByte) {
  // journalctl writes any field over 4096 bytes as null unless told --all.
  std::string message, field;
  for (int i = 0; message.size() < 5000; ++i) message += "message " + std::to_string(i) + " ";
  message.resize(5000);
  for (int i = 0; field.size() < 100000; ++i) field += "stack frame " + std::to_string(i) + "; ";
  field.resize(100000);

  auto agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
  ASSERT_TRUE(agent->WaitForOutput("linux-agent started", seconds(10))) << agent->Stdout();
  WaitUntilReading("long");
  ASSERT_TRUE(TestJournald::Send({{"MESSAGE", message}, {"SYSLOG_IDENTIFIER", tag_}, {"LONG_FIELD", field}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Received().count(message) > 0; }, seconds(15))) << agent->Stdout();
  agent->Signal(SIGTERM);
  agent->Wait(seconds(10));

  for (const JsonValue& e : server_.Events()) {
    std::map<std::string, const JsonValue*> m;
    for (const auto& [k, v] : e.as_object()) m[k] = &v;
    if (!m.count("MESSAGE") || m["MESSAGE"]->as_string() != message) continue;
    ASSERT_TRUE(m.count("LONG_FIELD"));
    EXPECT_EQ(m["LONG_FIELD"]->as_string(), field);
  }
}

}  // namespace
}  // namespace agent::testing
