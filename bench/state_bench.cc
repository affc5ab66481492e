// One save of the resume state, flush to disk included. The audit follower
// saves once a second. The bar: under 1 ms of CPU per save (0.1% of a core)
// and under 50 ms of real time, most of it waiting for the disk, during which
// only the saving collector waits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/linux/resume/state_file.h"

namespace agent {
namespace {

void BM_SaveState(benchmark::State& state) {
  char tmpl[] = "/var/tmp/state_bench.XXXXXX";  // on disk, unlike a tmpfs /tmp
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(tmpl) + "/state.json";
  agent::state s{"s=6b1c2d3e4f5a4b6c8d7e9f0a1b2c3d4e;i=1a2b3c;b=0f1e2d3c4b5a69788796a5b4c3d2e1f0;"
                 "m=12345678;t=5f3e2d1c0b0a9;x=abcdef0123456789",
                 0};
  for (auto _ : state) {
    s.Auditd.offset += 4096;
    saveState(Env::Default(), path, s);
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
}  // namespace agent
