// The blocking queue and the whichever-first wait, with real threads.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/pipeline/blocking_queue.h"
#include "agents/common/pipeline/byte_budget.h"
#include "agents/common/base/periodic_timer.h"
#include "agents/common/pipeline/selector.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/waker.h"
#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StaysFalse;
using testing::WaitFor;

// The counter goes up only after Put returns, so a count that rests at 2 means the third Put is
// blocked on the full queue.
TEST(BlockingQueue, PutWaitsWhileFullAndTakeFreesRoom) {
  BlockingQueue<int> q(2);
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      q.Put(i);
      put.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return put.load() == 2; }));
  EXPECT_TRUE(StaysFalse([&] { return put.load() == 3; }));
  EXPECT_EQ(q.Take(), 0);
  ASSERT_TRUE(WaitFor([&] { return put.load() == 3; }));
  producer.join();
  // The join guarantees that the third element is queued, so neither of these two takes can block.
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_TRUE(q.empty());
}

// -1 is never put, so it stands for a Take that has not returned yet.
TEST(BlockingQueue, TakeWaitsWhileEmpty) {
  BlockingQueue<int> q(1);
  std::atomic<int> got{-1};
  std::thread consumer([&] { got.store(q.Take()); });
  EXPECT_TRUE(StaysFalse([&] { return got.load() != -1; }));
  q.Put(7);
  consumer.join();
  EXPECT_EQ(got.load(), 7);
  std::vector<int> v;
  // Unlike Take, TakeUpTo returns 0 on an empty queue instead of waiting.
  EXPECT_EQ(q.TakeUpTo(1, &v), 0u);
  EXPECT_TRUE(v.empty());
}

TEST(BlockingQueue, PutAllLargerThanTheQueueWaitsForRoomAndKeepsOrder) {
  BlockingQueue<int> q(3);
  std::vector<int> group = {0, 1, 2, 3, 4, 5, 6};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q.PutAll(&group);
    done.store(true);
  });
  // Three of the seven elements fit, so PutAll must queue a part of its group and then wait with
  // the rest.
  ASSERT_TRUE(WaitFor([&] { return q.size() == 3; }));
  EXPECT_TRUE(StaysFalse([&] { return done.load(); }));
  std::vector<int> got;
  // Takes at most what it is asked for, and never waits.
  EXPECT_EQ(q.TakeUpTo(2, &got), 2u);
  // Each take frees room that the producer refills, so the group arrives in several pieces.
  // Waiting for a non-empty queue first keeps this loop from spinning.
  while (got.size() < 7) {
    ASSERT_TRUE(WaitFor([&] { return !q.empty(); }));
    q.TakeUpTo(10, &got);
  }
  producer.join();
  EXPECT_TRUE(done.load());
  // PutAll removes from the caller's vector what it has queued; an empty vector means that all
  // seven went in.
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(q.empty());
}

TEST(BlockingQueue, KeepsOrderWhileItsRoomWrapsAroundAndGrows) {
  // Each round puts 5 and takes 2, a net gain of 3. The size peaks at 87 + 5 = 92 in the last
  // round, below the limit of 100, so the puts never block; on this single thread a blocked put
  // would hang the test.
  BlockingQueue<std::string> q(100);
  int in = 0, out = 0;
  std::vector<std::string> got;
  // out runs on across calls, so each element is checked against the order of the whole run, not
  // just of one batch.
  auto take = [&](size_t n) {
    got.clear();
    q.TakeUpTo(n, &got);
    for (const std::string& v : got) EXPECT_EQ(v, std::to_string(out++));
  };
  // Each round puts more than it takes, so the front has moved on whenever
  // the queue needs more room, and new elements have wrapped around.
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> group;
    for (int i = 0; i < 3; ++i) group.push_back(std::to_string(in++));
    ASSERT_EQ(q.PutAll(&group), 0u);
    q.Put(std::to_string(in++));
    q.Put(std::to_string(in++));
    take(2);
  }
  EXPECT_EQ(q.size(), 90u);
  EXPECT_EQ(q.Take(), std::to_string(out++));
  take(100);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(q.empty());
}

TEST(BlockingQueue, GroupsFromManyProducersStayWholeInEachProducersOrder) {
  constexpr int kProducers = 3, kGroups = 300, kGroupSize = 7;
  BlockingQueue<std::pair<int, int>> q(10);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int g = 0; g < kGroups; ++g) {
        std::vector<std::pair<int, int>> group;
        for (int i = 0; i < kGroupSize; ++i) group.emplace_back(p, g * kGroupSize + i);
        q.PutAll(&group);
      }
    });
  }
  std::vector<std::pair<int, int>> got;
  const size_t total = kProducers * kGroups * kGroupSize;
  // This thread is the only consumer, so a queue seen as non-empty stays that way until the take.
  // All 3 * 300 * 7 = 6300 elements must be drained before the joins, or a producer blocked in
  // PutAll would never end.
  while (got.size() < total) {
    ASSERT_TRUE(WaitFor([&] { return !q.empty(); }));
    q.TakeUpTo(4, &got);
  }
  for (std::thread& t : producers) t.join();
  // next[p] starts at 0 and must equal every number in turn, so an element lost, repeated or out
  // of order within its producer fails.
  std::map<int, int> next;
  for (auto [p, i] : got) EXPECT_EQ(i, next[p]++) << "producer " << p;
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kGroups * kGroupSize);
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 3, kConsumers = 3, kEach = 2000;
  BlockingQueue<std::pair<int, int>> q(4);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.Put({p, i});
    });
  }
  // Sized before the consumers start, so the outer vector never reallocates, and each consumer
  // appends only to its own entry; no lock is needed.
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&q, &got, c] {
      // Each consumer takes 3 * 2000 / 3 = 2000, which together matches the puts exactly. Keep the
      // division exact when changing the constants, or elements stay behind and the final counts
      // fail.
      for (int i = 0; i < kProducers * kEach / kConsumers; ++i) got[c].push_back(q.Take());
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<int, int> count;
  for (const auto& mine : got) {
    // Order between consumers cannot be seen from here. Within one consumer a producer's numbers
    // must rise, but may skip those that other consumers took.
    std::map<int, int> last;  // per producer, within one consumer
    for (auto [p, i] : mine) {
      if (last.count(p)) {
        EXPECT_LT(last[p], i);
      }
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kEach);
}

TEST(BlockingQueue, CloseEndsWaitingPutsAndRefusesLaterOnes) {
  BlockingQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  std::atomic<int> put_result{-1};
  std::atomic<size_t> dropped{0};
  std::vector<int> values = {4, 5, 6};
  std::thread single([&] { put_result.store(q.Put(3) ? 1 : 0); });
  std::thread group([&] { dropped.store(q.PutAll(&values)); });
  // Only the single Put is watched. Should the group's thread reach PutAll after the close, it is
  // refused all the same, and the results below do not change.
  EXPECT_TRUE(StaysFalse([&] { return put_result.load() != -1; }));
  q.Close();
  single.join();
  group.join();
  EXPECT_EQ(put_result.load(), 0);
  EXPECT_EQ(dropped.load(), 3u);
  EXPECT_EQ(values, (std::vector<int>{4, 5, 6}));  // left to the caller
  EXPECT_FALSE(q.Put(7));
  std::vector<int> left;
  EXPECT_EQ(q.TakeUpTo(10, &left), 2u);  // what was queued stays
  EXPECT_EQ(left, (std::vector<int>{1, 2}));
}

// 1 and 2 fill the queue while 3 and 4 wait. The close makes PutAll return 2, the number not
// queued, and leaves just those two in the vector.
TEST(BlockingQueue, PutAllThatPartlyFitsLeavesOnlyTheRestOnClose) {
  BlockingQueue<int> q(2);
  std::atomic<size_t> dropped{99};
  std::vector<int> values = {1, 2, 3, 4};
  std::thread group([&] { dropped.store(q.PutAll(&values)); });
  ASSERT_TRUE(WaitFor([&] { return q.size() == 2; }));
  q.Close();
  group.join();
  EXPECT_EQ(dropped.load(), 2u);
  EXPECT_EQ(values, (std::vector<int>{3, 4}));
  // Closing does not discard elements: what was queued before can still be taken.
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
}

TEST(ByteBudget, CloseEndsWaitingAcquiresAndRefusesLaterOnes) {
  ByteBudget budget(10);
  ASSERT_TRUE(budget.Acquire(8));
  std::atomic<int> single{-1};
  std::atomic<size_t> prefix{99};
  std::thread a([&] { single.store(budget.Acquire(5) ? 1 : 0); });
  // Every item is given a size of 4. With 8 of 10 bytes held, even the first would make 12, so no
  // prefix fits and the call waits, as does Acquire(5), which would make 13.
  std::thread b([&] { prefix.store(budget.AcquirePrefix(3, [](size_t) { return size_t{4}; })); });
  ASSERT_TRUE(WaitFor([&] { return budget.starved(); }));
  EXPECT_TRUE(StaysFalse([&] { return single.load() != -1 || prefix.load() != 99; }));
  budget.Close();
  a.join();
  b.join();
  EXPECT_EQ(single.load(), 0);
  EXPECT_EQ(prefix.load(), 0u);
  EXPECT_FALSE(budget.Acquire(1));
  EXPECT_EQ(budget.held(), 8u);  // nothing taken after the close
}

TEST(BlockingQueue, WakerHearsTheQueueBecomeNonEmpty) {
  BlockingQueue<int> q(4);
  Waker w;
  q.AddWaker(&w);
  // Read before the producer starts, so a Put that comes ahead of the wait still counts as a
  // change since seen.
  uint64_t seen = w.generation();
  std::thread producer([&] { q.Put(1); });
  // The time limit turns a missing notification into a failed check below rather than a hang.
  w.WaitUntil(seen, Clock::now() + 5s);
  EXPECT_NE(w.generation(), seen);
  producer.join();
  // w is destroyed before q, so the queue must not keep its address.
  q.RemoveWaker(&w);
}

TEST(Selector, SleepsUntilASourceIsNotifiedReady) {
  Waker w;
  StopSignal stop;
  // Without this the selector could sleep through the signal: it has no timer, so its deadline is
  // the far end of the clock and only the waker can end the sleep.
  stop.AddWaker(&w);
  std::atomic<bool> other{false};
  Selector sel(&w);
  size_t never = sel.On([&] { return other.load(); });
  size_t stopped = sel.On([&] { return stop.given(); });
  std::thread giver([&] {
    // Gives Wait time to fall asleep first; if it has not, it finds the signal given and returns
    // the same index.
    std::this_thread::sleep_for(20ms);
    stop.Give();
  });
  EXPECT_EQ(sel.Wait(), stopped);
  EXPECT_NE(stopped, never);
  giver.join();
  stop.RemoveWaker(&w);
}

TEST(Selector, TimerIsChosenWhenDueAndItsTickIsTaken) {
  Waker w;
  Clock::time_point start = Clock::now();
  PeriodicTimer timer(30ms, start);
  Selector sel(&w);
  // Takes index 0 and is never ready, so the timer's index, 1, cannot be returned by default.
  sel.On([] { return false; });
  size_t t = sel.On(&timer);
  EXPECT_EQ(sel.Wait(), t);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(timer.Due(Clock::now() - 1ms));
}

TEST(Selector, ChoosesUniformlyAmongReadySourcesStopSignalIncluded) {
  Waker w;
  StopSignal stop;
  stop.Give();
  // An hour behind with a 1ms period, the timer is due at once. Wait takes its tick when it picks
  // it, so the loop below assigns a new timer to this same object, which keeps the pointer held by
  // the selector valid.
  PeriodicTimer timer(1ms, Clock::now() - 1h);
  Selector sel(&w);
  std::vector<size_t> ids = {sel.On([&] { return stop.given(); }), sel.On([] { return true; }),
                             sel.On([] { return true; }), sel.On(&timer)};
  sel.On([] { return false; });
  // One source's count has a standard deviation of sqrt(4000 * 1/4 * 3/4), about 27.4, and the
  // bounds lie 170 from the mean. Rework them if this number or the count of ready sources
  // changes.
  constexpr int kTrials = 4000;
  std::map<size_t, int> picks;
  for (int i = 0; i < kTrials; ++i) {
    // Keep the timer due on every trial.
    timer = PeriodicTimer(1ms, Clock::now() - 1h);
    ++picks[sel.Wait()];
  }
  // Four distinct picks for four ready sources; with the bounds below, which require each of those
  // four to appear, this also shows that the source that is never ready was not chosen.
  EXPECT_EQ(picks.size(), ids.size());
  for (size_t id : ids) {
    // 1000 expected each; the bounds are more than six standard deviations.
    EXPECT_GT(picks[id], 830) << id;
    EXPECT_LT(picks[id], 1170) << id;
  }
}

}  // namespace
}  // namespace agent
