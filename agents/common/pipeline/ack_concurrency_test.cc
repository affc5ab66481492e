// A collector tracks events while delivery threads acknowledge batches out of
// order, as the batcher's deliveries do.
#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/ack.h"
#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

// Sequence ranges handed from the collector to the deliveries.
class Ranges {
 public:
  void Put(std::pair<int64_t, int64_t> range) {
    MutexLock lock(&mu_);
    ranges_.push_back(range);
    ready_.Signal();
  }
  std::pair<int64_t, int64_t> Take() {
    MutexLock lock(&mu_);
    while (ranges_.empty()) ready_.Wait();
    std::pair<int64_t, int64_t> range = ranges_.front();
    ranges_.pop_front();
    return range;
  }

 private:
  Mutex mu_;
  CondVar ready_{&mu_};
  std::deque<std::pair<int64_t, int64_t>> ranges_ GUARDED_BY(mu_);
};

TEST(AckTrackerConcurrency, AcceptedNeverPassesAnUnacceptedEvent) {
  constexpr int64_t kEvents = 20000;
  constexpr int64_t kBatch = 50;
  constexpr int kDeliveries = 4;
  AckTracker<int64_t> tracker(0);
  // -1 ends the deliveries.
  Ranges batches;
  std::vector<std::atomic<bool>> acked(kEvents);

  std::vector<std::thread> deliveries;
  for (int d = 0; d < kDeliveries; ++d) {
    deliveries.emplace_back([&, d] {
      std::mt19937 rng(d);
      std::vector<std::pair<int64_t, int64_t>> held;
      for (;;) {
        auto range = batches.Take();
        if (range.first >= 0) held.push_back(range);
        // Finish held batches in a random order, sometimes later.
        while (!held.empty() && (range.first < 0 || rng() % 2 == 0)) {
          size_t i = rng() % held.size();
          auto [first, last] = held[i];
          held.erase(held.begin() + static_cast<ptrdiff_t>(i));
          for (int64_t s = first; s <= last; ++s) acked[s].store(true);
          tracker.Acknowledge(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
        }
        if (range.first < 0) return;
      }
    });
  }

  // The collector: the position of event s is s + 1 (the offset just past
  // it). Accepted() read at any moment must not pass an event not yet
  // acknowledged.
  int violations = 0;
  for (int64_t s = 0; s < kEvents; s += kBatch) {
    for (int64_t i = s; i < s + kBatch; ++i) {
      EXPECT_EQ(tracker.Track(i + 1), static_cast<uint64_t>(i));
    }
    batches.Put({s, s + kBatch - 1});
    int64_t accepted = tracker.Accepted();
    for (int64_t i = 0; i < accepted; ++i) {
      if (!acked[i].load()) ++violations;
    }
  }
  for (int d = 0; d < kDeliveries; ++d) batches.Put({-1, -1});
  for (std::thread& t : deliveries) t.join();

  EXPECT_EQ(violations, 0);
  EXPECT_EQ(tracker.Accepted(), kEvents);
  EXPECT_TRUE(testing::NothingPending(&tracker, -1));
}

}  // namespace
}  // namespace agent
