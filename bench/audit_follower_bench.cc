// A whole follower pass: 1,000,000 audit lines from a file, each parsed,
// made into an event and handed to a sink that only counts (and accepts
// each event, as the batcher would once its batch is delivered).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agents/linux/audit/audit_follower.h"
#include "bench/audit_mix.h"
#include "bench/no_wait_env.h"

namespace agent {
namespace {

constexpr size_t kLines = 1'000'000;

class CountingSink : public EventSink {
 public:
  CountingSink(size_t target, StopSignal* stop) : target_(target), stop_(stop) {}
  void Submit(Event e) override {
    e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    if (++count_ == target_) stop_->Give();
  }

 private:
  const size_t target_;
  StopSignal* const stop_;
  size_t count_ = 0;
};

// The log, written once per process: kLines lines of the usual mix.
const std::string& logFile(size_t* bytes) {
  static size_t size = 0;
  static const std::string path = [] {
    char tmpl[] = "/tmp/audit_follower_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string p = std::string(tmpl) + "/audit.log";
    std::string text;
    for (const std::string& l : auditMix(kLines)) text += l;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::close(fd);
    size = text.size();
    return p;
  }();
  *bytes = size;
  return path;
}

void BM_FollowerPass(benchmark::State& state) {
  size_t bytes = 0;
  const std::string& path = logFile(&bytes);
  LinuxConfig cfg;
  cfg.AgentID = "bench";
  cfg.AuditdLogPath = path;
  for (auto _ : state) {
    StopSignal stop;
    CountingSink sink(kLines, &stop);
    NoWaitEnv env;
    AuditFollower follower(cfg, &sink, "bench-host", AuditdPosition{0}, nullptr, &stop,
                           AuditFollower::Options{.env = &env});
    follower.runAuditd();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FollowerPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent
