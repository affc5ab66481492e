// The audit log rotated while the agent is behind: the agent binary against
// the event server, the server "down" (answering 503 to everything) while
// the log is written and rotated as the audit daemon and logrotate do it,
// then back. Every case counts what it wrote and what arrived:
//   [ rotation ] <case>: written=N received=N distinct=N fragments=N
// A fragment is an AuditRaw that is not a whole line that was written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agents/common/base/json.h"
#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/proc_stats.h"

namespace agent::testing {
namespace {

// One sample of the agent's metrics endpoint at port; -1 when it cannot be
// read.
double Sample(int port, const std::string& name) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) return -1;
  const size_t at = res->body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(res->body.c_str() + at + name.size() + 2, nullptr);
}

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct Tally {
  size_t written = 0;
  size_t received = 0;
  size_t distinct = 0;    // written lines that arrived at least once
  size_t duplicated = 0;  // arrivals beyond the first of a written line
  size_t fragments = 0;   // arrivals that are no written line
};

class AuditdRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    log_ = dir_.Path("audit.log");
    config_ = dir_.Write("agent.json", R"({"server_url":")" + server_.url() +
                                           R"(","api_key":"test-key","agent_id":"rot-1",)"
                                           R"("batch_size":100,"batch_interval_seconds":1,)"
                                           R"("heartbeat_interval_seconds":3600,)"
                                           R"("enable_auditd":true,"auditd_log_path":")" +
                                           log_ + R"("})");
    state_ = dir_.Path("state.json");
    Append(log_, "");
    dir_.Write("state.json", R"({"auditd_offset": 0})");
  }

  void TearDown() override {
    Tally t = Count(/*show=*/true);
    std::printf("[ rotation ] %s: written=%zu received=%zu distinct=%zu duplicated=%zu fragments=%zu\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), t.written,
                t.received, t.distinct, t.duplicated, t.fragments);
  }

  // Appends count new lines to path.
  void Write(const std::string& path, int count) { Append(path, NewLines(count)); }

  // count new lines, remembered as written.
  std::string NewLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      int n = next_++;
      std::string line = "type=SYSCALL msg=audit(1700000000." + std::to_string(n % 1000) + ":" +
                         std::to_string(n) + "): arch=c000003e syscall=59 success=yes pid=" +
                         std::to_string(1000 + n % 7919) + " comm=\"rot\" key=\"line-" +
                         std::to_string(n) + "\"";
      written_[line] = 0;
      text += line + "\n";
    }
    return text;
  }

  void Append(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // The audit daemon's rotation: audit.log.N-1 -> .N, ..., audit.log -> .1;
  // the daemon then writes a new audit.log.
  void RotateAsAuditd() {
    for (int i = 8; i >= 1; --i) {
      std::string from = log_ + "." + std::to_string(i);
      if (::access(from.c_str(), F_OK) == 0) {
        ASSERT_EQ(::rename(from.c_str(), (log_ + "." + std::to_string(i + 1)).c_str()), 0);
      }
    }
    ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  }

  std::unique_ptr<AgentProcess> StartAgent() {
    auto agent = std::make_unique<AgentProcess>(
        dir_, std::vector<std::string>{"-config", config_, "-state", state_});
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->WaitForOutput("linux-agent started", 10s));
    return agent;
  }

  // The configuration with more members, and metrics on a port that the
  // agent chooses and StartAgentWithMetrics learns.
  void ConfigureWith(const std::string& more) {
    config_ = dir_.Write("agent.json", R"({"server_url":")" + server_.url() +
                                           R"(","api_key":"test-key","agent_id":"rot-1",)"
                                           R"("batch_size":100,"batch_interval_seconds":1,)"
                                           R"("heartbeat_interval_seconds":3600,)"
                                           R"("metrics_address":"127.0.0.1:0",)"
                                           R"("enable_auditd":true,"auditd_log_path":")" +
                                           log_ + R"(",)" + more + "}");
  }
  std::unique_ptr<AgentProcess> StartAgentWithMetrics(int* port) {
    auto agent = StartAgent();
    std::smatch m;
    const std::string out = agent->Stdout();
    EXPECT_TRUE(std::regex_search(out, m, std::regex("metrics: serving /metrics on 127\\.0\\.0\\.1:(\\d+)\n")))
        << out;
    *port = m.empty() ? 0 : std::stoi(m[1]);
    return agent;
  }

  // The audit daemon's rotation with num_logs: audit.log.(num_logs-2) is
  // renamed over the oldest, audit.log.(num_logs-1), which goes, ...,
  // audit.log -> .1.
  void RotateKeeping(int num_logs) {
    for (int i = num_logs - 2; i >= 1; --i) {
      std::string from = log_ + "." + std::to_string(i);
      if (::access(from.c_str(), F_OK) == 0) {
        ASSERT_EQ(::rename(from.c_str(), (log_ + "." + std::to_string(i + 1)).c_str()), 0);
      }
    }
    ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  }

  void Kill(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGKILL));
    agent->Wait(10s);
  }

  void Terminate(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent->Stdout();
  }

  void ServerDown() {
    server_.Fail(503, 1000000);
    MarkRequests();
  }
  void ServerBack() { server_.Clear(); }
  // From now on an agent request shows that the agent is trying to deliver.
  void MarkRequests() { requests_mark_ = server_.Stats().requests; }

  // Whether the agent is behind in the file now at path: it still holds the
  // file open (it moves on, and closes it, only once it has read it to its
  // end), and it has tried to deliver since MarkRequests (the server down,
  // in vain).
  bool BehindIn(const AgentProcess& agent, const std::string& path) {
    if (server_.Stats().requests <= requests_mark_) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
  }

  // Waits until every written line has arrived, or a quiet spell shows that
  // no more will.
  void WaitForAll() {
    size_t last = 0;
    auto last_change = std::chrono::steady_clock::now();
    auto deadline = last_change + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      Tally t = Count();
      if (t.distinct + t.fragments >= t.written) return;
      if (t.received != last) {
        last = t.received;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > 75s) {
        return;  // past the longest retry delay with nothing new
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // show: print the first few fragments.
  Tally Count(bool show = false) {
    Tally t;
    t.written = written_.size();
    for (auto& [line, n] : written_) n = 0;
    for (const JsonValue& e : server_.Events()) {
      t.received++;
      std::string raw;
      for (const auto& [k, v] : e.as_object()) {
        if (k == "AuditRaw") raw = v.as_string();
      }
      auto it = written_.find(raw);
      if (it == written_.end()) {
        t.fragments++;
        if (show && t.fragments <= 3) std::printf("[ rotation ] fragment: %.120s\n", raw.c_str());
      } else if (it->second++ > 0) {
        t.duplicated++;
      } else {
        t.distinct++;
      }
    }
    return t;
  }

  // 1,000 lines shipped, then the server goes down while 30,000 more are
  // written and the log is rotated twice as auditd does it, each new log
  // taking 5,000 lines, the agent behind in the first file all along. The
  // server stays down.
  void ShipThenRotateTwiceWhileDown(const AgentProcess& agent) {
    Write(log_, 1000);
    shipped_ = static_cast<int64_t>(ReadFileOrEmpty(log_).size());
    ASSERT_TRUE(server_.WaitForEvents(1000, 30s));
    ServerDown();
    Write(log_, 30000);
    RotateAsAuditd();
    Write(log_, 5000);
    ASSERT_TRUE(WaitFor([&] { return BehindIn(agent, log_ + ".1"); }, 30s));
    RotateAsAuditd();
    Write(log_, 5000);
    ASSERT_TRUE(WaitFor([&] { return BehindIn(agent, log_ + ".2"); }, 30s));
  }

  EventServer server_;
  TempDir dir_;
  std::string log_, config_, state_;
  int next_ = 0;
  std::map<std::string, int> written_;  // line -> arrivals
  int64_t requests_mark_ = 0;            // agent requests the server had at MarkRequests
  int64_t shipped_ = 0;                  // the log's size once the lines shipped before it went down were written
};

TEST_F(AuditdRotationTest, TwoAuditdRotationsWhileTheServerIsDownLoseNothing) {
  auto agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(ShipThenRotateTwiceWhileDown(*agent));
  ServerBack();
  WaitForAll();
  Tally t = Count();
  EXPECT_EQ(t.written, 41000u);
  EXPECT_EQ(t.distinct, 41000u);
  EXPECT_EQ(t.fragments, 0u);
  EXPECT_EQ(t.duplicated, 0u);
  Terminate(agent.get());
}

TEST_F(AuditdRotationTest, KilledAndRestartedBeforeTheServerReturnsLosesNothing) {
  auto agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(ShipThenRotateTwiceWhileDown(*agent));
  // The position the server accepted is saved: the restart goes on there.
  ASSERT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset == shipped_; }, 10s));
  Kill(agent.get());
  MarkRequests();
  agent = StartAgent();
  // Resumed in the oldest file, and behind again.
  ASSERT_TRUE(WaitFor([&] { return BehindIn(*agent, log_ + ".2"); }, 30s));
  ServerBack();
  WaitForAll();
  Tally t = Count();
  EXPECT_EQ(t.distinct, 41000u);
  EXPECT_EQ(t.fragments, 0u);
  // Only lines the server took before it went down can come again.
  EXPECT_LE(t.duplicated, 1000u);
  Terminate(agent.get());
}

TEST_F(AuditdRotationTest, LogrotateDatedSuffixesAreReadInTheOrderWritten) {
  auto agent = StartAgent();
  Write(log_, 500);
  ASSERT_TRUE(server_.WaitForEvents(500, 30s));
  ServerDown();
  Write(log_, 3000);
  // logrotate's dateext: audit.log-YYYYMMDD; compressed ones are left alone.
  Append(log_ + "-20261214.gz", "\x1f\x8b\x08\x00 not a line of the log\n");
  ASSERT_EQ(::rename(log_.c_str(), (log_ + "-20261215").c_str()), 0);
  Write(log_, 2000);
  ASSERT_TRUE(WaitFor([&] { return BehindIn(*agent, log_ + "-20261215"); }, 30s));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + "-20261216").c_str()), 0);
  Write(log_, 2000);
  ASSERT_TRUE(WaitFor([&] { return BehindIn(*agent, log_ + "-20261215"); }, 30s));
  ServerBack();
  WaitForAll();
  Tally t = Count();
  EXPECT_EQ(t.distinct, 7500u);
  EXPECT_EQ(t.fragments, 0u);
  EXPECT_EQ(t.duplicated, 0u);
  Terminate(agent.get());
}

TEST_F(AuditdRotationTest, RotatedFileDeletedBeforeItWasReadIsLoggedAndTheRestArrives) {
  auto agent = StartAgent();
  Write(log_, 1000);
  ASSERT_TRUE(server_.WaitForEvents(1000, 30s));
  ASSERT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset > 0; }, 10s));
  ServerDown();
  Write(log_, 20000);
  ASSERT_TRUE(WaitFor([&] { return BehindIn(*agent, log_); }, 30s));
  Kill(agent.get());
  const int64_t accepted = loadState(state_).Auditd.offset;
  RotateAsAuditd();
  const size_t before_second = written_.size();
  Write(log_, 3000);
  RotateAsAuditd();
  Write(log_, 3000);
  // num_logs exceeded: the oldest file, the one the agent was in, goes.
  ASSERT_EQ(::unlink((log_ + ".2").c_str()), 0);
  agent = StartAgent();
  ServerBack();
  ASSERT_TRUE(server_.WaitForEvents(1000 + 6000, 120s));
  // Whatever else the agent read goes out before it exits.
  Terminate(agent.get());
  Tally t = Count();
  EXPECT_EQ(t.fragments, 0u);
  // Every line of the files still there.
  EXPECT_GE(t.distinct, 1000u + 6000u);
  size_t of_the_rest = 0;
  for (const auto& [line, n] : written_) {
    int seq = std::stoi(line.substr(line.find("key=\"line-") + 10));
    if (static_cast<size_t>(seq) >= before_second && n > 0) of_the_rest++;
  }
  EXPECT_EQ(of_the_rest, 6000u);
  EXPECT_THAT(agent->Stdout(),
              HasSubstr("from offset " + std::to_string(accepted) + " could not be read"));
}

// auditd rotating every 4,000 lines at 2,000 lines a second with num_logs 5
// while the server is down for 20 s: the agent, held back, cannot keep up,
// and the files it had not reached go. Each is one line in the log, and
// the metrics count them and their bytes: exactly what never arrived.
TEST_F(AuditdRotationTest, FastRotationDuringAnOutageTellsOfEveryFileDeletedUnread) {
  ConfigureWith(R"("buffer_max_bytes":1048576)");
  int port = 0;
  auto agent = StartAgentWithMetrics(&port);
  ASSERT_GT(port, 0);
  Write(log_, 1000);
  ASSERT_TRUE(server_.WaitForEvents(1000, 30s));
  ServerDown();
  // Which file each line went to, by the rotations before it.
  std::map<std::string, int> file_of;
  int rotations = 0, in_file = 1000;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 20s) {
    const std::string text = NewLines(100);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      file_of[text.substr(at, end - at)] = rotations;
      at = end + 1;
    }
    Append(log_, text);
    if ((in_file += 100) >= 4000) {
      ASSERT_NO_FATAL_FAILURE(RotateKeeping(5));
      ++rotations;
      in_file = 0;
    }
    std::this_thread::sleep_for(50ms);
  }
  // auditd makes the new log at once; a rotation last in the loop left none.
  Append(log_, "");
  ServerBack();
  // Caught up: the accepted position is the end of the log at the path.
  struct stat st;
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  ASSERT_TRUE(WaitFor([&] {
    AuditdPosition pos = loadState(state_).Auditd;
    return pos.file && pos.file->inode == static_cast<uint64_t>(st.st_ino) && pos.offset == st.st_size;
  }, 120s)) << agent->Stdout();
  Tally t = Count();
  EXPECT_EQ(t.fragments, 0u);
  EXPECT_EQ(t.duplicated, 0u);
  // What never arrived, and the files it was in: each one deleted whole.
  uint64_t missing_bytes = 0;
  std::map<int, size_t> missing_in;
  std::map<int, size_t> lines_in;
  for (const auto& [line, n] : written_) {
    auto it = file_of.find(line);
    if (it != file_of.end()) lines_in[it->second]++;
    if (n > 0) continue;
    ASSERT_NE(it, file_of.end()) << "lost before the outage: " << line;
    missing_bytes += line.size() + 1;
    missing_in[it->second]++;
  }
  for (const auto& [file, n] : missing_in) EXPECT_EQ(n, lines_in[file]) << "file " << file << " partly lost";
  std::printf("[ rotation ] %d rotations, %zu files lost, %zu lines, %llu bytes\n", rotations, missing_in.size(),
              t.written - t.distinct, static_cast<unsigned long long>(missing_bytes));
  // The fault shows: files were deleted before the agent reached them.
  ASSERT_GE(missing_in.size(), 2u);
  const std::string out = agent->Stdout();
  size_t told = 0;
  for (size_t at = 0; (at = out.find("was deleted before it was read to its end", at)) != std::string::npos; ++at) {
    ++told;
  }
  EXPECT_EQ(told, missing_in.size()) << out;
  EXPECT_THAT(out, Not(HasSubstr("serials"))) << out;
  EXPECT_EQ(Sample(port, "linux_agent_audit_lost_files_total"), static_cast<double>(missing_in.size())) << out;
  EXPECT_EQ(Sample(port, "linux_agent_audit_lost_bytes_total"), static_cast<double>(missing_bytes));
  Terminate(agent.get());
}

// A hard link beside the log, named like a rotated file, to a file of 0600
// elsewhere: never read, and said once.
TEST_F(AuditdRotationTest, HardLinkNamedLikeARotatedFileIsNotShipped) {
  TempDir elsewhere;
  const std::string secret = elsewhere.Write("secret", "type=USER_AUTH msg=audit(1700000000.001:1): secret=hunter2\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  auto agent = StartAgent();
  Write(log_, 100);
  ASSERT_TRUE(server_.WaitForEvents(100, 30s));
  ServerDown();
  Write(log_, 100);
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (log_ + ".2").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (log_ + "-29991231").c_str()), 0);
  Write(log_, 100);
  ServerBack();
  WaitForAll();
  Terminate(agent.get());
  Tally t = Count();
  EXPECT_EQ(t.distinct, 300u);
  EXPECT_EQ(t.fragments, 0u);
  const std::string out = agent->Stdout();
  for (const std::string& name : {log_ + ".2", log_ + "-29991231"}) {
    const std::string said = "auditd: not reading " + name + ": it has 3 links, a rotated log has one\n";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
  }
}

// 160 lines of 1,029,822 bytes (22,000 fields each, under the 1 MiB limit)
// with the server down: the agent's memory stays near buffer_max_bytes
// (16 MiB), not 128 such events.
TEST_F(AuditdRotationTest, LargeLinesWithTheServerDownStayWithinTheBudget) {
  ConfigureWith(R"("buffer_max_bytes":16777216)");
  int port = 0;
  auto agent = StartAgentWithMetrics(&port);
  ServerDown();
  {
    int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    for (int n = 0; n < 160; ++n) {
      std::string line = "type=EXECVE msg=audit(1700000000.000:" + std::to_string(100000 + n) + "): argc=22000";
      for (int i = 0; line.size() < 1029821; ++i) {
        std::string field = " a" + std::to_string(i) + "=\"" + std::string(38, 'x') + "\"";
        if (line.size() + field.size() > 1029821) field = " z=" + std::string(1029821 - line.size() - 3, 'y');
        line += field;
      }
      line += "\n";
      ASSERT_EQ(line.size(), 1029822u);
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    ::close(fd);
  }
  // Held back once the budget is full; watched for a while after.
  ASSERT_TRUE(WaitFor([&] { return Sample(port, "linux_agent_held_bytes") > 8 << 20; }, 60s));
  int64_t peak_kib = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    peak_kib = std::max(peak_kib, SampleProc(agent->pid()).rss_kib);
    std::this_thread::sleep_for(100ms);
  }
  const double held = Sample(port, "linux_agent_held_bytes");
  std::printf("[ rotation ] large lines: peak rss %lld KiB, held %.0f bytes\n", static_cast<long long>(peak_kib), held);
  EXPECT_LE(held, 16 << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers multiply the agent's memory (and keep what it frees).
  EXPECT_LT(peak_kib, 96 * 1024);
#endif
  Terminate(agent.get());
}

TEST_F(AuditdRotationTest, StateWithoutAFileResumesInTheLogAtThePath) {
  Write(log_, 40);
  const std::string head = ReadFileOrEmpty(log_);
  Write(log_, 60);
  // A state file as agents before the file member wrote it.
  dir_.Write("state.json", "{\n  \"auditd_offset\": " + std::to_string(head.size()) + "\n}");
  auto agent = StartAgent();
  ASSERT_TRUE(server_.WaitForEvents(60, 30s));
  const auto log_size = static_cast<int64_t>(ReadFileOrEmpty(log_).size());
  ASSERT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset == log_size; }, 10s));
  Terminate(agent.get());
  Tally t = Count();
  EXPECT_EQ(t.received, 60u);
  EXPECT_EQ(t.distinct, 60u);
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(ReadFileOrEmpty(log_).size()));
}

TEST_F(AuditdRotationTest, TruncatedAndRefilledWithinOnePassShipsNoFragment) {
  auto agent = StartAgent();
  for (int cycle = 0; cycle < 8; ++cycle) {
    Write(log_, 50);
    ASSERT_TRUE(WaitFor([&] { return Count().distinct == written_.size(); }, 30s)) << cycle;
    // Cut and refilled past the old size between two passes, as a copying
    // rotation racing its writer leaves it.
    const size_t size = ReadFileOrEmpty(log_).size();
    std::string refill;
    while (refill.size() <= size) refill += NewLines(1);
    ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
    Append(log_, refill);
  }
  WaitForAll();
  Tally t = Count();
  EXPECT_EQ(t.fragments, 0u);
  EXPECT_EQ(t.distinct, t.written);
  EXPECT_EQ(t.duplicated, 0u);
  Terminate(agent.get());
}

}  // namespace
}  // namespace agent::testing
