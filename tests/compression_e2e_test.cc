// The agent as a process with "compression": "gzip" against the development
// event server: what the server stores is what a plain run stores, retried
// batches included, and a compressed batch that the server refuses as too
// large is still split.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// An audit log's lines, each with its line feed: ordinary records, and the
// ones whose encoding has something to get wrong.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string serial = std::to_string(1000 + i);
    std::string hex;
    for (int j = 0; j < 40; ++j) hex += "0123456789ABCDEF"[rng() % 16];
    lines.push_back("type=SYSCALL msg=audit(1765890000." + std::to_string(100 + i % 900) + ":" + serial +
                    "): arch=c000003e syscall=59 success=yes exit=0 a0=" + hex +
                    " ppid=1 pid=" + std::to_string(rng() % 40000) + " comm=\"bash\" exe=\"/usr/bin/bash\"\n");
    if (i % 100 == 0) {
      lines.push_back("type=USER_CMD msg=audit(1765890001.000:" + serial +
                      "): msg='cmd=\"echo caf\xc3\xa9 \\\"q\\\" <&> \x01\" bad=\xff\xfe tab=\t'\n");
      lines.push_back("type=PROCTITLE msg=audit(1765890002.000:" + serial + "): proctitle=" +
                      std::string(20000 + i, 'a' + i % 26) + "\n");
    }
  }
  return lines;
}

// The stored event with its "@timestamp" (the time it was read, so it
// differs between runs) cut out; every other byte as stored.
std::string WithoutTimestamp(const std::string& line) {
  const std::string key = "{\"@timestamp\":\"";
  EXPECT_EQ(line.rfind(key, 0), 0u) << line;
  size_t end = line.find('"', key.size());
  return "{" + line.substr(end + 2);
}

class CompressionE2eTest : public ::testing::Test {
 protected:
  // Starts an agent in its own directory that ships `log` from its first
  // byte to server, with the extra configuration members.
  std::unique_ptr<AgentProcess> Start(const TempDir& dir, const EventServer& server, const std::string& log,
                                      const std::string& extra) {
    std::string config = dir.Write(
        "agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                          R"(","agent_id":"a1","enable_auditd":true,"auditd_log_path":")" + log +
                          R"(","batch_interval_seconds":1,"heartbeat_interval_seconds":3600,)" + extra + "}");
    std::string state = dir.Write("state.json", R"({"auditd_offset":0})");
    return std::make_unique<AgentProcess>(dir, std::vector<std::string>{"-config", config, "-state", state});
  }

  static void Stop(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent->Stdout();
  }

  static std::string WriteLog(const TempDir& dir, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l;
    return dir.Write("audit.log", text);
  }

  TempDir dir_;
};

TEST_F(CompressionE2eTest, GzipRunWithRetriesStoresTheSameEventsAsAPlainRun) {
  const std::vector<std::string> lines = Lines();
  const std::string log = WriteLog(dir_, lines);
  EventServer plain_server, gzip_server;
  ASSERT_TRUE(plain_server.started() && gzip_server.started());
  // The first batches are refused once, so that some go out compressed again.
  gzip_server.Fail(503, 3);
  TempDir plain_dir, gzip_dir;
  auto plain = Start(plain_dir, plain_server, log, R"("batch_size":500)");
  auto gzip = Start(gzip_dir, gzip_server, log, R"("batch_size":500,"compression":"gzip")");
  ASSERT_TRUE(plain_server.WaitForEvents(lines.size(), 60s)) << plain->Stdout();
  ASSERT_TRUE(gzip_server.WaitForEvents(lines.size(), 60s)) << gzip->Stdout();
  Stop(plain.get());
  Stop(gzip.get());

  std::vector<std::string> want, got;
  for (const std::string& l : plain_server.EventLines()) want.push_back(WithoutTimestamp(l));
  for (const std::string& l : gzip_server.EventLines()) got.push_back(WithoutTimestamp(l));
  ASSERT_EQ(want.size(), lines.size());
  // Deliveries run side by side, so batches may arrive in another order.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), want.size());
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(g == got.end()) << "gzip run stored\n" << *g << "\nwhere the plain run stored\n" << *w;

  EXPECT_EQ(gzip_server.LastHeaders()["content-encoding"], "gzip");
  EXPECT_EQ(plain_server.LastHeaders().count("content-encoding"), 0u);
  EventServerStats plain_stats = plain_server.Stats(), gzip_stats = gzip_server.Stats();
  EXPECT_LT(gzip_stats.event_bytes * 4, plain_stats.event_bytes)
      << gzip_stats.event_bytes << " compressed, " << plain_stats.event_bytes << " plain";
  EXPECT_EQ(gzip_stats.rejected, 0);
  EXPECT_EQ(gzip_stats.requests, gzip_stats.batches + 3);
}

TEST_F(CompressionE2eTest, CompressedBatchRefusedAsTooLargeIsSplitUntilEveryEventGoes) {
  // Random hex compresses only to about half: batches of 1000 such lines
  // stay far above the server's limit compressed, single events below.
  std::vector<std::string> lines;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 1000; ++i) {
    std::string hex;
    for (int j = 0; j < 2000; ++j) hex += "0123456789abcdef"[rng() % 16];
    lines.push_back("type=USER_CMD msg=audit(1765890000.000:" + std::to_string(i) + "): data=" + hex + "\n");
  }
  const std::string log = WriteLog(dir_, lines);
  EventServer::Options options;
  options.max_body_bytes = 100 * 1000;
  EventServer server(options);
  ASSERT_TRUE(server.started());
  TempDir agent_dir;
  auto agent = Start(agent_dir, server, log, R"("batch_size":1000,"compression":"gzip")");
  ASSERT_TRUE(server.WaitForEvents(lines.size(), 60s)) << agent->Stdout();
  Stop(agent.get());

  EXPECT_EQ(server.EventLines().size(), lines.size());
  EventServerStats stats = server.Stats();
  EXPECT_GT(stats.rejected, 0);
  std::string out = agent->Stdout();
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("dropped one")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("send failed")));
}

}  // namespace
}  // namespace agent::testing
