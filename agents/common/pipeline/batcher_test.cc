#include "agents/common/pipeline/batcher.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/ack.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using testing::EncodeEvents;
using testing::FakeEnv;
using testing::NewEvent;
using testing::StaysFalse;
using testing::WaitFor;
using ::testing::UnorderedElementsAre;

Event Numbered(int n) {
  Event e = NewEvent("test", "unit");
  e.Set("n", JsonValue(static_cast<double>(n)));
  return e;
}

std::vector<int> Numbers(const std::vector<Event>& batch) {
  std::vector<int> out;
  for (const Event& e : batch) out.push_back(static_cast<int>(e.Find("n")->as_number()));
  return out;
}

// Records every request; fails events and heartbeats while told to.
class FakeClient : public Client {
 public:
  struct Attempt {
    std::vector<int> numbers;
    std::string body;
    bool ok;
  };

  // Heartbeats are timed on env's steady clock.
  explicit FakeClient(Env* env = Env::Default()) : env_(env) {}

  Status SendEvents(const std::vector<Event>& events, const StopSignal&) override {
    EXPECT_FALSE(events.empty());
    std::string body;
    EXPECT_TRUE(EncodeEvents(events, &body).ok());
    size_t limit = max_body.load();
    bool too_large = limit > 0 && body.size() > limit;
    bool ok = !fail_events.load() && !too_large;
    MutexLock lock(&mu_);
    attempts_.push_back(Attempt{Numbers(events), body, ok});
    if (too_large) return Status::TooLarge("/v1/events: server returned 413 Payload Too Large");
    if (!ok && retry_after.load() >= 0) {
      return Status::RetryLater("/v1/events: server returned 429 Too Many Requests",
                                std::chrono::seconds(retry_after.load()));
    }
    return ok ? Status() : Status::Error("status 503 Service Unavailable");
  }

  Status SendHeartbeat(const StopSignal& cancel) override {
    {
      MutexLock lock(&mu_);
      heartbeats_.push_back(env_->SteadyNow());
    }
    if (heartbeat_hook) heartbeat_hook(cancel);
    return fail_heartbeat.load() ? Status::Error("connection refused") : Status();
  }

  std::vector<Attempt> attempts() const {
    MutexLock lock(&mu_);
    return attempts_;
  }
  // The numbers of each accepted batch, in order of acceptance.
  std::vector<std::vector<int>> delivered() const {
    MutexLock lock(&mu_);
    std::vector<std::vector<int>> out;
    for (const Attempt& a : attempts_) {
      if (a.ok) out.push_back(a.numbers);
    }
    return out;
  }
  size_t delivered_events() const {
    size_t n = 0;
    for (const auto& b : delivered()) n += b.size();
    return n;
  }
  std::vector<Clock::time_point> heartbeats() const {
    MutexLock lock(&mu_);
    return heartbeats_;
  }

  std::atomic<bool> fail_events{false};
  // Bodies larger than this are refused with 413; 0: no limit.
  std::atomic<size_t> max_body{0};
  std::atomic<bool> fail_heartbeat{false};
  // While events fail: answered as a 429 asking for this many seconds;
  // negative: a plain failure.
  std::atomic<int64_t> retry_after{-1};
  // Runs inside SendHeartbeat, given its cancel signal; set before the
  // batcher runs.
  std::function<void(const StopSignal&)> heartbeat_hook;

 private:
  Env* const env_;
  mutable Mutex mu_;
  std::vector<Attempt> attempts_ GUARDED_BY(mu_);
  std::vector<Clock::time_point> heartbeats_ GUARDED_BY(mu_);
};

using testing::CapturedLog;

// An event whose "n" is n and whose JSON object is exactly json_size bytes
// (at least 150), padded by a "pad" member.
Event Sized(int n, size_t json_size) {
  Event e = Numbered(n);
  std::string json;
  EXPECT_TRUE(AppendEventJson(e, &json).ok());
  const size_t overhead = std::string(R"(,"pad":"")").size();
  EXPECT_GE(json_size, json.size() + overhead);
  e.SetText("pad", std::string(json_size - json.size() - overhead, 'x'));
  return e;
}

// The numbers of each accepted batch, in ascending order of batches.
std::vector<std::vector<int>> SortedDelivered(const FakeClient& client) {
  std::vector<std::vector<int>> got = client.delivered();
  std::sort(got.begin(), got.end());
  return got;
}

Config TestConfig(int64_t batch_size, int64_t batch_secs = 3600, int64_t heartbeat_secs = 3600) {
  Config cfg;
  cfg.BatchSize = batch_size;
  cfg.BatchIntervalSecs = batch_secs;
  cfg.HeartbeatIntervalSecs = heartbeat_secs;
  return cfg;
}

// A batcher on a fake clock whose loop runs on its own thread, asleep when
// the constructor returns; stopped and joined at the end of the test.
class Running {
 public:
  explicit Running(const Config& cfg, DeliveryMetrics* metrics = nullptr)
      : client(&env), batcher(&client, cfg, {.env = &env, .metrics = metrics}), start(env.SteadyNow()) {
    loop = std::thread([this] { batcher.Run(); });
    EXPECT_TRUE(env.AwaitSleepers(1));
  }
  ~Running() {
    batcher.Stop();
    loop.join();
  }

  // Moves the clock on until cond holds (in at most ten seconds of real
  // time), a minute at every look: retry waits and ticks end at once.
  bool Drive(const std::function<bool()>& cond) {
    return WaitFor([&] {
      if (cond()) return true;
      env.Advance(std::chrono::minutes(1));
      return false;
    });
  }
  // Every event submitted has been accepted or dropped.
  bool Drained() {
    return Drive([&] { return batcher.holding().events == 0; });
  }

  FakeEnv env;
  FakeClient client;
  Batcher batcher;
  const Clock::time_point start;
  std::thread loop;
};

TEST(Batcher, BatchSizeOneSendsEveryEventAloneAtOnce) {
  Running r(TestConfig(1));
  for (int i = 0; i < 5; ++i) r.batcher.Submit(Numbered(i));
  ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 5; }));
  EXPECT_THAT(r.client.delivered(),
              UnorderedElementsAre(ElementsAre(0), ElementsAre(1), ElementsAre(2), ElementsAre(3),
                                   ElementsAre(4)));
}

TEST(Batcher, EventThatFillsTheBatchSendsItAtOnceAndTheRestWaits) {
  Running r(TestConfig(3));
  for (int i = 0; i < 7; ++i) r.batcher.Submit(Numbered(i));
  ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 2; }));
  EXPECT_THAT(r.client.delivered(), UnorderedElementsAre(ElementsAre(0, 1, 2), ElementsAre(3, 4, 5)));
  EXPECT_TRUE(StaysFalse([&] { return r.client.delivered().size() > 2; }));
}

TEST(Batcher, TickSendsTheFewEventsAfterASizeFlush) {
  Running r(TestConfig(3, /*batch_secs=*/1));
  for (int i = 0; i < 5; ++i) r.batcher.Submit(Numbered(i));
  ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 1; }));
  EXPECT_THAT(r.client.delivered()[0], ElementsAre(0, 1, 2));
  r.env.Advance(999ms);
  EXPECT_TRUE(StaysFalse([&] { return r.client.delivered().size() > 1; }, 50ms));
  r.env.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 2; }));
  EXPECT_THAT(r.client.delivered()[1], ElementsAre(3, 4));
}

TEST(Batcher, HeartbeatsComeOncePerIntervalAndIdleTicksSendNothing) {
  CapturedLog log;
  Running r(TestConfig(10, /*batch_secs=*/1, /*heartbeat_secs=*/1));
  r.client.fail_heartbeat = true;
  // Nothing at start: the first one interval after Run started, then one
  // per interval on the same schedule, though each one failed.
  EXPECT_TRUE(StaysFalse([&] { return !r.client.heartbeats().empty(); }, 50ms));
  for (size_t n = 1; n <= 3; ++n) {
    r.env.Advance(1s);
    // Each is logged once its attempt has returned.
    ASSERT_TRUE(WaitFor([&] { return log.Containing("heartbeat failed").size() == n; }));
    ASSERT_EQ(r.client.heartbeats().size(), n);
    EXPECT_EQ(r.client.heartbeats()[n - 1] - r.start, n * 1s);
  }
  EXPECT_TRUE(r.client.attempts().empty());  // three batch ticks, nothing buffered
  EXPECT_EQ(log.Messages()[0], "heartbeat failed: connection refused");
}

TEST(Batcher, HeartbeatTickWhileOneIsUnderWayIsSkipped) {
  Running r(TestConfig(10, 3600, /*heartbeat_secs=*/1));
  std::atomic<bool> release{false};
  r.client.heartbeat_hook = [&](const StopSignal&) { ASSERT_TRUE(WaitFor([&] { return release.load(); })); };
  r.env.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return r.client.heartbeats().size() == 1; }));
  // The tick at 2s finds the first heartbeat still hanging.
  r.env.Advance(1s);
  EXPECT_TRUE(StaysFalse([&] { return r.client.heartbeats().size() > 1; }));
  release = true;
  EXPECT_TRUE(StaysFalse([&] { return r.client.heartbeats().size() > 1; }, 50ms));
  r.env.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return r.client.heartbeats().size() == 2; }));
  EXPECT_EQ(r.client.heartbeats()[1] - r.start, 3s);
}

TEST(Batcher, FailedBatchIsRetriedByteForByteWithGrowingDelays) {
  CapturedLog log;
  Running r(TestConfig(2));
  r.client.fail_events = true;
  std::vector<Event> copies = {Numbered(1), Numbered(2)};
  std::string expected;
  ASSERT_TRUE(EncodeEvents(copies, &expected).ok());

  r.batcher.Submit(copies[0]);
  r.batcher.Submit(copies[1]);
  ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() == 1; }));
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    // The loop and the delivery sleep; the retry comes when its delay is
    // over, not before.
    ASSERT_TRUE(r.env.AwaitSleepers(2));
    r.env.Advance(delays[i] - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return r.client.attempts().size() > i + 1; }, 20ms));
    r.env.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() == i + 2; }));
  }
  r.client.fail_events = false;
  ASSERT_TRUE(r.Drained());
  EXPECT_EQ(r.client.delivered().size(), 1u);

  for (const FakeClient::Attempt& a : r.client.attempts()) EXPECT_EQ(a.body, expected);
  std::vector<std::string> lines = log.Containing("send failed");
  ASSERT_GE(lines.size(), 9u);
  const char* logged[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"};
  for (size_t i = 0; i < std::size(logged); ++i) {
    EXPECT_EQ(lines[i], std::string("send failed (2 events), retrying in ") + logged[i] +
                            ": status 503 Service Unavailable");
  }
}

TEST(Batcher, BatchesFormedDuringAnOutageStartTheirOwnDelays) {
  CapturedLog log;
  Running r(TestConfig(3, /*batch_secs=*/1));
  r.client.fail_events = true;
  for (int i = 0; i < 3; ++i) r.batcher.Submit(Numbered(i));  // on size
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(3 events), retrying in 1s").size() == 1; }));
  std::vector<Event> group = {Numbered(3), Numbered(4)};
  r.batcher.SubmitAll(&group);  // into the buffer at once: on the tick
  r.env.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(3 events), retrying in 2s").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(2 events), retrying in 1s").size() == 1; }));
  r.env.Advance(2s);
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(3 events), retrying in 4s").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(2 events), retrying in 2s").size() == 1; }));
  r.client.fail_events = false;
  ASSERT_TRUE(r.Drained());

  std::vector<std::string> second = log.Containing("(2 events)");
  ASSERT_GE(second.size(), 2u);
  EXPECT_THAT(second[0], ::testing::HasSubstr("retrying in 1s"));
  EXPECT_THAT(second[1], ::testing::HasSubstr("retrying in 2s"));
  EXPECT_THAT(r.client.delivered(), UnorderedElementsAre(ElementsAre(0, 1, 2), ElementsAre(3, 4)));
}

// A server that answers each batch only once the test lets it (Answer),
// in the order they came, and fails those it is told to fail.
class GatedClient : public Client {
 public:
  Status SendEvents(const std::vector<Event>& events, const StopSignal& cancel) override {
    MutexLock lock(&mu_);
    const size_t i = sent_.size();
    sent_.push_back(Sent{Numbers(events), std::this_thread::get_id()});
    while (answers_ <= i && !cancel.given()) answered_.WaitUntil(Clock::now() + 10ms);
    return fail_.count(Numbers(events)[0]) > 0 ? Status::Error("status 503 Service Unavailable") : Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }

  // Lets the next n requests have their answers.
  void Answer(size_t n) {
    MutexLock lock(&mu_);
    answers_ += n;
    answered_.SignalAll();
  }
  // Batches whose first event is n fail.
  void Fail(int n) {
    MutexLock lock(&mu_);
    fail_.insert(n);
  }
  // The first event of each request, in the order they came.
  std::vector<int> sent() const {
    MutexLock lock(&mu_);
    std::vector<int> out;
    for (const Sent& s : sent_) out.push_back(s.numbers[0]);
    return out;
  }
  std::thread::id thread_of(size_t request) const {
    MutexLock lock(&mu_);
    return sent_.at(request).thread;
  }

 private:
  struct Sent {
    std::vector<int> numbers;
    std::thread::id thread;
  };
  mutable Mutex mu_;
  CondVar answered_{&mu_};
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  size_t answers_ GUARDED_BY(mu_) = 0;
  std::set<int> fail_ GUARDED_BY(mu_);
};

TEST(Batcher, BatchWaitsForTheDeliveryUnderWayUntilMorePileUpOrTheTick) {
  GatedClient client;
  FakeEnv env;
  Batcher batcher(&client, TestConfig(1, /*batch_secs=*/10), {.env = &env});
  ASSERT_TRUE(batcher.StartThreads().ok());
  std::thread loop([&] { batcher.Run(); });
  ASSERT_TRUE(env.AwaitSleepers(1));
  // Batches of one, formed on this thread as each call returns.
  auto submit = [&](int n) {
    std::vector<Event> events = {Numbered(n)};
    batcher.SubmitAll(&events);
  };
  auto sent = [&](size_t n) { return WaitFor([&] { return client.sent().size() == n; }); };

  submit(0);
  ASSERT_TRUE(sent(1));
  // One more batch waits for the delivery under way, and goes on the same
  // thread once that one is answered.
  submit(1);
  EXPECT_TRUE(StaysFalse([&] { return client.sent().size() > 1; }));
  client.Answer(1);
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(client.thread_of(1), client.thread_of(0));
  // Two waiting for one delivery: a second delivery takes the first of them.
  submit(2);
  submit(3);
  ASSERT_TRUE(sent(3));
  EXPECT_TRUE(StaysFalse([&] { return client.sent().size() > 3; }));
  // The batch tick hands the last to a delivery of its own.
  env.Advance(10s);
  ASSERT_TRUE(sent(4));
  EXPECT_THAT(client.sent(), ElementsAre(0, 1, 2, 3));
  std::set<std::thread::id> threads;
  for (size_t i = 1; i < 4; ++i) threads.insert(client.thread_of(i));
  EXPECT_EQ(threads.size(), 3u);  // 1, 2 and 3 under way side by side

  client.Answer(3);
  EXPECT_TRUE(WaitFor([&] { return batcher.holding().events == 0; }));
  batcher.Stop();
  loop.join();
}

TEST(Batcher, BatchDoesNotWaitForADeliveryWaitingOutAPause) {
  CapturedLog log;
  GatedClient client;
  FakeEnv env;
  Batcher batcher(&client, TestConfig(1, /*batch_secs=*/3600), {.env = &env});
  std::thread loop([&] { batcher.Run(); });
  ASSERT_TRUE(env.AwaitSleepers(1));
  auto submit = [&](int n) {
    std::vector<Event> events = {Numbered(n)};
    batcher.SubmitAll(&events);
  };
  client.Fail(0);
  client.Answer(1);
  submit(0);
  ASSERT_TRUE(WaitFor([&] { return log.Containing("(1 events), retrying in 1s").size() == 1; }));
  // Behind it, whether it comes before that delivery begins to wait or
  // after.
  submit(1);
  ASSERT_TRUE(WaitFor([&] { return client.sent().size() == 2; }));
  EXPECT_NE(client.thread_of(1), client.thread_of(0));
  client.Answer(1);
  // A batch formed while the other waits out its pause goes at once too.
  submit(2);
  ASSERT_TRUE(WaitFor([&] { return client.sent().size() == 3; }));
  EXPECT_THAT(client.sent(), ElementsAre(0, 1, 2));
  client.Answer(10);
  batcher.Stop();
  loop.join();
}

// Answers at once, after the caller's meanwhile when it gives one (as the
// HTTP client does once a request is out); records each request.
class PacedClient : public Client {
 public:
  struct Request {
    int first;
    bool meanwhile;
    std::thread::id thread;
  };
  Status SendEvents(const std::vector<Event>& events, const StopSignal& cancel) override {
    return SendEventsThen(events, cancel, nullptr);
  }
  Status SendEventsThen(const std::vector<Event>& events, const StopSignal&,
                        const std::function<void()>& meanwhile) override {
    {
      MutexLock lock(&mu_);
      requests_.push_back(Request{Numbers(events)[0], meanwhile != nullptr, std::this_thread::get_id()});
    }
    if (meanwhile) meanwhile();
    return Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }
  std::vector<Request> requests() const {
    MutexLock lock(&mu_);
    return requests_;
  }

 private:
  mutable Mutex mu_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

TEST(Batcher, WhileAnswersComeFasterThanBatchesADeliveryReadsItsAnswerWithTheNextBatch) {
  PacedClient client;
  FakeEnv env;
  Batcher batcher(&client, TestConfig(1, /*batch_secs=*/3600), {.env = &env});
  std::thread loop([&] { batcher.Run(); });
  ASSERT_TRUE(env.AwaitSleepers(1));
  auto submit = [&](int n) {
    std::vector<Event> events = {Numbered(n)};
    batcher.SubmitAll(&events);
  };
  auto done = [&] { return batcher.holding().events == 0; };
  // The first answer is waited for; no batch came while it was.
  submit(0);
  ASSERT_TRUE(WaitFor(done));
  // So the next delivery waits for the next batch before it reads its
  // answer: the batch is not done with until one comes...
  submit(1);
  EXPECT_TRUE(StaysFalse(done));
  submit(2);
  ASSERT_TRUE(WaitFor([&] { return batcher.holding().events == 1; }));
  // ... or 100 ms have passed,
  EXPECT_TRUE(StaysFalse(done, 50ms));
  env.Advance(99ms);
  EXPECT_TRUE(StaysFalse(done, 50ms));
  env.Advance(1ms);
  ASSERT_TRUE(WaitFor(done));
  // ... or the drain begins.
  submit(3);
  EXPECT_TRUE(StaysFalse(done, 50ms));
  EXPECT_EQ(batcher.Drain(env.SteadyNow() + 1s), 0u);

  std::vector<PacedClient::Request> requests = client.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].first, i);
    EXPECT_EQ(requests[i].meanwhile, i > 0) << i;
  }
  // The batch that ended the wait went on the same thread.
  EXPECT_EQ(requests[2].thread, requests[1].thread);
  batcher.Stop();
  loop.join();
}

TEST(Batcher, SubmitWaitsWhileTheQueueIsFull) {
  FakeClient client;
  Batcher batcher(&client, TestConfig(1));  // room for 4 events
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      batcher.Submit(Numbered(i));
      submitted.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return submitted.load() == 4; }));
  EXPECT_TRUE(StaysFalse([&] { return submitted.load() == 5; }));
  std::thread loop([&] { batcher.Run(); });
  ASSERT_TRUE(WaitFor([&] { return submitted.load() == 5; }));
  producer.join();
  EXPECT_EQ(batcher.Drain(Clock::now() + 5s), 0u);
  batcher.Stop();
  loop.join();
}

TEST(Batcher, WhileDeliveriesFailTheLoopHoldsABoundedNumberOfBatches) {
  // Events submitted one by one go through the queue; a group of one is
  // batched on the collector's thread while nothing is queued. The bound
  // holds either way.
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "SubmitAll" : "Submit");
    constexpr int kHeld = Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches;
    constexpr int kQueue = 4;  // 4 x BatchSize
    CapturedLog log;
    Running r(TestConfig(1, 3600, /*heartbeat_secs=*/1));
    r.client.fail_events = true;
    std::atomic<int> submitted{0};
    std::thread producer([&] {
      for (int i = 0; i < 30; ++i) {
        if (grouped) {
          std::vector<Event> group;
          group.push_back(Numbered(i));
          r.batcher.SubmitAll(&group);
        } else {
          r.batcher.Submit(Numbered(i));
        }
        submitted.fetch_add(1);
      }
    });
    ASSERT_TRUE(WaitFor([&] { return submitted.load() == kHeld + kQueue; }));
    EXPECT_TRUE(StaysFalse([&] { return submitted.load() > kHeld + kQueue; }));
    // Only the first kMaxDeliveries batches are being tried; the others wait.
    std::set<int> tried;
    for (const auto& a : r.client.attempts()) tried.insert(a.numbers[0]);
    EXPECT_THAT(tried, ::testing::ElementsAre(0, 1, 2, 3));
    // Heartbeats still go out while the loop takes no events, and failed
    // deliveries are tried again.
    r.env.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return !r.client.heartbeats().empty(); }));
    ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() >= 8; }));
    EXPECT_EQ(submitted.load(), kHeld + kQueue);

    r.client.fail_events = false;
    ASSERT_TRUE(r.Drive([&] { return submitted.load() == 30; }));
    producer.join();
    ASSERT_TRUE(r.Drained());
    std::multiset<int> got;
    for (const auto& b : r.client.delivered()) got.insert(b.begin(), b.end());
    EXPECT_EQ(got.size(), 30u);
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 30u);
  }
}

TEST(Batcher, GroupIsBatchedOnTheCollectorsThreadUnlessEventsAreQueuedBeforeIt) {
  struct Case {
    const char* name;
    bool queued_first;  // event 0 submitted alone (queued) before the group
    // Delivered before the loop runs, and once it has run and stopped.
    std::vector<std::vector<int>> before_run;
    std::vector<std::vector<int>> after_stop;
  };
  const Case cases[] = {
      {"nothing queued", false, {{0, 1, 2}, {3, 4, 5}}, {{0, 1, 2}, {3, 4, 5}, {6}}},
      {"an earlier event queued", true, {}, {{0, 1, 2}, {3, 4, 5}, {6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    Batcher batcher(&client, TestConfig(3));
    ASSERT_TRUE(batcher.StartThreads().ok());
    if (c.queued_first) batcher.Submit(Numbered(0));
    std::vector<Event> group;
    for (int i = c.queued_first ? 1 : 0; i < 7; ++i) group.push_back(Numbered(i));
    batcher.SubmitAll(&group);
    EXPECT_TRUE(group.empty());
    if (c.before_run.empty()) {
      EXPECT_TRUE(StaysFalse([&] { return !client.attempts().empty(); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return client.delivered().size() == c.before_run.size(); }));
      EXPECT_EQ(SortedDelivered(client), c.before_run);
    }
    // Stopped before it runs, the loop batches the rest and ends.
    batcher.Stop();
    batcher.Run();
    ASSERT_EQ(batcher.Drain(Clock::now() + 5s), 0u);
    EXPECT_EQ(SortedDelivered(client), c.after_stop);
  }
}

TEST(Batcher, StopHandsOverTheBufferAndEverythingQueued) {
  FakeClient client;
  Batcher batcher(&client, TestConfig(3));
  for (int i = 0; i < 11; ++i) batcher.Submit(Numbered(i));  // the queue holds 12
  batcher.Stop();
  batcher.Run();
  EXPECT_EQ(batcher.Drain(Clock::now() + 5s), 0u);
  std::vector<int> got;
  for (const auto& b : client.delivered()) {
    EXPECT_LE(b.size(), 3u);
    got.insert(got.end(), b.begin(), b.end());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Batcher, StopWhileRunningSendsTheBufferedEvents) {
  FakeClient client;
  Batcher batcher(&client, TestConfig(10));
  std::thread loop([&] { batcher.Run(); });
  batcher.Submit(Numbered(0));
  batcher.Submit(Numbered(1));
  batcher.Stop();
  loop.join();
  EXPECT_EQ(batcher.Drain(Clock::now() + 5s), 0u);
  // Whether the loop had taken them into its buffer or not, both go, in
  // order.
  std::vector<int> got;
  for (const auto& b : client.delivered()) got.insert(got.end(), b.begin(), b.end());
  EXPECT_THAT(got, ElementsAre(0, 1));
}

TEST(Batcher, DrainReportsWhatIsUndeliveredAtTheDeadline) {
  FakeClient client;
  client.fail_events = true;
  Clock::time_point destroyed;
  {
    Batcher batcher(&client, TestConfig(2));  // really sleeps between attempts
    std::thread loop([&] { batcher.Run(); });
    for (int i = 0; i < 5; ++i) batcher.Submit(Numbered(i));
    batcher.Stop();
    loop.join();
    Clock::time_point deadline = Clock::now() + 300ms;
    EXPECT_EQ(batcher.Drain(deadline), 5u);
    EXPECT_GE(Clock::now(), deadline);
    destroyed = Clock::now();
  }
  // Destruction cuts the deliveries' one-second waits short.
  EXPECT_LT(Clock::now() - destroyed, 900ms);
}

TEST(Batcher, DestructionCutsRequestsUnderWayShortAndJoinsItsThreads) {
  // A server that never answers: each request ends only when cancelled.
  class HangingClient : public Client {
   public:
    Status SendEvents(const std::vector<Event>&, const StopSignal& cancel) override { return Hang(cancel); }
    Status SendHeartbeat(const StopSignal& cancel) override { return Hang(cancel); }
    std::atomic<int> under_way{0};
    std::atomic<int> cancelled{0};

   private:
    Status Hang(const StopSignal& cancel) {
      under_way.fetch_add(1);
      if (cancel.WaitFor(60s)) cancelled.fetch_add(1);
      return Status::Error("cancelled");
    }
  };
  CapturedLog log;
  HangingClient client;
  FakeEnv env;
  Clock::time_point destroyed;
  {
    Batcher batcher(&client, TestConfig(1, /*batch_secs=*/1, /*heartbeat_secs=*/1), {.env = &env});
    std::thread loop([&] { batcher.Run(); });
    ASSERT_TRUE(env.AwaitSleepers(1));
    // Batched on this thread: the four batches are formed when it returns.
    std::vector<Event> events;
    for (int i = 0; i < 4; ++i) events.push_back(Numbered(i));
    batcher.SubmitAll(&events);
    // The batches behind the first wait for it until the batch tick hands
    // each to a delivery of its own.
    env.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return client.under_way.load() == 5; }));  // four batches, one heartbeat
    batcher.Stop();
    loop.join();
    destroyed = Clock::now();
  }
  EXPECT_LT(Clock::now() - destroyed, 900ms);
  EXPECT_EQ(client.cancelled.load(), 5);
  // Given up, not failed: nothing is logged.
  EXPECT_TRUE(log.Messages().empty());
}

TEST(Batcher, SubmitsWaitingForRoomReturnOnceStoppedAndCountAsUndelivered) {
  struct Case {
    const char* name;
    Config cfg;
  };
  Config tiny_budget = TestConfig(1000);
  tiny_budget.BufferMaxBytes = 1;  // one event at a time
  const Case cases[] = {
      // Batches of one: 8 held by deliveries or waiting for one, 4 in the
      // queue; the thirteenth waits for room in the queue.
      {"queue full", TestConfig(1)},
      // The first event is held; the second waits for room in the budget.
      {"byte budget spent", tiny_budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.fail_events = true;
    Batcher batcher(&client, c.cfg);
    std::thread loop([&] { batcher.Run(); });
    std::atomic<int> returned{0};
    std::thread single([&] {
      for (int i = 0; i < 20; ++i) batcher.Submit(Numbered(i));
      returned.fetch_add(1);
    });
    ASSERT_TRUE(WaitFor([&] { return !client.attempts().empty(); }));
    EXPECT_TRUE(StaysFalse([&] { return returned.load() > 0; }));
    std::thread group([&] {
      std::vector<Event> events;
      for (int i = 100; i < 105; ++i) events.push_back(Numbered(i));
      batcher.SubmitAll(&events);
      EXPECT_TRUE(events.empty());
      returned.fetch_add(1);
    });
    batcher.Stop();
    loop.join();
    ASSERT_TRUE(WaitFor([&] { return returned.load() == 2; }));
    single.join();
    group.join();
    // Submitted after the stop: refused at once.
    batcher.Submit(Numbered(200));
    // Nothing was accepted: every one of the 26 counts.
    EXPECT_EQ(batcher.Drain(Clock::now()), 26u);
  }
}

// Remembers every acknowledgement.
class RecordingSink : public AckSink {
 public:
  explicit RecordingSink(SourceMetrics* metrics = nullptr) : AckSink(metrics) {}
  void Acknowledge(uint64_t first, uint64_t last) override {
    MutexLock lock(&mu_);
    ranges_.emplace_back(first, last);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const {
    MutexLock lock(&mu_);
    return ranges_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_ GUARDED_BY(mu_);
};

TEST(Batcher, AcknowledgesEachSourcesRangeOnlyAfterTheServerAccepted) {
  SourceMetrics journal_counts, audit_counts;
  DeliveryMetrics delivery;
  RecordingSink journal(&journal_counts), audit(&audit_counts);
  const int64_t before = std::time(nullptr);
  Running r(TestConfig(6), &delivery);
  FakeClient& client = r.client;
  client.fail_events = true;
  auto from = [](AckSink* sink, uint64_t seq, int n) {
    Event e = Numbered(n);
    e.set_origin(sink, seq);
    return e;
  };
  r.batcher.Submit(from(&journal, 7, 0));
  r.batcher.Submit(from(&audit, 0, 1));
  r.batcher.Submit(from(&journal, 8, 2));
  r.batcher.Submit(Numbered(3));  // no origin
  r.batcher.Submit(from(&audit, 1, 4));
  r.batcher.Submit(from(&journal, 9, 5));
  ASSERT_TRUE(r.Drive([&] { return client.attempts().size() >= 3; }));
  EXPECT_TRUE(journal.ranges().empty());
  EXPECT_TRUE(audit.ranges().empty());
  EXPECT_EQ(journal_counts.events_accepted.load() + audit_counts.events_accepted.load(), 0u);
  EXPECT_EQ(journal_counts.last_accepted_unix.load(), 0);
  EXPECT_EQ(delivery.batches_accepted.load(), 0u);

  client.fail_events = false;
  ASSERT_TRUE(r.Drained());
  ASSERT_EQ(r.batcher.Drain(r.env.SteadyNow()), 0u);
  EXPECT_THAT(journal.ranges(), ElementsAre(std::pair<uint64_t, uint64_t>(7, 9)));
  EXPECT_THAT(audit.ranges(), ElementsAre(std::pair<uint64_t, uint64_t>(0, 1)));
  // Counted per source once accepted; the event without an origin counts
  // in the batch only.
  EXPECT_EQ(journal_counts.events_accepted.load(), 3u);
  EXPECT_EQ(audit_counts.events_accepted.load(), 2u);
  EXPECT_EQ(delivery.batches_accepted.load(), 1u);
  for (const SourceMetrics* m : {&journal_counts, &audit_counts}) {
    EXPECT_GE(m->last_accepted_unix.load(), before);
    EXPECT_LE(m->last_accepted_unix.load(), std::time(nullptr));
    EXPECT_EQ(m->dropped_too_large.load(), 0u);
  }
}

TEST(Batcher, CountsRetriesWaitingWhatItHoldsAndHeartbeats) {
  CapturedLog log;
  DeliveryMetrics delivery;
  // Batches go on the one-second tick; heartbeats every second.
  Running r(TestConfig(100, 1, 1), &delivery);
  FakeClient& client = r.client;
  client.fail_events = true;
  const Batcher::Holding empty = r.batcher.holding();
  EXPECT_EQ(empty.events, 0u);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.events_bound, 13u * 100);  // 4 + 4 batches, the buffer, the queue of 4
  EXPECT_EQ(empty.bytes_bound, static_cast<size_t>(kDefaultBufferMaxBytes));

  std::vector<Event> group = {Numbered(1), Numbered(2), Numbered(3)};
  const size_t footprint = group[0].footprint() + group[1].footprint() + group[2].footprint();
  r.batcher.SubmitAll(&group);
  r.env.Advance(1s);
  // The failed batch waits for its next attempt, still held.
  ASSERT_TRUE(WaitFor([&] { return delivery.retries_waiting.load() == 1; }));
  EXPECT_EQ(r.batcher.holding().events, 3u);
  EXPECT_EQ(r.batcher.holding().bytes, footprint);
  ASSERT_TRUE(WaitFor([&] { return delivery.heartbeats_sent.load() == 1; }));
  client.fail_heartbeat = true;
  r.env.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return delivery.heartbeats_failed.load() == 1; }));

  client.fail_events = false;
  ASSERT_TRUE(r.Drained());
  ASSERT_EQ(r.batcher.Drain(r.env.SteadyNow()), 0u);
  EXPECT_EQ(delivery.batches_accepted.load(), 1u);
  EXPECT_TRUE(WaitFor([&] { return delivery.retries_waiting.load() == 0; }));
  EXPECT_EQ(r.batcher.holding().events, 0u);
  EXPECT_EQ(r.batcher.holding().bytes, 0u);
  // Every heartbeat is counted once, as sent or as failed (between two
  // of them the counts and the attempts agree).
  EXPECT_TRUE(WaitFor([&] {
    return delivery.heartbeats_sent.load() + delivery.heartbeats_failed.load() == client.heartbeats().size();
  }));
}

TEST(Batcher, BatchGoesOutAtTheByteLimitAndOnlyASingleEventExceedsIt) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> sizes;  // each event's JSON size
    std::vector<std::vector<int>> batches;
  };
  // A batch's body is "[" + the events joined by "," + "]".
  const Case cases[] = {
      {"exactly at the limit", 2 + 200 + 1 + 200, {200, 200, 200, 200, 200}, {{0, 1}, {2, 3}, {4}}},
      {"one byte short of two", 2 + 200 + 1 + 200 - 1, {200, 200, 200}, {{0}, {1}, {2}}},
      {"a larger event alone", 800, {200, 200, 2000, 200, 200, 200}, {{0, 1}, {2}, {3, 4, 5}}},
      {"the count still bounds", 1 << 20, {200, 200, 200, 200, 200, 200, 200}, {{0, 1, 2, 3, 4}, {5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    Config cfg = TestConfig(5);
    cfg.BatchMaxBytes = static_cast<int64_t>(c.limit);
    Batcher batcher(&client, cfg);
    for (size_t i = 0; i < c.sizes.size(); ++i) batcher.Submit(Sized(static_cast<int>(i), c.sizes[i]));
    // Stopped before it runs, the loop batches everything queued and ends.
    batcher.Stop();
    batcher.Run();
    ASSERT_EQ(batcher.Drain(Clock::now() + 5s), 0u);
    EXPECT_EQ(SortedDelivered(client), c.batches);
    for (const FakeClient::Attempt& a : client.attempts()) {
      if (a.numbers.size() > 1) {
        EXPECT_LE(a.body.size(), c.limit);
      }
    }
  }
}

TEST(Batcher, SubmitWaitsForRoomInTheByteBudget) {
  FakeEnv env;
  FakeClient client;
  Event probe = Sized(0, 1000);
  // The last events go on the (one-second) tick.
  Config cfg = TestConfig(100, /*batch_secs=*/1);
  // Room for three such events, not four.
  cfg.BufferMaxBytes = static_cast<int64_t>(probe.footprint() * 3 + probe.footprint() / 2);
  Batcher batcher(&client, cfg, {.env = &env});
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      batcher.Submit(Sized(i, 1000));
      submitted.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return submitted.load() == 3; }));
  EXPECT_TRUE(StaysFalse([&] { return submitted.load() > 3; }));
  // The loop passes its buffer on as soon as a producer waits, without
  // waiting for the batch to fill or the tick.
  std::thread loop([&] { batcher.Run(); });
  ASSERT_TRUE(WaitFor([&] { return submitted.load() == 10; }));
  producer.join();
  ASSERT_TRUE(env.AwaitSleepers(1));
  env.Advance(1s);
  EXPECT_EQ(batcher.Drain(env.SteadyNow() + 5s), 0u);
  EXPECT_EQ(client.delivered_events(), 10u);
  for (const auto& b : client.delivered()) EXPECT_LE(b.size(), 3u);
  batcher.Stop();
  loop.join();
}

TEST(Batcher, EventLargerThanTheBudgetGoesAlone) {
  Config cfg = TestConfig(100, /*batch_secs=*/1);
  cfg.BufferMaxBytes = static_cast<int64_t>(Sized(0, 1000).footprint() * 3);
  Running r(cfg);
  std::vector<Event> group;
  group.push_back(Sized(0, 1000));
  group.push_back(Sized(1, 1000));
  group.push_back(Sized(2, 100000));  // larger than the whole budget
  group.push_back(Sized(3, 1000));
  r.batcher.SubmitAll(&group);
  EXPECT_TRUE(group.empty());
  ASSERT_TRUE(r.Drained());
  // The large one waited until nothing else was held, and held the budget
  // alone until it was done.
  EXPECT_THAT(r.client.delivered(), ElementsAre(ElementsAre(0, 1), ElementsAre(2), ElementsAre(3)));
}

TEST(Batcher, BatchRefusedAsTooLargeIsSentInHalvesAndASingleRefusedEventIsDropped) {
  CapturedLog log;
  SourceMetrics counts;
  DeliveryMetrics delivery;
  RecordingSink source(&counts);
  Running r(TestConfig(8), &delivery);
  FakeClient& client = r.client;
  client.max_body = 2500;
  const size_t sizes[] = {1000, 1000, 1000, 3000, 1000, 1000, 5000, 1000};
  std::vector<Event> group;
  for (int i = 0; i < 8; ++i) {
    group.push_back(Sized(i, sizes[i]));
    group.back().set_origin(&source, 100 + static_cast<uint64_t>(i));
  }
  r.batcher.SubmitAll(&group);
  // No waiting between the parts: the clock does not move.
  ASSERT_TRUE(WaitFor([&] { return r.batcher.holding().events == 0; }));
  ASSERT_EQ(r.batcher.Drain(r.env.SteadyNow()), 0u);

  // Halves, the earlier first, until each part fits or is one event.
  std::vector<std::vector<int>> sent;
  for (const FakeClient::Attempt& a : client.attempts()) sent.push_back(a.numbers);
  EXPECT_THAT(sent, ElementsAre(ElementsAre(0, 1, 2, 3, 4, 5, 6, 7), ElementsAre(0, 1, 2, 3),
                                ElementsAre(0, 1), ElementsAre(2, 3), ElementsAre(2), ElementsAre(3),
                                ElementsAre(4, 5, 6, 7), ElementsAre(4, 5), ElementsAre(6, 7),
                                ElementsAre(6), ElementsAre(7)));
  EXPECT_THAT(client.delivered(), ElementsAre(ElementsAre(0, 1), ElementsAre(2), ElementsAre(4, 5),
                                              ElementsAre(7)));
  // Nothing logged as a failed send.
  EXPECT_TRUE(log.Containing("send failed").empty());
  EXPECT_THAT(log.Messages(),
              ElementsAre("dropped one test event of 3000 bytes: the server refuses it as too large (413); "
                          "1 dropped so far",
                          "dropped one test event of 5000 bytes: the server refuses it as too large (413); "
                          "2 dropped so far"));
  // The dropped events are acknowledged too, so the source moves past them.
  std::set<uint64_t> acked;
  for (auto [first, last] : source.ranges()) {
    for (uint64_t s = first; s <= last; ++s) acked.insert(s);
  }
  EXPECT_EQ(acked, (std::set<uint64_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  // Dropped ones are counted as such, not as accepted.
  EXPECT_EQ(counts.dropped_too_large.load(), 2u);
  EXPECT_EQ(counts.events_accepted.load(), 6u);
  EXPECT_EQ(delivery.batches_accepted.load(), 4u);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// A pause as the log writes it: "0.734s", "12s", "1m0s".
std::chrono::milliseconds ParsePause(const std::string& text) {
  double minutes = 0;
  std::string rest = text;
  if (size_t m = text.find('m'); m != std::string::npos) {
    minutes = std::stod(text.substr(0, m));
    rest = text.substr(m + 1);
  }
  const double secs = std::stod(rest.substr(0, rest.size() - 1));
  return std::chrono::milliseconds(std::llround((minutes * 60 + secs) * 1000));
}

// The pause a "send failed ... retrying in P..." line gives.
std::chrono::milliseconds LoggedPause(const std::string& line) {
  const size_t at = line.find("retrying in ") + std::string("retrying in ").size();
  return ParsePause(line.substr(at, line.find_first_of(" :,", at) - at));
}

// Moves the clock on by pause and sees the next attempt come then, not
// before; `attempts` are the attempts so far.
void ExpectAttemptAfter(Running& r, std::chrono::milliseconds pause, size_t attempts) {
  if (pause > 0ms) {
    ASSERT_TRUE(r.env.AwaitSleepers(2));
    r.env.Advance(pause - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return r.client.attempts().size() > attempts; }, 20ms));
    r.env.Advance(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() == attempts + 1; }));
}

TEST(Batcher, WithJitterEachPauseIsDrawnUpToItsStepAndWaitedAsLogged) {
  CapturedLog log;
  Config cfg = TestConfig(2);
  cfg.RetryJitter = true;
  Running r(cfg);
  // A heartbeat that went through would end the pauses early.
  r.client.fail_heartbeat = true;
  r.client.fail_events = true;
  r.batcher.Submit(Numbered(1));
  r.batcher.Submit(Numbered(2));
  const std::chrono::milliseconds steps[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  size_t below_step = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFor([&] { return log.Containing("send failed").size() == i + 1; }));
    const std::string line = log.Containing("send failed")[i];
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          R"(send failed \(2 events\), retrying in [0-9.ms]+: status 503 Service Unavailable)"));
    const std::chrono::milliseconds pause = LoggedPause(line);
    EXPECT_GE(pause, 0ms);
    EXPECT_LE(pause, steps[i]);
    if (pause < steps[i]) ++below_step;
    ExpectAttemptAfter(r, pause, i + 1);
  }
  EXPECT_GT(below_step, 0u);
  r.client.fail_events = false;
  ASSERT_TRUE(r.Drained());
}

TEST(Batcher, RetryAfterIsAFloorUnderThePauseWhenHonoured) {
  const struct {
    bool honour;
    bool jitter;
    int64_t asked;
    const char* line;
    std::chrono::milliseconds pause;
  } cases[] = {
      {false, false, 20, "retrying in 1s: /v1/events", 1s},
      {true, false, 20, "retrying in 20s as the server asked (Retry-After): /v1/events", 20s},
      {true, true, 20, "retrying in 20s as the server asked (Retry-After): /v1/events", 20s},
      {true, false, 0, "retrying in 1s: /v1/events", 1s},
      {true, false, 301,
       "retrying in 5m0s, the most the agent waits, though the server asked for longer (Retry-After): /v1/events",
       300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.jitter ? " with jitter" : ""));
    CapturedLog log;
    Config cfg = TestConfig(1);
    cfg.HonorRetryAfter = c.honour;
    cfg.RetryJitter = c.jitter;
    Running r(cfg);
    r.client.fail_heartbeat = true;
    r.client.fail_events = true;
    r.client.retry_after = c.asked;
    r.batcher.Submit(Numbered(1));
    ASSERT_TRUE(WaitFor([&] { return log.Containing("send failed").size() == 1; }));
    EXPECT_EQ(log.Containing("send failed")[0],
              std::string("send failed (1 events), ") + c.line + ": server returned 429 Too Many Requests");
    ExpectAttemptAfter(r, c.pause, 1);
    r.client.fail_events = false;
    ASSERT_TRUE(r.Drained());
  }
}

TEST(Batcher, WithJitterTheServerHeardFromCutsALongPauseShort) {
  enum class Tells { kHeartbeat, kBatch };
  const struct {
    bool jitter;
    Tells tells;
  } cases[] = {{true, Tells::kHeartbeat}, {false, Tells::kHeartbeat}, {false, Tells::kBatch}};
  // (With jitter a new batch waits for the outage's probe: the probe test
  // below.)
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.jitter ? "jitter, " : "no jitter, ") +
                 (c.tells == Tells::kHeartbeat ? "a heartbeat" : "a batch"));
    CapturedLog log;
    Config cfg = TestConfig(2, 3600, /*heartbeat_secs=*/1);
    cfg.RetryJitter = c.jitter;
    Running r(cfg);
    r.client.fail_heartbeat = true;
    r.client.fail_events = true;
    r.batcher.Submit(Numbered(1));
    r.batcher.Submit(Numbered(2));
    // Failures until one pause is long: at least 10s.
    std::chrono::milliseconds pause = 0ms;
    for (size_t i = 0; i < 40 && pause < 10s; ++i) {
      ASSERT_TRUE(WaitFor([&] { return log.Containing("send failed").size() == i + 1; }));
      pause = LoggedPause(log.Containing("send failed")[i]);
      if (pause < 10s) ExpectAttemptAfter(r, pause, i + 1);
    }
    ASSERT_GE(pause, 10s);
    const size_t attempts = r.client.attempts().size();
    ASSERT_TRUE(r.env.AwaitSleepers(2));
    if (c.tells == Tells::kHeartbeat) {
      r.client.fail_heartbeat = false;
    } else {
      r.client.fail_events = false;
      r.batcher.Submit(Numbered(3));
      r.batcher.Submit(Numbered(4));
      ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 1; }));
    }
    // Within a heartbeat interval and the two-second spread, with a
    // little room for the threads to see it.
    bool early = false;
    for (int step = 0; step < 40 && !early; ++step) {
      r.env.Advance(100ms);
      early = WaitFor([&] { return r.client.attempts().size() > attempts + (c.tells == Tells::kBatch); }, 20ms);
    }
    EXPECT_EQ(early, c.jitter);
    r.client.fail_events = false;
    ASSERT_TRUE(r.Drained());
  }
}

TEST(Batcher, DrainTriesAWaitingDeliveryAgainAtOnceAndThenKeepsToTheSchedule) {
  CapturedLog log;
  Running r(TestConfig(2));
  r.client.fail_events = true;
  r.batcher.Submit(Numbered(1));
  r.batcher.Submit(Numbered(2));
  const std::chrono::milliseconds pauses[] = {1s, 2s, 4s, 8s, 16s};
  for (size_t i = 0; i < std::size(pauses); ++i) ExpectAttemptAfter(r, pauses[i], i + 1);
  ASSERT_TRUE(WaitFor([&] { return log.Containing("retrying in 32s").size() == 1; }));
  ASSERT_TRUE(r.env.AwaitSleepers(2));
  r.batcher.Stop();
  // Still down: the drain's attempt comes at once, then the next pause.
  size_t undelivered = 0;
  std::thread drain([&] { undelivered = r.batcher.Drain(r.env.SteadyNow() + 5s); });
  EXPECT_TRUE(WaitFor([&] { return r.client.attempts().size() == 7; }));
  EXPECT_TRUE(WaitFor([&] { return log.Containing("retrying in 1m0s").size() == 1; }));
  r.env.Advance(5s);
  drain.join();
  EXPECT_EQ(undelivered, 2u);
  EXPECT_EQ(r.client.attempts().size(), 7u);
}

TEST(Batcher, DrainDeliversWhatWaitedOnceTheServerIsBack) {
  Running r(TestConfig(2));
  r.client.fail_events = true;
  r.batcher.Submit(Numbered(1));
  r.batcher.Submit(Numbered(2));
  const std::chrono::milliseconds pauses[] = {1s, 2s, 4s};
  for (size_t i = 0; i < std::size(pauses); ++i) ExpectAttemptAfter(r, pauses[i], i + 1);
  ASSERT_TRUE(r.env.AwaitSleepers(2));  // 8s to go
  r.client.fail_events = false;
  r.batcher.Stop();
  const Clock::time_point before = r.env.SteadyNow();
  EXPECT_EQ(r.batcher.Drain(r.env.SteadyNow() + 5s), 0u);
  EXPECT_EQ(r.env.SteadyNow(), before);
  EXPECT_THAT(r.client.delivered(), ElementsAre(ElementsAre(1, 2)));
}

TEST(Batcher, WithJitterTheFirstHeartbeatComesWithinTheFirstIntervalAndTheRestOnePeriodApart) {
  std::set<Clock::duration> firsts;
  for (int i = 0; i < 3; ++i) {
    Config cfg = TestConfig(10, 3600, /*heartbeat_secs=*/10);
    cfg.RetryJitter = true;
    Running r(cfg);
    for (int step = 0; step < 101 && r.client.heartbeats().empty(); ++step) {
      r.env.Advance(100ms);
      WaitFor([&] { return !r.client.heartbeats().empty(); }, 5ms);
    }
    ASSERT_TRUE(WaitFor([&] { return r.client.heartbeats().size() == 1; }));
    const Clock::duration first = r.client.heartbeats()[0] - r.start;
    EXPECT_LE(first, 10s);
    firsts.insert(first);
    ASSERT_TRUE(r.env.AwaitSleepers(1));
    r.env.Advance(10s);
    ASSERT_TRUE(WaitFor([&] { return r.client.heartbeats().size() == 2; }));
    EXPECT_EQ(r.client.heartbeats()[1] - r.client.heartbeats()[0], 10s);
  }
  EXPECT_GT(firsts.size(), 1u);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(Batcher, WithJitterFailedBatchesShareOneProbeAndAllGoOnceItGetsThrough) {
  CapturedLog log;
  Config cfg = TestConfig(1);
  cfg.RetryJitter = true;
  Running r(cfg);
  r.client.fail_heartbeat = true;
  r.client.fail_events = true;
  for (int i = 0; i < 4; ++i) r.batcher.Submit(Numbered(i));
  // The first failure begins the outage; batches that failed meanwhile
  // wait for its probe, and those formed after it are not tried at once.
  ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() >= 1; }));
  EXPECT_TRUE(StaysFalse([&] { return log.Containing("send failed").size() > r.client.attempts().size(); }, 50ms));
  EXPECT_EQ(log.Containing("retrying in").size(), 1u);
  EXPECT_EQ(log.Containing("waiting for the server (next try in").size(), r.client.attempts().size() - 1);
  const size_t first = r.client.attempts().size();
  // One attempt at each of the outage's moments, not one per batch.
  for (size_t probes = 1; probes <= 3; ++probes) {
    ASSERT_TRUE(r.env.AwaitSleepers(5));
    r.env.Advance(61s);
    ASSERT_TRUE(WaitFor([&] { return r.client.attempts().size() == first + probes; }));
    EXPECT_TRUE(StaysFalse([&] { return r.client.attempts().size() > first + probes; }, 20ms));
  }
  // The next probe gets through; the others follow within two seconds.
  r.client.fail_events = false;
  ASSERT_TRUE(r.env.AwaitSleepers(5));
  r.env.Advance(61s);
  ASSERT_TRUE(WaitFor([&] { return r.client.delivered().size() == 1; }));
  // Within the two-seconds spread, with a little room for the threads to
  // see the news.
  for (int step = 0; step < 40 && r.client.delivered().size() < 4; ++step) {
    r.env.Advance(100ms);
    WaitFor([&] { return r.client.delivered().size() == 4; }, 20ms);
  }
  ASSERT_EQ(r.client.delivered().size(), 4u);
  EXPECT_EQ(r.client.attempts().size(), first + 3 + 4);
}

}  // namespace
}  // namespace agent
