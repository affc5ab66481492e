// Audit line parser throughput on a realistic mix of record types. The bar:
// at least 1,000,000 typical lines per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/linux/audit_parser.h"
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

}  // namespace
}  // namespace agent
