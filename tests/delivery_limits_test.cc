// The agent as a process against the development event server, with long
// audit records: memory stays bounded in bytes while the server is down,
// batches keep to their byte limit, and a server with a body limit gets
// every event it can take.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers multiply the agent's memory; its peak means nothing there.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// An audit line of exactly `size` bytes, its line feed included, whose
// serial number is `serial`.
std::string AuditLine(int serial, size_t size) {
  std::string head = "type=USER_CMD msg=audit(1700000000.000:" + std::to_string(serial) + "): pid=1 key=\"";
  std::string tail = "\"\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string Member(const JsonValue& event, const std::string& key) {
  for (const auto& [k, v] : event.as_object()) {
    if (k == key && v.is_string()) return v.as_string();
  }
  return "";
}

// A value of /proc/<pid>/status in kB, or -1.
long StatusKb(pid_t pid, const std::string& name) {
  std::string status = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + name.size() + 2));
}

// Bytes the process has read so far (/proc/<pid>/io), or -1.
long long ReadBytes(pid_t pid) {
  std::string io = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 6));
}

class DeliveryLimitsTest : public ::testing::Test {
 protected:
  void Configure(const EventServer& server, const std::string& extra) {
    log_ = dir_.Path("audit.log");
    state_ = dir_.Path("state.json");
    config_ = dir_.Write("agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                                           R"(","agent_id":"a1","enable_auditd":true,"auditd_log_path":")" + log_ +
                                           R"(","batch_interval_seconds":1,"heartbeat_interval_seconds":3600,)" +
                                           extra + "}");
    Append("");
  }

  void Append(const std::string& text) {
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Starts the agent and waits until it follows the (empty) log.
  std::unique_ptr<AgentProcess> StartAgent() {
    auto agent = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{"-config", config_, "-state", state_});
    EXPECT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset == 0; }, 10s)) << agent->Stdout();
    return agent;
  }

  void StopAgent(AgentProcess* agent) {
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(20s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent->Stdout();
  }

  // How many times each serial number reached the server.
  static std::map<int, int> Serials(EventServer& server) {
    std::map<int, int> seen;
    for (const JsonValue& e : server.Events()) seen[std::stoi(Member(e, "audit_serial"))]++;
    return seen;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::string log_, state_, config_;
};

TEST_F(DeliveryLimitsTest, LongRecordsWhileTheServerIsDownStayWithinTheByteBudgetAndAllArriveAfter) {
  constexpr int kLines = 5000;
  constexpr size_t kLineSize = 8192;
  EventServer server;
  ASSERT_TRUE(server.started());
  // batch_size far above what the byte budget lets the agent hold.
  Configure(server, R"("batch_size":10000)");
  server.Stop();
  auto agent = StartAgent();

  std::string text;
  for (int i = 0; i < kLines; ++i) text += AuditLine(i, kLineSize);
  Append(text);
  // Several batches have been tried and refused, and the agent has stopped
  // reading well before the end of the log: it waits for room.
  ASSERT_TRUE(WaitFor([&] { return Count(agent->Stdout(), "send failed") >= 8; }, 60s)) << agent->Stdout();
  long long read_before = ReadBytes(agent->pid());
  EXPECT_LT(read_before, static_cast<long long>(text.size() / 2));

  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(server.WaitForEvents(kLines, 180s)) << agent->Stdout();
  long peak_kb = StatusKb(agent->pid(), "VmHWM");
  StopAgent(agent.get());

  std::map<int, int> serials = Serials(server);
  EXPECT_EQ(serials.size(), size_t{kLines});
  EXPECT_EQ(serials.begin()->first, 0);
  EXPECT_EQ(serials.rbegin()->first, kLines - 1);
  EXPECT_EQ(loadState(state_).Auditd.offset, static_cast<int64_t>(text.size()));
  RecordProperty("agent_peak_rss_kb", static_cast<int>(peak_kb));
  if (kMeasuresMemory) {
    ASSERT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "peak RSS " << peak_kb << " kB";
  }
}

TEST_F(DeliveryLimitsTest, BatchesKeepToTheByteLimitExceptASingleLargerEvent) {
  constexpr size_t kLimit = 64 * 1024;
  EventServer server;
  ASSERT_TRUE(server.started());
  Configure(server, R"("batch_size":1000,"batch_max_bytes":65536)");
  auto agent = StartAgent();

  // Lines of assorted lengths, two of them making events over the limit.
  std::string text;
  int serial = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 60; ++i) text += AuditLine(serial++, 300 + static_cast<size_t>(i) * 37);
    if (round < 2) text += AuditLine(serial++, 100 * 1024);
  }
  Append(text);
  ASSERT_TRUE(server.WaitForEvents(static_cast<size_t>(serial), 60s)) << agent->Stdout();
  StopAgent(agent.get());
  EXPECT_EQ(Serials(server).size(), static_cast<size_t>(serial));

  // "POST /v1/events 200 stored N events, B bytes", one line per batch.
  std::string requests = ReadFileOrEmpty(server.log_path());
  int batches = 0, alone_and_larger = 0, several = 0;
  const std::string kStored = "POST /v1/events 200 stored ";
  for (size_t at = requests.find(kStored); at != std::string::npos; at = requests.find(kStored, at + 1)) {
    size_t events = std::stoul(requests.substr(at + kStored.size()));
    size_t bytes = std::stoul(requests.substr(requests.find(", ", at) + 2));
    ++batches;
    if (events == 1 && bytes > kLimit) {
      ++alone_and_larger;
    } else {
      EXPECT_LE(bytes, kLimit) << events << " events";
      if (events > 1) ++several;
    }
  }
  EXPECT_EQ(alone_and_larger, 2);
  EXPECT_GT(several, 0);
  EXPECT_GT(batches, 3);
}

TEST_F(DeliveryLimitsTest, ServerWithABodyLimitGetsEveryOrdinaryEventAndEachOversizedOneIsLoggedOnce) {
  EventServer::Options options;
  options.max_body_bytes = 1000 * 1000;
  EventServer server(options);
  ASSERT_TRUE(server.started());
  // Batches (4 MiB) larger than the server takes.
  Configure(server, R"("batch_size":10000)");
  auto agent = StartAgent();

  // A 700,000-byte line makes an event of about 1.4 MB: the raw line, and
  // its key field again.
  std::string text;
  std::set<int> ordinary, oversized;
  for (int serial = 0; serial < 3000; ++serial) {
    bool large = serial % 1000 == 500;
    text += AuditLine(serial, large ? 700 * 1000 : 400);
    (large ? oversized : ordinary).insert(serial);
  }
  Append(text);
  ASSERT_TRUE(server.WaitForEvents(ordinary.size(), 60s)) << agent->Stdout();
  ASSERT_TRUE(WaitFor([&] { return Count(agent->Stdout(), "dropped one auditd event") == oversized.size(); }, 30s))
      << agent->Stdout();
  // The state moves past the dropped events: the whole file counts as done.
  ASSERT_TRUE(WaitFor([&] { return loadState(state_).Auditd.offset == static_cast<int64_t>(text.size()); }, 15s));
  StopAgent(agent.get());

  std::map<int, int> serials = Serials(server);
  std::set<int> got;
  for (const auto& [serial, n] : serials) got.insert(serial);
  EXPECT_EQ(got, ordinary);
  std::string out = agent->Stdout();
  EXPECT_EQ(Count(out, "dropped one auditd event of "), oversized.size()) << out;
  EXPECT_EQ(Count(out, ": the server refuses it as too large (413); 3 dropped so far"), 1u) << out;
  EXPECT_EQ(Count(out, "send failed"), 0u) << out;
}

}  // namespace
}  // namespace agent::testing
