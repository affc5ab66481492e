// Events through the batcher, from Submit to an accepted batch, with a client
// that accepts at once: what the loop, the queue and the deliveries cost per
// event, apart from the network.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agents/common/pipeline/batcher.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using testing::NewEvent;

// CPU time of the whole process (all threads), in seconds.
double ProcessCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class AcceptingClient : public Client {
 public:
  Status SendEvents(const std::vector<Event>& events, const StopSignal&) override {
    accepted.fetch_add(events.size(), std::memory_order_relaxed);
    return Status();
  }
  Status SendHeartbeat(const StopSignal&) override { return Status(); }
  std::atomic<size_t> accepted{0};
};

// state.range(0): the batch size; state.range(1): the submitting threads.
void BM_SubmitToAccepted(benchmark::State& state) {
  constexpr int kPerRound = 10000;
  const int producers = static_cast<int>(state.range(1));
  AcceptingClient client;
  Config cfg;
  cfg.BatchSize = state.range(0);
  cfg.BatchIntervalSecs = 5;
  cfg.HeartbeatIntervalSecs = 30;
  Batcher batcher(&client, cfg);
  std::thread loop([&] { batcher.Run(); });
  // Events are made outside the timed part; the bench measures the hand-over.
  std::vector<std::vector<Event>> rounds(static_cast<size_t>(producers));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : rounds) {
      r.clear();
      for (int i = 0; i < kPerRound; ++i) {
        Event e = NewEvent("journald", "bench");
        e.SetText("MESSAGE", "a typical journal message of some sixty bytes or so, no more");
        r.push_back(std::move(e));
      }
    }
    state.ResumeTiming();
    double cpu_start = ProcessCpuSeconds();
    std::vector<std::thread> threads;
    for (auto& r : rounds) {
      threads.emplace_back([&batcher, &r] {
        for (Event& e : r) batcher.Submit(std::move(e));
      });
    }
    for (std::thread& t : threads) t.join();
    if (batcher.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(60)) != 0) {
      // Only the tick sends the last partial batch; a round is a whole
      // number of batches for the sizes below.
      state.SkipWithError("events left undelivered");
      break;
    }
    cpu += ProcessCpuSeconds() - cpu_start;
  }
  batcher.Stop();
  loop.join();
  const double events = static_cast<double>(state.iterations() * kPerRound * producers);
  state.SetItemsProcessed(static_cast<int64_t>(events));
  // Every thread's CPU time, the producers' included: the real cost.
  state.counters["cpu_ns_per_event"] = cpu * 1e9 / events;
}
BENCHMARK(BM_SubmitToAccepted)
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent
