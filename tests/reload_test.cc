// SIGHUP reloads, with the agent as a process against the event server: a
// good new configuration takes over without losing or repeating a line, a
// broken one leaves the agent as it was, and a SIGHUP at an awkward moment
// (during the start-up, during a shutdown) does no harm. SIGUSR1, SIGUSR2
// and SIGALRM change nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "agents/common/base/scoped_fd.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/agent_process.h"
#include "tests/support/audit_log.h"
#include "tests/support/event_server.h"
#include "tests/support/loopback.h"
#include "tests/support/received_events.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A signal mask of the process's main thread from /proc/PID/status: field
// is "SigBlk" (held back) or "SigCgt" (caught).
uint64_t SignalMask(pid_t pid, const std::string& field) {
  const std::string status = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

class ReloadTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& agent_id, const std::string& extra = "") const {
    return R"({"server_url":")" + server_.url() + R"(","api_key":")" + server_.api_key() + R"(","agent_id":")" +
           agent_id + R"(","enable_auditd":true,"batch_size":50,"batch_interval_seconds":1,"auditd_log_path":")" +
           dir_.Path("audit.log") + "\"" + extra + "}";
  }

  // Starts the agent on config and waits for its start line.
  void Start(const std::string& config) {
    dir_.Write("agent.json", config);
    agent_ = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
    ASSERT_TRUE(agent_->WaitForOutput("linux-agent started", 10s)) << agent_->Stdout();
  }

  // Without a state the follower begins at the log's end once it has opened
  // the log, which may be just after the start line: probe lines until one
  // arrives, so that the lines written from then on are all read.
  void WaitUntilTailing() {
    int64_t probes = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          AppendToFile(dir_.Path("audit.log"), AuditLine("probe", probes++));
          return WaitFor([&] { return server_.Stats().events > 0; }, 200ms);
        },
        10s));
  }

  // Sends SIGHUP and waits for the n-th start line.
  void Reload(size_t starts) {
    ASSERT_TRUE(agent_->Signal(SIGHUP));
    ASSERT_TRUE(WaitFor([&] { return Occurrences(agent_->Stdout(), "linux-agent started") >= starts; }, 15s))
        << agent_->Stdout();
  }

  void StopAndExpectExit0() {
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    EXPECT_EQ(ExitCode(agent_->Wait(15s)), 0) << agent_->Stdout();
  }

  TempDir dir_;
  EventServer server_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ReloadTest, UnderLoadEveryLineArrivesOnceAndTheNewConfigurationTakesOver) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  ASSERT_NO_FATAL_FAILURE(Start(Config("before")));
  ASSERT_NO_FATAL_FAILURE(WaitUntilTailing());
  const pid_t pid = agent_->pid();

  std::atomic<int64_t> written{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing.load()) {
      std::string burst;
      for (int i = 0; i < 20; i++) burst += AuditLine("reload", written.fetch_add(1));
      AppendToFile(dir_.Path("audit.log"), burst);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (size_t reload = 1; reload <= 3; reload++) {
    // The lines go on while the agent stops and starts.
    ASSERT_TRUE(WaitFor([&] { return server_.Stats().events > 1000 * static_cast<int64_t>(reload); }, 20s));
    dir_.Write("agent.json", Config("after-" + std::to_string(reload)));
    Reload(reload + 1);
  }
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().events > 4000; }, 20s));
  writing = false;
  writer.join();

  ASSERT_TRUE(WaitForAll(server_, "reload", Source::kAudit, written.load(), 30s));
  Tally tally = Report("reload", Source::kAudit, ReadReceived(server_, "reload"), written.load());
  EXPECT_EQ(tally.duplicated, 0);
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Occurrences(out, "reload: agent.json passed the start-up checks; stopping to start again with it"), 3u)
      << out;
  EXPECT_EQ(Occurrences(out, "shutting down..."), 3u) << out;
  EXPECT_THAT(out, Not(HasSubstr("not delivered")));
  EXPECT_THAT(out, HasSubstr("agent_id=after-3"));
  // The same process, started anew: a service manager sees no end.
  EXPECT_EQ(agent_->pid(), pid);
  // Lines read after the last start carry its agent id.
  std::vector<JsonValue> events = server_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Text(events.back(), "agent.id"), "after-3");
  EXPECT_EQ(Text(events.front(), "agent.id"), "before");
  StopAndExpectExit0();
}

TEST_F(ReloadTest, ABrokenConfigurationLeavesTheAgentAsItWas) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  const std::string good = Config("kept");
  ASSERT_NO_FATAL_FAILURE(Start(good));
  const std::string missing = dir_.Path("missing.pem");
  int taken_port = 0;
  ScopedFd taken = ListenOnLoopback(&taken_port);
  ASSERT_GE(taken.get(), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken_port);
  struct Case {
    std::string config;
    std::string line;
  } cases[] = {
      {"{\"server_url\":", "reload: config error: parsing config agent.json: "},
      {R"({"server_url":"http://127.0.0.1:1","enable_auditd":true})",
       "reload: config error: config agent.json: server_url, api_key, and agent_id are all required; "},
      {Config("kept", R"(,"ca_cert_path":")" + missing + "\""),
       "reload: client error: reading ca_cert_path: open " + missing + ": No such file or directory; "},
      {Config("kept", R"(,"metrics_address":")" + busy + "\""), "reload: metrics: cannot listen on " + busy + ": "},
      {Config("kept", R"(,"enable_auditd":false)"),
       "reload: config: enable_journald and/or enable_auditd must be true; "},
  };
  int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    dir_.Write("agent.json", c.config);
    const size_t before = Occurrences(agent_->Stdout(), "going on with the configuration the agent started with");
    ASSERT_TRUE(agent_->Signal(SIGHUP));
    ASSERT_TRUE(WaitFor([&] {
      return Occurrences(agent_->Stdout(), "going on with the configuration the agent started with") > before;
    }));
    EXPECT_THAT(agent_->Stdout(), HasSubstr(c.line));
    // Still shipping, with what it started with.
    AppendToFile(dir_.Path("audit.log"), AuditLine("broken", n++));
    ASSERT_TRUE(WaitForAll(server_, "broken", Source::kAudit, n, 10s));
  }
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Occurrences(out, "linux-agent started"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("shutting down")));
  EXPECT_EQ(Text(server_.Events().back(), "agent.id"), "kept");
  // Mended, the file is taken up at the next SIGHUP.
  dir_.Write("agent.json", Config("mended"));
  Reload(2);
  EXPECT_THAT(agent_->Stdout(), HasSubstr("agent_id=mended"));
  StopAndExpectExit0();
}

TEST_F(ReloadTest, ASighupDuringTheStartUpWaitsForTheStart) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  dir_.Write("agent.json", Config("early"));
  // The signal must come once the agent runs its own code (before that it
  // would meet whatever started it) and before it catches SIGHUP: the
  // start-up lasts milliseconds, so the agent is watched closely, and
  // started again when the moment was missed.
  constexpr uint64_t kHup = uint64_t{1} << (SIGHUP - 1);
  bool sent = false;
  for (int attempt = 0; attempt < 20 && !sent; attempt++) {
    agent_ = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((SignalMask(agent_->pid(), "SigCgt") & kHup) != 0) break;
      if ((SignalMask(agent_->pid(), "SigBlk") & kHup) != 0) {
        ASSERT_TRUE(agent_->Signal(SIGHUP));
        ASSERT_TRUE(agent_->Signal(SIGUSR1));
        sent = true;
        break;
      }
    }
  }
  ASSERT_TRUE(sent) << "never caught the agent in its start-up";
  // Started, then started again for the reload, and then it stays.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(agent_->Stdout(), "linux-agent started") >= 2; }, 15s))
      << agent_->Stdout();
  EXPECT_FALSE(WaitFor([&] { return Occurrences(agent_->Stdout(), "linux-agent started") > 2; }, 2s));
  AppendToFile(dir_.Path("audit.log"), AuditLine("early", 0));
  EXPECT_TRUE(WaitForAll(server_, "early", Source::kAudit, 1, 10s));
  StopAndExpectExit0();
}

TEST_F(ReloadTest, ASighupDuringAShutdownChangesNothing) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  ASSERT_NO_FATAL_FAILURE(Start(Config("stopping")));
  ASSERT_NO_FATAL_FAILURE(WaitUntilTailing());
  // A delivery under way holds the shutdown for a while.
  const int64_t before = server_.Stats().requests;
  server_.Delay(2s, 3);
  AppendToFile(dir_.Path("audit.log"), AuditLine("drain", 0));
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().requests > before; }));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_TRUE(agent_->WaitForOutput("shutting down...", 5s));
  ASSERT_TRUE(agent_->Signal(SIGHUP));
  EXPECT_EQ(ExitCode(agent_->Wait(15s)), 0);
  const std::string out = agent_->Stdout();
  EXPECT_THAT(out, Not(HasSubstr("reload:")));
  EXPECT_EQ(Occurrences(out, "linux-agent started"), 1u) << out;
}

TEST_F(ReloadTest, AStopDuringTheReloadsShutdownEndsTheAgent) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  ASSERT_NO_FATAL_FAILURE(Start(Config("stopping")));
  ASSERT_NO_FATAL_FAILURE(WaitUntilTailing());
  const int64_t before = server_.Stats().requests;
  server_.Delay(2s, 3);
  AppendToFile(dir_.Path("audit.log"), AuditLine("drain", 0));
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().requests > before; }));
  ASSERT_TRUE(agent_->Signal(SIGHUP));
  ASSERT_TRUE(agent_->WaitForOutput("shutting down...", 5s));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(ExitCode(agent_->Wait(15s)), 0);
  const std::string out = agent_->Stdout();
  EXPECT_THAT(out, HasSubstr("passed the start-up checks"));
  EXPECT_EQ(Occurrences(out, "linux-agent started"), 1u) << out;
  EXPECT_TRUE(WaitForAll(server_, "drain", Source::kAudit, 1, 1s));
}

TEST_F(ReloadTest, OtherSignalsAreIgnored) {
  ASSERT_TRUE(server_.started());
  AppendToFile(dir_.Path("audit.log"), "");
  ASSERT_NO_FATAL_FAILURE(Start(Config("deaf")));
  ASSERT_NO_FATAL_FAILURE(WaitUntilTailing());
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) ASSERT_TRUE(agent_->Signal(sig));
  AppendToFile(dir_.Path("audit.log"), AuditLine("deaf", 0));
  EXPECT_TRUE(WaitForAll(server_, "deaf", Source::kAudit, 1, 10s));
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Occurrences(out, "linux-agent started"), 1u) << out;
  StopAndExpectExit0();
}

}  // namespace
}  // namespace agent::testing
