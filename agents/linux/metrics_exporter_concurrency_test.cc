// Scrapes served on the exporter's threads while a batcher delivers and
// sources count: every value a scrape reads is read while others change it.
#include "agents/linux/metrics_exporter.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/batcher.h"
#include "gtest/gtest.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::NewEvent;

// Accepts every batch but every third attempt.
class FlakyClient : public Client {
 public:
  Status SendEvents(const std::vector<Event>&, const StopSignal&) override {
    return attempts_.fetch_add(1) % 3 == 2 ? Status::Error("status 503") : Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }

 private:
  std::atomic<int> attempts_{0};
};

// libcurl may call this several times for one response, so the pieces are appended. A return value
// other than size * n would make it abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The value of the sample line that starts with sample and a blank, or -1.
double Sample(const std::string& text, const std::string& sample) {
  // The line feed in front ties the match to the start of a line, and the blank behind it keeps a
  // longer name from matching.
  size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  // Steps over the line feed, the sample and the blank: with the match at 10 and a sample of 5
  // characters, the number starts at 17. strtod stops at the end of the line.
  return std::strtod(text.c_str() + at + 1 + sample.size() + 1, nullptr);
}

TEST(MetricsExporterConcurrencyTest, ScrapesWhileEventsAreReadAndDelivered) {
  FlakyClient client;
  AgentMetrics metrics;
  Config cfg;
  cfg.BatchSize = 10;
  cfg.BatchIntervalSecs = 1;
  cfg.HeartbeatIntervalSecs = 1;
  // Every scrape moves the clock on a minute: retry waits end at once.
  testing::FakeEnv env;
  Batcher batcher(&client, cfg, {.env = &env, .metrics = &metrics.delivery});
  std::thread loop([&] { batcher.Run(); });
  std::unique_ptr<MetricsExporter> exporter;
  ASSERT_TRUE(MetricsExporter::Start("127.0.0.1:0", &metrics, &batcher, HealthRule{.auditd = true}, &exporter).ok());

  AckTracker<int64_t> tracker(0, nullptr, &metrics.audit);
  constexpr int kGroups = 200, kGroup = 10;
  std::thread source([&] {
    for (int g = 0; g < kGroups; ++g) {
      std::vector<Event> group;
      for (int i = 0; i < kGroup; ++i) {
        Event e = NewEvent("auditd", "auditd");
        e.set_origin(&tracker, tracker.Track(g * kGroup + i + 1));
        group.push_back(std::move(e));
      }
      metrics.audit.events_read.fetch_add(group.size(), std::memory_order_relaxed);
      batcher.SubmitAll(&group);
    }
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(exporter->port()) + "/metrics";
  const std::string accepted = R"(linux_agent_events_accepted_total{source="auditd"})";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_NE(curl, nullptr);
  double last = 0;
  int scrapes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    // A connection of its own each time: the listener may close an idle one.
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = curl_easy_perform(curl.get());
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    if (rc != CURLE_OK) break;
    ++scrapes;
    env.Advance(1min);
    double now = Sample(body, accepted);
    EXPECT_GE(now, last) << "a counter went down";
    last = now;
    if (now == kGroups * kGroup || std::chrono::steady_clock::now() > deadline) break;
  }
  source.join();
  EXPECT_EQ(last, kGroups * kGroup);
  EXPECT_GE(scrapes, 2);
  EXPECT_EQ(batcher.Drain(std::chrono::steady_clock::now() + 10s), 0u);
  EXPECT_EQ(tracker.Accepted(), kGroups * kGroup);
  // At most ten events a batch.
  EXPECT_GE(metrics.delivery.batches_accepted.load(), static_cast<uint64_t>(kGroups));
  batcher.Stop();
  loop.join();
}

}  // namespace
}  // namespace agent
