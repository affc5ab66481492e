// Audit line parser throughput on a realistic mix of record types. The bar:
// at least 1,000,000 typical lines per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/linux/audit/audit_parser.h"
#include "bench/audit_mix.h"

namespace agent {
namespace {

void BM_ParseAuditLine(benchmark::State& state) {
  const std::vector<std::string> lines = auditMix(10000);
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size();
  AuditFields fields;
  size_t i = 0;
  for (auto _ : state) {
    parseAuditLine(lines[i], &fields);
    benchmark::DoNotOptimize(fields.fields().data());
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes / lines.size())));
  state.counters["avg_line_bytes"] = static_cast<double>(bytes) / lines.size();
}
BENCHMARK(BM_ParseAuditLine);

// One line of state.range(0) pairs, every name distinct, as a hostile or
// broken writer could make it: the time per pair stays flat as the line
// grows (reported as the fitted complexity), since names met twice are
// resolved by one sort rather than a search per pair.
void BM_ParseAuditLineOfManyPairs(benchmark::State& state) {
  const auto pairs = static_cast<size_t>(state.range(0));
  std::string line = "type=SYSCALL msg=audit(1700000000.123:42):";
  for (size_t i = 0; i < pairs; ++i) line += " k" + std::to_string(i * 7919 % pairs) + "=v" + std::to_string(i);
  line += '\n';
  AuditFields fields;
  for (auto _ : state) {
    parseAuditLine(line, &fields);
    benchmark::DoNotOptimize(fields.fields().data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseAuditLineOfManyPairs)->RangeMultiplier(4)->Range(1250, 80000)->Complexity();

}  // namespace
}  // namespace agent
