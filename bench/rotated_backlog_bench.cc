// Reading through a backlog of many rotated files: a restart whose saved
// position names the oldest of N files rotated as the audit daemon names
// them (audit.log.N the oldest, audit.log.1 the newest), each of 10 lines,
// reads every one of them in turn and then the log at the path. The time
// per file should not grow with N.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "agents/linux/audit/audit_follower.h"
#include "agents/linux/audit/rotated_set.h"
#include "bench/no_wait_env.h"

namespace agent {
namespace {

constexpr int kLinesPerFile = 10;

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

void WriteFile(const std::string& path, int first, int64_t modified_s) {
  std::string text;
  for (int i = first; i < first + kLinesPerFile; ++i) {
    text += "type=SYSCALL msg=audit(1700000000.000:" + std::to_string(i) +
            "): arch=c000003e syscall=59 success=yes exit=0 pid=4242 comm=\"bench\" key=(null)\n";
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  struct timespec times[2] = {{modified_s, 0}, {modified_s, 0}};
  if (::futimens(fd, times) != 0) std::abort();
  ::close(fd);
}

// The log of a set of n rotated files, written once per process.
const std::string& LogWith(int n) {
  static std::map<int, std::string> logs;
  auto it = logs.find(n);
  if (it != logs.end()) return it->second;
  char tmpl[] = "/tmp/rotated_backlog_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string log = std::string(tmpl) + "/audit.log";
  int serial = 0;
  for (int k = n; k >= 1; --k, serial += kLinesPerFile) {
    WriteFile(log + "." + std::to_string(k), serial, 1700000000 + (n - k));
  }
  WriteFile(log, serial, 1700000000 + n);
  return logs[n] = log;
}

void BM_ReadThroughRotatedFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& log = LogWith(n);
  const std::string oldest = log + "." + std::to_string(n);
  struct stat st;
  if (::stat(oldest.c_str(), &st) != 0) std::abort();
  const AuditdPosition saved{0, AuditdFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                           ModifiedNs(st), 0, oldest}};
  LinuxConfig cfg;
  cfg.AgentID = "bench";
  cfg.AuditdLogPath = log;
  const size_t lines = static_cast<size_t>(n + 1) * kLinesPerFile;
  for (auto _ : state) {
    StopSignal stop;
    CountingSink sink(lines, &stop);
    NoWaitEnv env;
    AuditFollower follower(cfg, &sink, "bench-host", saved, nullptr, &stop, AuditFollower::Options{.env = &env});
    follower.runAuditd();
  }
  state.SetItemsProcessed(state.iterations() * (n + 1));  // files
}
BENCHMARK(BM_ReadThroughRotatedFiles)->Arg(300)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent
