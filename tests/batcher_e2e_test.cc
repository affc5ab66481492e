// The batcher with the real client against the development event server,
// run as a process and reached over real HTTP: what arrives, and what an
// outage costs in threads and memory.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/pipeline/batcher.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/base/logger.h"
#include "tests/support/agent_process.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_server.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"

// The memory test reads the resident size. AddressSanitizer keeps freed
// blocks in a quarantine of 256 MB by default, which would hide whether
// freed batches are really given back; a small one does not.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Config ConfigFor(const EventServer& server, int64_t batch_size) {
  Config cfg;
  cfg.ServerURL = server.url();
  cfg.APIKey = server.api_key();
  cfg.AgentID = "e2e";
  cfg.BatchSize = batch_size;
  cfg.BatchIntervalSecs = 1;
  cfg.HeartbeatIntervalSecs = 1;
  return cfg;
}

std::unique_ptr<Client> MakeClient(const Config& cfg) {
  std::unique_ptr<Client> c;
  Status s = NewClient(cfg, "linux", &c);
  EXPECT_TRUE(s.ok()) << s.message();
  return c;
}

// Event number n, with text that needs escaping and `padding` bytes more.
Event Numbered(int n, size_t padding = 0) {
  Event e = NewEvent("journald", "e2e");
  SetAgent(&e, "e2e", "linux", "host");
  e.Set("MESSAGE", JsonValue("event " + std::to_string(n) + " \"<q>\" \\ \xc3\xa9"));
  e.Set("SEQ", JsonValue(static_cast<double>(n)));
  if (padding > 0) e.Set("PAD", JsonValue(std::string(padding, 'x')));
  return e;
}

std::string Encoded(const Event& e) {
  std::string s;
  EXPECT_TRUE(AppendEventJson(e, &s).ok());
  return s;
}

// A fake clock that runs ten times as fast as the real one, so that retry
// delays keep their schedule and the test does not wait minutes.
class TenfoldClock {
 public:
  TenfoldClock()
      : thread_([this] {
          while (!stop_.WaitFor(1ms)) env.Advance(10ms);
        }) {}
  ~TenfoldClock() {
    stop_.Give();
    thread_.join();
  }

  FakeEnv env;

 private:
  StopSignal stop_;
  std::thread thread_;
};

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Resident set size in kB.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(BatcherE2E, EventsArriveExactlyAsSubmittedAndHeartbeatsFollowTheInterval) {
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server, 10);
  auto client = MakeClient(cfg);
  Batcher batcher(client.get(), cfg);
  Clock::time_point start = Clock::now();
  std::thread loop([&] { batcher.Run(); });

  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    Event e = Numbered(i);
    expected.push_back(Encoded(e));
    batcher.Submit(std::move(e));
  }
  // Two batches on size at once, the last five on the first tick.
  ASSERT_TRUE(server.WaitForEvents(20, 900ms));
  ASSERT_TRUE(server.WaitForEvents(25, 5s));
  EXPECT_GE(Clock::now() - start, 1s);
  ASSERT_TRUE(WaitFor([&] { return server.Heartbeats().size() >= 2; }, 5s));
  batcher.Stop();
  loop.join();
  EXPECT_EQ(batcher.Drain(Clock::now() + 5s), 0u);

  std::vector<std::string> got = server.EventLines();
  EXPECT_EQ(server.Stats().batches, 3);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(BatcherE2E, FailedRequestsAreRetriedUntilTheServerStoresTheBatchOnce) {
  EventServer server;
  ASSERT_TRUE(server.started());
  CapturedLog log;  // retries would flood the test output
  Config cfg = ConfigFor(server, 3);
  // The server's failures are for the batch alone.
  cfg.HeartbeatIntervalSecs = 3600;
  auto client = MakeClient(cfg);
  TenfoldClock clock;
  Batcher batcher(client.get(), cfg, {.env = &clock.env});
  std::thread loop([&] { batcher.Run(); });
  server.Fail(503, 3);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    Event e = Numbered(i);
    expected.push_back(Encoded(e));
    batcher.Submit(std::move(e));
  }
  ASSERT_TRUE(server.WaitForEvents(3, 5s));
  batcher.Stop();
  loop.join();
  EXPECT_EQ(batcher.Drain(clock.env.SteadyNow() + 50s), 0u);
  EXPECT_EQ(server.EventLines(), expected);
  std::string text = log.Text();
  for (const char* delay : {"1s", "2s", "4s"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(std::string("send failed (3 events), retrying in ") +
                                           delay + ": "));
  }
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("retrying in 8s")));
}

// What the server asks for with Retry-After, and what the agent makes of it
// with each setting; on a clock ten times as fast as the real one.
TEST(BatcherE2E, RetryAfterOn429And503IsAFloorOnlyWhenHonoured) {
  // An HTTP date 30 seconds from when the case runs.
  auto in_30s = [] {
    char text[64];
    const std::time_t when = std::time(nullptr) + 30;
    std::tm tm;
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&when, &tm));
    return std::string(text);
  };
  const struct {
    bool honour;
    int status;
    std::string retry_after;
    int failures;
    std::string pattern;  // of every "send failed" line, in order
  } cases[] = {
      // As before the setting: the schedule alone.
      {false, 429, "20", 5,
       "retrying in 1s: .*retrying in 2s: .*retrying in 4s: .*retrying in 8s: .*retrying in 16s: "},
      {true, 429, "20", 2,
       "retrying in 20s as the server asked \\(Retry-After\\): /v1/events: server returned 429 Too Many Requests.*"
       "retrying in 20s as the server asked"},
      {true, 503, "in 30s", 1,
       "retrying in (29|30)s as the server asked \\(Retry-After\\): /v1/events: server returned 503 Service "
       "Unavailable"},
      // Not a status that asks for a pause.
      {true, 500, "20", 1, "retrying in 1s: /v1/events: server returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after + (c.honour ? " honoured" : ""));
    EventServer server;
    ASSERT_TRUE(server.started());
    CapturedLog log;
    Config cfg = ConfigFor(server, 3);
    cfg.HeartbeatIntervalSecs = 3600;
    cfg.HonorRetryAfter = c.honour;
    auto client = MakeClient(cfg);
    TenfoldClock clock;
    Batcher batcher(client.get(), cfg, {.env = &clock.env});
    std::thread loop([&] { batcher.Run(); });
    server.Fail(c.status, c.failures, c.retry_after == "in 30s" ? in_30s() : c.retry_after);
    for (int i = 0; i < 3; ++i) batcher.Submit(Numbered(i));
    ASSERT_TRUE(server.WaitForEvents(3, 20s));
    batcher.Stop();
    loop.join();
    EXPECT_EQ(batcher.Drain(clock.env.SteadyNow() + 5s), 0u);
    std::string lines;
    for (const std::string& l : log.Containing("send failed")) lines += l + "\n";
    EXPECT_THAT(lines, ::testing::ContainsRegex(c.pattern));
    EXPECT_EQ(log.Containing("send failed").size(), static_cast<size_t>(c.failures));
  }
}

TEST(BatcherE2E, ARetryAfterFarOffIsCutToFiveMinutes) {
  EventServer server;
  ASSERT_TRUE(server.started());
  CapturedLog log;
  Config cfg = ConfigFor(server, 1);
  cfg.HeartbeatIntervalSecs = 3600;
  cfg.HonorRetryAfter = true;
  auto client = MakeClient(cfg);
  FakeEnv env;
  Batcher batcher(client.get(), cfg, {.env = &env});
  std::thread loop([&] { batcher.Run(); });
  server.Fail(429, 1, "Fri, 01 Jan 2100 00:00:00 GMT");
  batcher.Submit(Numbered(1));
  ASSERT_TRUE(WaitFor([&] { return !log.Containing("send failed").empty(); }, 10s));
  EXPECT_EQ(log.Containing("send failed")[0],
            "send failed (1 events), retrying in 5m0s, the most the agent waits, though the server asked for longer "
            "(Retry-After): /v1/events: server returned 429 Too Many Requests");
  ASSERT_TRUE(env.AwaitSleepers(2));
  env.Advance(std::chrono::seconds(299));
  EXPECT_FALSE(server.WaitForEvents(1, 200ms));
  env.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(server.WaitForEvents(1, 10s));
  batcher.Stop();
  loop.join();
}

TEST(BatcherE2E, JitteredRetriesStillDeliverEverythingOnce) {
  EventServer server;
  ASSERT_TRUE(server.started());
  CapturedLog log;
  Config cfg = ConfigFor(server, 3);
  cfg.HeartbeatIntervalSecs = 3600;
  cfg.RetryJitter = true;
  auto client = MakeClient(cfg);
  TenfoldClock clock;
  Batcher batcher(client.get(), cfg, {.env = &clock.env});
  std::thread loop([&] { batcher.Run(); });
  server.Fail(503, 4);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    Event e = Numbered(i);
    expected.push_back(Encoded(e));
    batcher.Submit(std::move(e));
  }
  ASSERT_TRUE(server.WaitForEvents(3, 20s));
  batcher.Stop();
  loop.join();
  EXPECT_EQ(batcher.Drain(clock.env.SteadyNow() + 5s), 0u);
  EXPECT_EQ(server.EventLines(), expected);
  std::vector<std::string> lines = log.Containing("send failed");
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& l : lines) {
    EXPECT_THAT(l, ::testing::MatchesRegex("send failed \\(3 events\\), retrying in [0-9.]+s: /v1/events: server "
                                           "returned 503 Service Unavailable"));
  }
}

TEST(BatcherE2E, OutageKeepsThreadsAndMemoryBoundedAndLosesNothing) {
  constexpr int kBatch = 100;
  constexpr size_t kPadding = 1000;  // about 1.2 kB per encoded event
  EventServer server;
  ASSERT_TRUE(server.started());
  CapturedLog log;  // retries would flood the test output
  Config cfg = ConfigFor(server, kBatch);
  auto client = MakeClient(cfg);
  // Warm up the client's connection before counting.
  StopSignal never;
  ASSERT_TRUE(client->SendHeartbeat(never).ok());
  TenfoldClock clock;
  const int threads_before = ThreadCount();

  Batcher batcher(client.get(), cfg, {.env = &clock.env});
  std::thread loop([&] { batcher.Run(); });
  // Deliveries work at first, then the server fails everything.
  std::atomic<int> submitted{0};
  std::atomic<bool> producing{true};
  std::vector<std::string> expected;  // the producer's own until it ends
  std::thread producer([&] {
    // A steady 20,000 events a second offered; Submit holds it back once
    // the batcher's bound is reached.
    Clock::time_point next = Clock::now();
    for (int i = 0; producing.load(); ++i) {
      Event e = Numbered(i, kPadding);
      expected.push_back(Encoded(e));
      batcher.Submit(std::move(e));
      submitted.fetch_add(1);
      next += 50us;
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return submitted.load() > 2000; }, 5s));
  server.Fail(503, 1000000);
  const long rss_at_outage = RssKb();
  const int submitted_at_outage = submitted.load();

  // Four seconds of 503s, then two with the server gone (refused
  // connections), sampling threads and memory meanwhile.
  int max_threads = 0;
  long max_rss = 0;
  auto sample_for = [&](std::chrono::milliseconds d) {
    Clock::time_point end = Clock::now() + d;
    while (Clock::now() < end) {
      max_threads = std::max(max_threads, ThreadCount());
      max_rss = std::max(max_rss, RssKb());
      std::this_thread::sleep_for(20ms);
    }
  };
  sample_for(4s);
  server.Stop();
  sample_for(2s);
  const int submitted_in_outage = submitted.load() - submitted_at_outage;
  ASSERT_TRUE(server.Restart());
  server.Clear();

  // The loop, the delivery threads, the heartbeat thread and the producer,
  // beside what was running before.
  const int thread_bound = threads_before + 1 + static_cast<int>(Batcher::kMaxDeliveries) + 1 + 1;
  EXPECT_LE(max_threads, thread_bound);
  // Events held: the batches, the buffer and the queue. An unbounded
  // batcher would have taken all 120,000 events offered.
  const int held_bound = (Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches + 1 + 4) * kBatch;
  EXPECT_LE(submitted_in_outage, held_bound);
  EXPECT_LT(max_rss - rss_at_outage, 32 * 1024) << "kB";
  std::printf("outage: %d events taken in 6 s, threads %d (bound %d), RSS +%ld kB\n",
              submitted_in_outage, max_threads, thread_bound, max_rss - rss_at_outage);

  // After recovery everything submitted arrives, as it was submitted.
  producing.store(false);
  producer.join();
  const int total = submitted.load();
  ASSERT_TRUE(server.WaitForEvents(static_cast<size_t>(total), 60s)) << total;
  batcher.Stop();
  loop.join();
  EXPECT_EQ(batcher.Drain(clock.env.SteadyNow() + 100s), 0u);

  std::map<std::string, int> want;
  for (const std::string& line : expected) ++want[line];
  std::map<std::string, int> got;
  for (const std::string& line : server.EventLines()) ++got[line];
  int duplicates = 0;
  for (const auto& [line, n] : got) {
    ASSERT_EQ(want.count(line), 1u) << "never submitted: " << line.substr(0, 200);
    duplicates += n - 1;
  }
  EXPECT_EQ(got.size(), want.size());
  // Only a batch the server stored while it was being stopped can come
  // twice.
  EXPECT_LE(duplicates, static_cast<int>(Batcher::kMaxDeliveries) * kBatch);
}

}  // namespace
}  // namespace agent::testing
