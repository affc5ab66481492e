// What tracking positions for acknowledgement costs per event: the
// collector's Track, and the delivery's Acknowledge of a whole batch, for
// the two position types the collectors use.
#include <benchmark/benchmark.h>

#include <string>

#include "agents/common/pipeline/ack.h"
#include "agents/linux/audit/audit_shipper.h"

namespace agent {
namespace {

template <typename Pos, typename MakePos>
void TrackAndAcknowledge(benchmark::State& state, Pos start, MakePos make) {
  const int64_t batch = state.range(0);
  AckTracker<Pos> tracker(start);
  int64_t n = 0;
  for (auto _ : state) {
    uint64_t first = 0;
    for (int64_t i = 0; i < batch; ++i) {
      uint64_t seq = tracker.Track(make(n++));
      if (i == 0) first = seq;
    }
    tracker.Acknowledge(first, first + static_cast<uint64_t>(batch) - 1);
    benchmark::DoNotOptimize(tracker.Accepted());
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_AuditOffsets(benchmark::State& state) {
  TrackAndAcknowledge(state, AuditLineEnd{1, 0},
                      [](int64_t n) { return std::optional<AuditLineEnd>(AuditLineEnd{1, n * 250}); });
}
BENCHMARK(BM_AuditOffsets)->Arg(100)->Arg(1000);

void BM_JournalCursors(benchmark::State& state) {
  // A real cursor is about 150 bytes; each event carries its own copy.
  std::string cursor =
      "s=b8679fbaf3ed4320a1821aa343677f2d;i=1936e;b=19ea5747c39c4fde91edac2fc2f5d55a;"
      "m=b518c955;t=662b77bc3cbdb;x=d19e8eccb9e8182b";
  TrackAndAcknowledge(state, std::string(), [&](int64_t) { return std::optional<std::string>(cursor); });
}
BENCHMARK(BM_JournalCursors)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace agent
