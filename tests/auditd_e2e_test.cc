// The audit log as an operator meets it: the agent binary following a log
// file and posting its lines to the event server, across restarts and
// rotations.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/audit_log.h"
#include "tests/support/event_server.h"

namespace agent::testing {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Runs the agent as a real process against a log in a temporary directory and judges it from
// outside: by the events the server holds, the saved offset and the agent's output. The fixture
// writes the config and starts and stops agents; a test appends numbered lines, waits for their
// count at the server, then stops the agent before comparing. Configure, and any state file a test
// plants, must come before StartAgent. Comparisons with rawLines are exact, so a lost, repeated or
// reordered line fails the test. Text after the last newline is dropped by rawLines, as an
// unfinished line.
std::vector<std::string> rawLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Returns a pointer into the event, valid only while that event lives, or null when the key is
// absent.
const JsonValue* member(const JsonValue& event, const std::string& key) {
  for (const auto& [k, v] : event.as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

class AuditdE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    // Set before Configure, which pastes log_ into the JSON; the server must be up by then too,
    // since its URL goes in as well.
    log_ = dir_.Path("audit.log");
    Configure(3600);
    state_ = dir_.Path("state.json");
  }

  void Configure(int heartbeat_seconds) {
    // The values are pasted in without escaping, so the log path must hold no quote or backslash.
    config_ = dir_.Write("agent.json", R"({"server_url":")" + server_.url() +
                                           R"(","api_key":"test-key","agent_id":"e2e-1",)"
                                           R"("batch_size":50,"batch_interval_seconds":1,)"
                                           R"("heartbeat_interval_seconds":)" +
                                           std::to_string(heartbeat_seconds) +
                                           R"(,"enable_auditd":true,"auditd_log_path":")" + log_ +
                                           R"("})");
  }

  // Waits for n more heartbeats: n seconds of the agent's life, each with a
  // pass over the log.
  bool WaitForHeartbeats(size_t n) {
    // Counts from the heartbeats already held, so old ones do not satisfy the wait: with 2 held
    // and n = 3 it waits for 5. Needs Configure(1); at the default 3600 seconds the 30 s limit
    // runs out first.
    size_t want = server_.Heartbeats().size() + n;
    return WaitFor([&] { return server_.Heartbeats().size() >= want; }, 30s);
  }

  void Append(const std::string& path, const std::string& text) {
    // O_CREAT lets an empty text make an empty log, and makes a fresh file at the path after a
    // rename has moved the old one away.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::unique_ptr<AgentProcess> StartAgent() {
    auto agent = std::make_unique<AgentProcess>(
        dir_, std::vector<std::string>{"-config", config_, "-state", state_});
    // EXPECT, not ASSERT: a gtest ASSERT returns without a value, which a function returning a
    // pointer cannot do.
    EXPECT_TRUE(agent->started());
    return agent;
  }

  void StopAgent(AgentProcess* agent) {
    // A failed ASSERT here leaves only StopAgent; the calling test runs on.
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(10s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent->Stdout();
  }

  std::vector<std::string> ReceivedRaws() {
    std::vector<std::string> out;
    for (const JsonValue& e : server_.Events()) {
      const JsonValue* raw = member(e, "AuditRaw");
      // An event without AuditRaw becomes an empty string, so it still takes a place in the list
      // and breaks the comparison instead of vanishing.
      out.push_back(raw == nullptr ? "" : raw->as_string());
    }
    return out;
  }

  EventServer server_;
  TempDir dir_;
  std::string log_, config_, state_;
};

TEST_F(AuditdE2eTest, ShipsNewLinesResumesAfterRestartAndFollowsRotation) {
  const std::string before = NumberedAuditLines(0, 5);
  Append(log_, before);

  auto agent = StartAgent();
  // The first run starts at the end of the log: its earlier lines are old.
  ASSERT_TRUE(WaitFor([&] { return ReadFileOrEmpty(state_).find("auditd_offset") != std::string::npos; }, 10s));
  // Appended only after the wait above: lines written before the agent had chosen its starting
  // point would count as old and never be sent.
  const std::string first = NumberedAuditLines(5, 20);
  Append(log_, first);
  ASSERT_TRUE(server_.WaitForEvents(20, 15s));

  std::vector<JsonValue> events = server_.Events();
  const JsonValue& e = events[0];
  EXPECT_EQ(member(e, "Channel")->as_string(), "auditd");
  EXPECT_EQ(member(e, "agent.id")->as_string(), "e2e-1");
  EXPECT_EQ(member(e, "audit_serial")->as_string(), "5");
  EXPECT_EQ(member(e, "comm")->as_string(), "cmd 5");
  StopAgent(agent.get());
  // The offset is a position in the file, so it includes the five old lines that were never sent.
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(before.size() + first.size()));

  // Written while the agent is down, then rotated by rename while it runs.
  const std::string down = NumberedAuditLines(25, 10);
  Append(log_, down);
  agent = StartAgent();
  // Totals are cumulative, since the server is not cleared between the runs: 20 + 10 here, then 10
  // more after the rotation.
  ASSERT_TRUE(server_.WaitForEvents(30, 15s));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string rotated = NumberedAuditLines(35, 10);
  Append(log_, rotated);
  ASSERT_TRUE(server_.WaitForEvents(40, 15s));
  StopAgent(agent.get());

  EXPECT_THAT(ReceivedRaws(), ElementsAreArray(rawLines(first + down + rotated)));
  // The offset now counts bytes of the new file alone; the renamed file's length is no part of it.
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(rotated.size()));
}

TEST_F(AuditdE2eTest, LinesReadButNeverAcceptedAreShippedAfterACrash) {
  Append(log_, "");
  auto agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset == 0; }, 10s));

  // Set before the lines are written, so that no batch can be accepted first.
  server_.Fail(503, 1000);
  const std::string lines = NumberedAuditLines(0, 10);
  Append(log_, lines);
  // The batch has been read and offered, and refused.
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().requests >= 2; }, 15s));
  EXPECT_EQ(loadState(state_).Auditd.offset, 0);
  // SIGKILL cannot be caught, so the agent gets no chance to save or send on its way out, as it
  // does with StopAgent.
  ASSERT_TRUE(agent->Signal(SIGKILL));
  agent->Wait(10s);

  server_.Clear();
  agent = StartAgent();
  ASSERT_TRUE(server_.WaitForEvents(10, 15s));
  StopAgent(agent.get());
  EXPECT_THAT(ReceivedRaws(), ElementsAreArray(rawLines(lines)));
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(lines.size()));
}

}  // namespace
}  // namespace agent::testing

namespace agent::testing {
namespace {

// A figure from /proc/PID/status, in KiB.
int64_t statusKib(pid_t pid, const std::string& key) {
  // Returns -1 when the file or the key is missing. The colon keeps a key from matching a longer
  // name that starts with it; strtoll skips the blanks and stops at the unit, so "VmRSS:   5120
  // kB" gives 5120.
  std::string status = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::strtoll(status.c_str() + at + key.size() + 1, nullptr, 10);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(AuditdE2eTest, DirectoryAtTheLogPathIsReportedOnceAndTheLogReadOnceItComes) {
  ASSERT_EQ(::mkdir(log_.c_str(), 0700), 0);
  Configure(1);
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("is not a regular file", 10s));
  // Gives the follower several passes over the directory, so that the count of one message below
  // shows it is not repeated on each pass.
  ASSERT_TRUE(WaitForHeartbeats(3));
  // The directory must go before Append, which cannot open a directory for writing.
  ASSERT_EQ(::rmdir(log_.c_str()), 0);
  const std::string lines = NumberedAuditLines(0, 10);
  Append(log_, lines);
  ASSERT_TRUE(server_.WaitForEvents(10, 15s));
  StopAgent(agent.get());
  EXPECT_THAT(ReceivedRaws(), ElementsAreArray(rawLines(lines)));
  EXPECT_EQ(count(agent->Stdout(), "auditd: " + log_ + " is not a regular file (a directory)\n"), 1u)
      << agent->Stdout();
  EXPECT_EQ(count(agent->Stdout(), "auditd: opened " + log_ + "\n"), 1u) << agent->Stdout();
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(lines.size()));
}

TEST_F(AuditdE2eTest, HugeSavedOffsetCountsAsPastTheEndOfTheLog) {
  const std::string lines = NumberedAuditLines(0, 10);
  Append(log_, lines);
  // This is the largest int64_t, so adding anything to it would overflow. All ten lines must still
  // arrive, which means reading from the start of the log.
  dir_.Write("state.json", R"({"auditd_offset": 9223372036854775807})");
  auto agent = StartAgent();
  ASSERT_TRUE(server_.WaitForEvents(10, 15s));
  StopAgent(agent.get());
  EXPECT_THAT(ReceivedRaws(), ElementsAreArray(rawLines(lines)));
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(lines.size()));
}

TEST_F(AuditdE2eTest, LineOf300MegabytesIsSkippedWithoutBeingHeldAndLaterLinesArrive) {
  Append(log_, "");
  dir_.Write("state.json", R"({"auditd_offset": 0})");
  Configure(1);
  auto agent = StartAgent();
  // The baseline is taken once the agent has shown it is running, not during its startup.
  ASSERT_TRUE(WaitForHeartbeats(1));
  const int64_t rss_before = statusKib(agent->pid(), "VmRSS");
  // Written as a writer that has not finished it yet would leave it.
  const std::string chunk(1 << 20, 'x');
  {
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ::close(fd);
  }
  // Lets the agent meet the long line while it still has no newline.
  ASSERT_TRUE(WaitForHeartbeats(3));
  const std::string lines = NumberedAuditLines(0, 20);
  Append(log_, "\n" + lines);
  ASSERT_TRUE(server_.WaitForEvents(20, 30s));
  // Read before the agent stops, because its /proc entry goes with it. VmHWM is the peak, so a
  // buffer already freed would still show.
  const int64_t peak = statusKib(agent->pid(), "VmHWM");
  StopAgent(agent.get());
  std::printf("[ audit ] 300 MB line: VmRSS before %lld KiB, VmHWM after %lld KiB\n",
              static_cast<long long>(rss_before), static_cast<long long>(peak));
  EXPECT_THAT(ReceivedRaws(), ElementsAreArray(rawLines(lines)));
  // 300 chunks of 1,048,576 bytes make 314,572,800; the newline that ends the line makes
  // 314,572,801.
  EXPECT_EQ(count(agent->Stdout(), "auditd: skipped a line of 314572801 bytes at offset 0 of " +
                                       log_ + " (longer than 1 MiB)\n"),
            1u)
      << agent->Stdout();
  // The agent's own size, whatever a sanitizer adds to it, and not the line.
  EXPECT_LT(peak - rss_before, 32 * 1024);
  // Skipped bytes count in the offset too; otherwise a restart would meet the long line again.
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(314572801 + lines.size()));
}

}  // namespace
}  // namespace agent::testing
