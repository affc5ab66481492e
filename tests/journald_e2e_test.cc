// The journal collector against a real systemd-journald and the real
// journalctl: entries written through the journal's own interfaces (its
// native socket, stdout streams, syslog) reach the sink as events, and a
// collector started again continues after the last entry handed over.
//
// When no journald runs on the host, one is started for these tests (it
// needs root, and /run/systemd/journal for its sockets).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/linux/journal/journal_collector.h"
#include "agents/linux/resume/resume_state.h"
#include "agents/common/base/subprocess.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_journald.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSyslogSocket[] = "/run/systemd/journal/dev-log";

int RunToExit(std::vector<std::string> argv) {
  std::unique_ptr<Subprocess> child;
  Subprocess::Options options{.argv = std::move(argv), .stdout_mode = Subprocess::Stream::kNull};
  if (!Subprocess::Start(options, &child).ok()) return -1;
  return child->Wait();
}

[[maybe_unused]] const auto* const kJournald =
    ::testing::AddGlobalTestEnvironment(new testing::TestJournaldEnvironment);

void SendNative(const testing::TestJournald::Fields& fields) {
  Status s = testing::TestJournald::Send(fields);
  ASSERT_TRUE(s.ok()) << s.message();
}

std::string Text(const Event& e, const char* key) {
  std::optional<JsonValue> v = e.Find(key);
  return v && v->is_string() ? v->as_string() : "";
}

// Keeps the events that belong to this test run (journald may carry other
// traffic) and acknowledges every event at once, as a server would.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(std::string run_id) : run_id_(std::move(run_id)) {}

  void Submit(Event e) override {
    e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    if (Text(e, "E2E_RUN") != run_id_ && Text(e, "SYSLOG_IDENTIFIER").rfind(run_id_, 0) != 0) return;
    MutexLock lock(&mu_);
    events_.push_back(std::move(e));
    arrived_.SignalAll();
  }

  // Waits for an event whose "MESSAGE" is message.
  bool WaitForMessage(const std::string& message, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    for (;;) {
      for (const Event& e : events_) {
        if (Text(e, "MESSAGE") == message) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      arrived_.WaitUntil(deadline);
    }
  }

  std::vector<Event> events() {
    MutexLock lock(&mu_);
    return events_;
  }

 private:
  const std::string run_id_;
  Mutex mu_;
  CondVar arrived_{&mu_};
  std::vector<Event> events_ GUARDED_BY(mu_);
};

// One JournalCollector on its own thread with the resume state at path, as
// the entry runs it.
class RunningCollector {
 public:
  RunningCollector(const std::string& path, EventSink* sink) : resume_(Env::Default(), path, loadState(path)) {
    EXPECT_TRUE(resume_.Start().ok());
    LinuxConfig cfg;
    cfg.AgentID = "e2e-agent";
    collector_ = std::make_unique<JournalCollector>(cfg, NewJournalReader(cfg, Env::Default()), sink, "e2e-host",
                                                    resume_.loaded().JournaldCursor, resume_.journal(), &stop_);
    std::packaged_task<void()> task([this] { collector_->runJournald(); });
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~RunningCollector() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.Give();
    EXPECT_EQ(done_.wait_for(seconds(20)), std::future_status::ready) << "the collector did not stop";
    thread_.join();
    resume_.Finish();
  }

 private:
  ResumeState resume_;
  StopSignal stop_;
  std::unique_ptr<JournalCollector> collector_;
  std::future<void> done_;
  std::thread thread_;
};

class JournaldE2ETest : public ::testing::Test {
 protected:
  JournaldE2ETest()
      : run_id_("jre2e" + std::to_string(::getpid()) + "x" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000)),
        sink_(run_id_) {}

  // Sends probes until the collector ships one: from then on its journalctl
  // follows the journal, and whatever is written next reaches it.
  void WaitUntilFollowing() {
    for (int i = 0; i < 100; ++i) {
      std::string probe = "probe " + std::to_string(i);
      SendNative({{"MESSAGE", probe}, {"E2E_RUN", run_id_}});
      if (sink_.WaitForMessage(probe, milliseconds(200))) return;
    }
    FAIL() << "the collector never shipped a probe";
  }

  // The "MESSAGE"s of the events shipped so far, without the probes.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Event& e : sink_.events()) {
      std::string m = Text(e, "MESSAGE");
      if (m.rfind("probe ", 0) != 0) out.push_back(m);
    }
    return out;
  }

  testing::TempDir dir_;
  const std::string run_id_;
  RecordingSink sink_;
};

TEST_F(JournaldE2ETest, ShipsNewEntriesWithTheirMembers) {
  // Written before the first start, so not shipped.
  SendNative({{"MESSAGE", "before"}, {"E2E_RUN", run_id_}});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return RunToExit({"journalctl", "-q", "E2E_RUN=" + run_id_, "MESSAGE=before"}) == 0; },
      milliseconds(10000)));
  RunningCollector collector(dir_.Path("state.json"), &sink_);
  WaitUntilFollowing();

  SendNative({{"MESSAGE", "native"}, {"E2E_RUN", run_id_}, {"E2E_BIN", std::string("a\x01\xff", 3)}});
  ASSERT_EQ(RunToExit({"systemd-cat", "-t", run_id_ + "-cat", "echo", "from stdout"}), 0);
  ASSERT_EQ(RunToExit({"logger", "-u", kSyslogSocket, "-t", run_id_ + "-syslog", "from syslog"}), 0);
  ASSERT_TRUE(sink_.WaitForMessage("from stdout", milliseconds(10000)));
  ASSERT_TRUE(sink_.WaitForMessage("from syslog", milliseconds(10000)));
  collector.Stop();

  std::map<std::string, Event> by_message;
  for (const Event& e : sink_.events()) by_message.emplace(Text(e, "MESSAGE"), e);
  EXPECT_EQ(by_message.count("before"), 0u);
  ASSERT_EQ(by_message.count("native"), 1u);

  struct Case {
    std::string message, provider, transport;
  } cases[] = {
      {"native", "journal", "journal"},  // no identifier: the transport
      {"from stdout", run_id_ + "-cat", "stdout"},
      {"from syslog", run_id_ + "-syslog", "syslog"},
  };
  for (const Case& c : cases) {
    const Event& e = by_message[c.message];
    EXPECT_EQ(Text(e, "Channel"), "journald") << c.message;
    EXPECT_EQ(Text(e, "Provider"), c.provider) << c.message;
    EXPECT_EQ(Text(e, "_TRANSPORT"), c.transport) << c.message;
    EXPECT_EQ(Text(e, "agent.id"), "e2e-agent");
    EXPECT_EQ(Text(e, "agent.os"), "linux");
    EXPECT_EQ(Text(e, "Computer"), "e2e-host");
    EXPECT_FALSE(Text(e, "__CURSOR").empty());
    EXPECT_FALSE(Text(e, "_PID").empty()) << c.message;  // the journal's numbers are text
  }
  // A value that is not printable text arrives as its bytes.
  std::optional<JsonValue> bin = by_message["native"].Find("E2E_BIN");
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(*bin, JsonValue(JsonValue::Array{JsonValue::Integer(97), JsonValue::Integer(1), JsonValue::Integer(255)}));
  // The state holds the cursor of the last entry shipped (each was accepted at once).
  EXPECT_FALSE(loadState(dir_.Path("state.json")).JournaldCursor.empty());
}

TEST_F(JournaldE2ETest, RestartContinuesAfterTheLastEntryHandedOver) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 20; ++i) first.push_back("entry " + std::to_string(i));
  for (int i = 20; i < 40; ++i) second.push_back("entry " + std::to_string(i));

  {
    RunningCollector collector(dir_.Path("state.json"), &sink_);
    WaitUntilFollowing();
    for (const std::string& m : first) SendNative({{"MESSAGE", m}, {"E2E_RUN", run_id_}});
    ASSERT_TRUE(sink_.WaitForMessage(first.back(), milliseconds(10000)));
  }
  EXPECT_THAT(Messages(), ElementsAreArray(first));

  // Written while no collector runs.
  for (const std::string& m : second) SendNative({{"MESSAGE", m}, {"E2E_RUN", run_id_}});
  RunningCollector collector(dir_.Path("state.json"), &sink_);
  ASSERT_TRUE(sink_.WaitForMessage(second.back(), milliseconds(10000)));
  collector.Stop();

  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_THAT(Messages(), ElementsAreArray(all));
}

}  // namespace
}  // namespace agent
