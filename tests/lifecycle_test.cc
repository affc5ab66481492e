// The agent's resume state and shutdown, with the agent as a process against
// the event server: what an idle agent writes, and how a stop under load
// ends.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "agents/linux/resume/state_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// A journalctl first on PATH for the agents this test starts: asked for the
// newest entry it prints nothing; following, it runs follow_body.
class FakeJournalctl {
 public:
  FakeJournalctl(const TempDir& dir, const std::string& follow_body) : old_path_(std::getenv("PATH")) {
    const std::string bin = dir.Path("bin");
    ::mkdir(bin.c_str(), 0755);
    dir.Write("bin/journalctl", "#!/bin/sh\ncase \" $* \" in *\" -f \"*) ;; *) exit 0;; esac\n" + follow_body);
    ::chmod((bin + "/journalctl").c_str(), 0755);
    // The agent inherits PATH; an entry added to its environment would come
    // after the inherited one.
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  ~FakeJournalctl() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  const std::string old_path_;
};

// The names of the process's threads.
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFileOrEmpty(tasks + "/" + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  ::closedir(d);
  return names;
}

std::string AuditLines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "type=SYSCALL msg=audit(1700000000.000:" + std::to_string(i) + "): n=" + std::to_string(i) + "\n";
  }
  return out;
}

std::string Config(const EventServer& server, const TempDir& dir, const std::string& extra) {
  return R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
         R"(","agent_id":"life","enable_journald":true,"enable_auditd":true,"auditd_log_path":")" +
         dir.Path("audit.log") + "\"," + extra + "}";
}

TEST(LifecycleTest, IdleAgentLeavesTheStateFileUntouched) {
  TempDir dir;
  EventServer server;
  ASSERT_TRUE(server.started());
  FakeJournalctl journal(dir, "exec sleep 600\n");  // a journal with nothing new
  const std::string log = AuditLines(0, 3);
  dir.Write("audit.log", log);
  const std::string saved = encodeState(state{"s=quiet", static_cast<int64_t>(log.size())});
  const std::string state_path = dir.Write("state.json", saved);
  const std::string before = FileIdentity(state_path);

  dir.Write("agent.json", Config(server, dir, R"("batch_interval_seconds":1,"heartbeat_interval_seconds":1)"));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", 10s)) << agent.Stdout();
  // Ten seconds of passes, batch ticks and heartbeats.
  EXPECT_FALSE(WaitFor([&] { return FileIdentity(state_path) != before; }, 10s)) << "the state file was written";
  EXPECT_GE(server.Stats().heartbeats, 5);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(ExitCode(agent.Wait(10s)), 0);
  EXPECT_EQ(FileIdentity(state_path), before);
  EXPECT_EQ(dir.Read("state.json"), saved);
  EXPECT_EQ(server.Stats().events, 0);
}

TEST(LifecycleTest, StopUnderLoadEndsWithinItsBoundsWithEveryCollectorJoined) {
  TempDir dir;
  EventServer server;
  ASSERT_TRUE(server.started());
  server.Fail(503, 1000000);  // nothing is accepted: the queue fills up
  // A journal that never stops writing, and an audit log with a backlog.
  FakeJournalctl journal(dir, "exec awk 'BEGIN { for (i = 1; ; i++) printf \"{\\\"__CURSOR\\\":\\\"c%d\\\","
                              "\\\"MESSAGE\\\":\\\"%d\\\"}\\n\", i, i }'\n");
  dir.Write("audit.log", AuditLines(0, 20000));
  dir.Write("state.json", encodeState(state{"", 0}));
  dir.Write("agent.json", Config(server, dir, R"("batch_size":10,"batch_interval_seconds":1)"));
  AgentProcess agent(dir, {});
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", 10s)) << agent.Stdout();
  // Every delivery is retrying and both collectors wait for room.
  ASSERT_TRUE(WaitFor([&] { return server.Stats().requests >= 4; }, 10s));
  std::multiset<std::string> threads = ThreadNames(agent.pid());
  ASSERT_EQ(threads.count("journal"), 1u);
  ASSERT_EQ(threads.count("auditd"), 1u);
  ASSERT_EQ(threads.count("audit-watch"), 1u);

  const auto signalled = Clock::now();
  ASSERT_TRUE(agent.Signal(SIGTERM));
  // The collectors end while the agent still waits for the server.
  EXPECT_TRUE(WaitFor(
      [&] {
        threads = ThreadNames(agent.pid());
        return threads.count("journal") + threads.count("auditd") + threads.count("audit-watch") == 0;
      },
      4s));
  EXPECT_THAT(agent.Stdout(), Not(HasSubstr("events not delivered")));
  EXPECT_EQ(threads.count("state-saver"), 1u);

  const int status = agent.Wait(15s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(ExitCode(status), 0);
  // Half a second for the collectors, twice at most, and five for the server.
  EXPECT_LT(took, 8s);
  EXPECT_THAT(agent.Stdout(), HasSubstr("events not delivered to the server; they will be read again"));
  EXPECT_THAT(agent.Stdout(), Not(HasSubstr("did not stop in time")));
  // Nothing was accepted: the state still says where reading began.
  EXPECT_EQ(loadState(dir.Path("state.json")), (state{"", 0}));
}

}  // namespace
}  // namespace agent::testing
