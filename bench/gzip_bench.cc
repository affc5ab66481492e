// Compressing batch bodies: the agent's own audit events (the follower's
// events from the audit mix, encoded as the client encodes them) in batches
// of 100 and 1000, gzip-compressed whole by libdeflate and by zlib at
// several levels. Reports the input rate (bytes of JSON per second) and
// the ratio (compressed / JSON bytes); the agent's choice of library and
// level rests on these figures.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agents/linux/audit/audit_follower.h"
#include "bench/audit_mix.h"
#include "bench/no_wait_env.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using testing::EncodeEvents;

constexpr size_t kLines = 20'000;

class CollectingSink : public EventSink {
 public:
  CollectingSink(size_t target, StopSignal* stop) : target_(target), stop_(stop) {}
  void Submit(Event e) override {
    e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    events.push_back(std::move(e));
    if (events.size() == target_) stop_->Give();
  }
  std::vector<Event> events;

 private:
  const size_t target_;
  StopSignal* const stop_;
};

// The JSON bodies of the audit mix's events in batches of batch_size, made
// once per batch size.
const std::vector<std::string>& Bodies(size_t batch_size) {
  static std::vector<Event> events = [] {
    char tmpl[] = "/tmp/gzip_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string path = std::string(tmpl) + "/audit.log";
    std::string text;
    for (const std::string& l : auditMix(kLines)) text += l;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    LinuxConfig cfg;
    cfg.AgentID = "bench";
    cfg.AuditdLogPath = path;
    StopSignal stop;
    CollectingSink sink(kLines, &stop);
    NoWaitEnv env;
    AuditFollower follower(cfg, &sink, "bench-host", AuditdPosition{0}, nullptr, &stop,
                           AuditFollower::Options{.env = &env});
    follower.runAuditd();
    ::unlink(path.c_str());
    ::rmdir(tmpl);
    return std::move(sink.events);
  }();
  static std::vector<std::string> by_size[2];
  std::vector<std::string>& bodies = by_size[batch_size == 100 ? 0 : 1];
  if (bodies.empty()) {
    for (size_t at = 0; at < events.size(); at += batch_size) {
      std::vector<Event> batch;
      for (size_t i = at; i < at + batch_size && i < events.size(); ++i) batch.push_back(events[i]);
      std::string body;
      if (!EncodeEvents(batch, &body).ok()) std::abort();
      bodies.push_back(std::move(body));
    }
  }
  return bodies;
}

// Runs compress(body, out) over every body once per iteration.
template <typename Compress>
void Measure(benchmark::State& state, Compress compress) {
  const std::vector<std::string>& bodies = Bodies(static_cast<size_t>(state.range(1)));
  size_t in = 0, out = 0;
  for (auto _ : state) {
    in = out = 0;
    for (const std::string& body : bodies) {
      in += body.size();
      out += compress(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
}

void BM_Libdeflate(benchmark::State& state) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  std::vector<char> out;
  Measure(state, [&](const std::string& body) {
    out.resize(libdeflate_gzip_compress_bound(c, body.size()));
    size_t n = libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size());
    if (n == 0) std::abort();
    return n;
  });
  libdeflate_free_compressor(c);
}
BENCHMARK(BM_Libdeflate)->ArgsProduct({{1, 3, 6}, {100, 1000}})->Unit(benchmark::kMillisecond);

void BM_Zlib(benchmark::State& state) {
  z_stream z{};
  if (deflateInit2(&z, static_cast<int>(state.range(0)), Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::vector<char> out;
  Measure(state, [&](const std::string& body) {
    deflateReset(&z);
    out.resize(deflateBound(&z, body.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    return out.size() - z.avail_out;
  });
  deflateEnd(&z);
}
BENCHMARK(BM_Zlib)->ArgsProduct({{1, 6}, {100, 1000}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent
