// Two collectors submit at once while deliveries fail at random and
// acknowledge out of order; run under ThreadSanitizer in CI.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/batcher.h"
#include "agents/common/base/logger.h"
#include "gtest/gtest.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::EncodeEvents;
using testing::FakeEnv;
using testing::NewEvent;
using testing::WaitFor;

// Keeps the fake clock running a minute ahead every few microseconds, so
// that retry waits and ticks end almost at once.
class RunningClock {
 public:
  explicit RunningClock(FakeEnv* env)
      : thread_([this, env] {
          while (!stop_.given()) {
            env->Advance(1min);
            stop_.WaitFor(50us);
          }
        }) {}
  ~RunningClock() {
    stop_.Give();
    thread_.join();
  }

 private:
  StopSignal stop_;
  std::thread thread_;
};

// Every event submitted has been accepted or dropped: none is left.
bool Drained(Batcher* batcher) {
  return WaitFor([&] { return batcher->holding().events == 0; }, 60s);
}

// Fails about one attempt in three; records what it accepts.
class FlakyClient : public Client {
 public:
  // Bodies over max_body bytes are refused with 413; 0: no limit.
  explicit FlakyClient(size_t max_body = 0) : max_body_(max_body) {}

  Status SendEvents(const std::vector<Event>& events, const StopSignal&) override {
    std::string body;
    EXPECT_TRUE(EncodeEvents(events, &body).ok());
    MutexLock lock(&mu_);
    if (rng_() % 3 == 0) return Status::Error("status 500 Internal Server Error");
    if (max_body_ > 0 && body.size() > max_body_) return Status::TooLarge("413 Payload Too Large");
    std::vector<std::pair<int, int>> batch;
    for (const Event& e : events) {
      batch.emplace_back(static_cast<int>(e.Find("source")->as_number()),
                         static_cast<int>(e.Find("n")->as_number()));
    }
    accepted_.push_back(std::move(batch));
    return Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }

  std::vector<std::vector<std::pair<int, int>>> accepted() const {
    MutexLock lock(&mu_);
    return accepted_;
  }

 private:
  const size_t max_body_;
  mutable Mutex mu_;
  std::minstd_rand rng_ GUARDED_BY(mu_){7};
  std::vector<std::vector<std::pair<int, int>>> accepted_ GUARDED_BY(mu_);
};

TEST(BatcherConcurrency, TwoSourcesEveryEventAcceptedOnceAndAcknowledged) {
  constexpr int kSources = 2;
  constexpr int kEach = 3000;
  testing::CapturedLog log;  // a line per failed attempt
  FlakyClient client;
  Config cfg;
  cfg.BatchSize = 7;
  cfg.BatchIntervalSecs = 1;
  cfg.HeartbeatIntervalSecs = 1;
  FakeEnv env;
  Batcher batcher(&client, cfg, {.env = &env});
  RunningClock clock(&env);
  std::thread loop([&] { batcher.Run(); });

  std::vector<std::unique_ptr<AckTracker<int64_t>>> trackers;
  for (int s = 0; s < kSources; ++s) trackers.push_back(std::make_unique<AckTracker<int64_t>>(0));
  std::vector<std::thread> collectors;
  for (int s = 0; s < kSources; ++s) {
    collectors.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        Event e = NewEvent("test", "concurrency");
        e.Set("source", JsonValue(static_cast<double>(s)));
        e.Set("n", JsonValue(static_cast<double>(i)));
        e.set_origin(trackers[s].get(), trackers[s]->Track(i + 1));
        batcher.Submit(std::move(e));
      }
    });
  }
  for (std::thread& t : collectors) t.join();
  batcher.Stop();
  loop.join();
  ASSERT_TRUE(Drained(&batcher));
  ASSERT_EQ(batcher.Drain(env.SteadyNow()), 0u);

  std::map<std::pair<int, int>, int> seen;
  for (const auto& batch : client.accepted()) {
    EXPECT_LE(batch.size(), 7u);
    std::map<int, int> last;  // each source's events keep their order in a batch
    for (const auto& [s, n] : batch) {
      if (last.count(s)) {
        EXPECT_EQ(last[s] + 1, n);
      }
      last[s] = n;
      ++seen[{s, n}];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSources * kEach));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1);
  for (const auto& t : trackers) {
    EXPECT_EQ(t->Accepted(), kEach);
    EXPECT_TRUE(testing::NothingPending(t.get(), -1));
  }
}

TEST(BatcherConcurrency, TightByteBudgetAndRefusedLargeBatchesLoseNothingButTheOversized) {
  constexpr int kSources = 2;
  constexpr int kEach = 1500;
  constexpr int kGroup = 16;
  testing::CapturedLog log;
  FlakyClient client(/*max_body=*/4000);
  Config cfg;
  cfg.BatchSize = 50;
  cfg.BatchIntervalSecs = 1;
  cfg.HeartbeatIntervalSecs = 1;
  cfg.BatchMaxBytes = 8000;
  cfg.BufferMaxBytes = 30000;
  FakeEnv env;
  Batcher batcher(&client, cfg, {.env = &env});
  RunningClock clock(&env);
  std::thread loop([&] { batcher.Run(); });

  // Every 100th event is larger than the server takes in one body.
  auto oversized = [](int i) { return i % 100 == 42; };
  std::vector<std::unique_ptr<AckTracker<int64_t>>> trackers;
  for (int s = 0; s < kSources; ++s) trackers.push_back(std::make_unique<AckTracker<int64_t>>(0));
  std::vector<std::thread> collectors;
  for (int s = 0; s < kSources; ++s) {
    collectors.emplace_back([&, s] {
      std::vector<Event> group;
      for (int i = 0; i < kEach; ++i) {
        Event e = NewEvent("test", "concurrency");
        e.Set("source", JsonValue(static_cast<double>(s)));
        e.Set("n", JsonValue(static_cast<double>(i)));
        e.SetText("pad", std::string(oversized(i) ? 5000 : 100 + (i % 7) * 50, 'x'));
        e.set_origin(trackers[s].get(), trackers[s]->Track(i + 1));
        group.push_back(std::move(e));
        if (group.size() == kGroup) batcher.SubmitAll(&group);
      }
      batcher.SubmitAll(&group);
    });
  }
  for (std::thread& t : collectors) t.join();
  batcher.Stop();
  loop.join();
  ASSERT_TRUE(Drained(&batcher));
  ASSERT_EQ(batcher.Drain(env.SteadyNow()), 0u);

  std::map<std::pair<int, int>, int> seen;
  for (const auto& batch : client.accepted()) {
    for (const auto& [s, n] : batch) ++seen[{s, n}];
  }
  for (int s = 0; s < kSources; ++s) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[std::make_pair(s, i)], oversized(i) ? 0 : 1) << s << " " << i;
  }
  // Dropped events are acknowledged too: every source is accepted to its end.
  for (const auto& t : trackers) {
    EXPECT_EQ(t->Accepted(), kEach);
    EXPECT_TRUE(testing::NothingPending(t.get(), -1));
  }
}

// Answers every request after a pause of up to 200 us; counts the events.
class SlowClient : public Client {
 public:
  Status SendEvents(const std::vector<Event>& events, const StopSignal& cancel) override {
    std::chrono::microseconds pause;
    {
      MutexLock lock(&mu_);
      pause = std::chrono::microseconds(rng_() % 200);
    }
    cancel.WaitFor(pause);
    events_.fetch_add(events.size());
    return Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }
  size_t events() const { return events_.load(); }

 private:
  Mutex mu_;
  std::minstd_rand rng_ GUARDED_BY(mu_){11};
  std::atomic<size_t> events_{0};
};

// With the clock stopped no batch tick comes: every batch formed on size
// must still find a delivery, whether deliveries come back for it or are
// woken for it, while answers come at random moments.
TEST(BatcherConcurrency, WithoutTicksEveryBatchFindsADelivery) {
  constexpr int kSources = 2;
  constexpr int kEach = 4000;
  SlowClient client;
  Config cfg;
  cfg.BatchSize = 10;
  cfg.BatchIntervalSecs = 3600;
  cfg.HeartbeatIntervalSecs = 3600;
  FakeEnv env;
  Batcher batcher(&client, cfg, {.env = &env});
  std::thread loop([&] { batcher.Run(); });
  std::vector<std::thread> collectors;
  for (int s = 0; s < kSources; ++s) {
    collectors.emplace_back([&, s] {
      std::minstd_rand rng(s);
      std::vector<Event> group;
      for (int i = 0; i < kEach; ++i) {
        group.push_back(NewEvent("test", "concurrency"));
        // Groups of 1 to 40: some batched on this thread, some queued.
        if (group.size() > rng() % 40) batcher.SubmitAll(&group);
      }
      batcher.SubmitAll(&group);
    });
  }
  for (std::thread& t : collectors) t.join();
  // 8,000 events make whole batches: none waits for a tick.
  EXPECT_TRUE(WaitFor([&] { return client.events() == kSources * kEach; }, 60s));
  batcher.Stop();
  loop.join();
}

}  // namespace
}  // namespace agent
