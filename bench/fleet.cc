// agent-fleet-bench: a fleet of release agents, each a process of its own
// with its own small audit log and state, against one development event
// server on loopback, and what they do together when the server comes back
// after an outage.
//
// Each run starts the server and N agents (as fast as they start, as a
// fleet rebooted or rolled out at once would), appends audit lines to every
// agent's log at a steady rate, stops the server for the outage while the
// lines go on, then starts it again on the same port and stops appending.
// From the server's log of requests (--requests-out) it prints:
//   per 100 ms after the restart, the requests the server received (one
//     row per second);
//   first attempts: for each agent its first request after the restart
//     (any: a batch or a heartbeat), and the share of agents whose first
//     attempt falls in the busiest second (a sliding one-second window);
//     the same for the first batch alone;
//   recovery: the time from the restart until every agent's backlog has
//     been accepted;
// and checks that every line written arrived (none missing; duplicates
// are counted, since an agent sends a batch again whose answer it missed).
//
// One run with the fixed schedule (no fleet keys), one with "retry_jitter"
// and "honor_retry_after", in one invocation; then the bars for the jitter
// run: the busiest second holds at most 10% of the agents' first attempts,
// every line arrives, and recovery takes no longer than without jitter plus
// the 60 s cap. The exit status is 1 when a bar is missed.
//
// Build and run (optimised; it starts N+1 processes, so the machine should
// be quiet):
//   JOBS=3 bash scripts/build.sh release
//   build/release/bench/agent-fleet-bench                      # 100 agents, 60 s
//   build/release/bench/agent-fleet-bench --agents=200 --outage=60 --rate=2
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/test.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int agents = 100;
  int outage_s = 60;
  int warmup_s = 10;
  int rate = 2;  // lines per second per agent
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// One agent of the fleet: its directory, files and process.
struct Member {
  std::unique_ptr<TempDir> dir;
  std::string log;
  std::unique_ptr<AgentProcess> process;
  int written = 0;  // lines appended to its log
};

// Reads the server's events file as it grows, counting each agent's lines.
class Arrivals {
 public:
  Arrivals(std::string path, int agents) : path_(std::move(path)), seen_(agents), done_at_(agents, 0) {}

  // Reads what was appended since the last call.
  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      const size_t at = line.find("op=fleet a=");
      if (at == std::string::npos) continue;
      int agent = 0, n = 0;
      if (std::sscanf(line.c_str() + at, "op=fleet a=%d n=%d", &agent, &n) != 2) continue;
      if (agent < 0 || agent >= static_cast<int>(seen_.size())) continue;
      if (!seen_[agent].insert(n).second) ++duplicates_;
    }
  }
  // Notes, for each agent whose lines have all arrived, when that was.
  bool Complete(const std::vector<Member>& fleet, int64_t now_ms) {
    bool all = true;
    for (size_t i = 0; i < fleet.size(); ++i) {
      if (static_cast<int>(seen_[i].size()) >= fleet[i].written) {
        if (done_at_[i] == 0) done_at_[i] = now_ms;
      } else {
        all = false;
      }
    }
    return all;
  }
  int64_t last_done() const { return *std::max_element(done_at_.begin(), done_at_.end()); }
  size_t arrived() const {
    size_t n = 0;
    for (const auto& s : seen_) n += s.size();
    return n;
  }
  size_t duplicates() const { return duplicates_; }

 private:
  const std::string path_;
  std::streamoff offset_ = 0;
  std::vector<std::set<int>> seen_;
  std::vector<int64_t> done_at_;
  size_t duplicates_ = 0;
};

struct Result {
  bool ok = false;
  double share_any = 0;     // busiest second's share of first attempts (any request)
  double share_events = 0;  // the same, first batch only
  double recovery_s = 0;    // restart to the last backlog accepted
  size_t written = 0, arrived = 0, duplicates = 0;
  int64_t requests_first_10s = 0;
};

// The most of the times (ms, sorted) within any one-second window.
size_t BusiestSecond(std::vector<int64_t> times) {
  std::sort(times.begin(), times.end());
  size_t best = 0;
  for (size_t i = 0, j = 0; j < times.size(); ++j) {
    while (times[j] - times[i] >= 1000) ++i;
    best = std::max(best, j - i + 1);
  }
  return best;
}

Result RunFleet(const Options& o, bool jitter) {
  Result r;
  std::printf("\n== %d agents, outage %d s, %d lines/s each, %s\n", o.agents, o.outage_s, o.rate,
              jitter ? "retry_jitter and honor_retry_after on" : "the fixed schedule (no fleet keys)");
  std::fflush(stdout);
  EventServer server(EventServer::Options{.record_requests = true, .threads = static_cast<size_t>(8 * o.agents)});
  if (!server.started()) {
    std::fprintf(stderr, "the event server did not start\n");
    return r;
  }
  std::vector<Member> fleet(static_cast<size_t>(o.agents));
  for (int i = 0; i < o.agents; ++i) {
    Member& m = fleet[i];
    m.dir = std::make_unique<TempDir>();
    m.log = m.dir->Path("audit.log");
    Append(m.log, "");
    std::string config = m.dir->Write(
        "agent.json", "{\"server_url\":\"" + server.url() + "/a" + std::to_string(i) + "\",\"api_key\":\"" +
                          server.api_key() + "\",\"agent_id\":\"fleet-" + std::to_string(i) +
                          "\",\"enable_auditd\":true,\"auditd_log_path\":\"" + m.log + "\"" +
                          (jitter ? ",\"retry_jitter\":true,\"honor_retry_after\":true" : "") + "}");
    m.process = std::make_unique<AgentProcess>(*m.dir, std::vector<std::string>{"-config", config, "-state",
                                                                                 m.dir->Path("state.json")});
  }
  for (Member& m : fleet) {
    if (!m.process->WaitForOutput("linux-agent started", 30s)) {
      std::fprintf(stderr, "an agent did not start: %s\n", m.process->Stdout().c_str());
      return r;
    }
  }
  // Lines at a steady rate, each naming its agent and number.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const Clock::time_point start = Clock::now();
    while (writing.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const int due = static_cast<int>(elapsed * o.rate);
      for (size_t i = 0; i < fleet.size(); ++i) {
        std::string text;
        for (Member& m = fleet[i]; m.written < due; ++m.written) {
          text += "type=USER_START msg=audit(1700000000.000:" + std::to_string(m.written + 1) +
                  "): pid=1 uid=0 msg='op=fleet a=" + std::to_string(i) + " n=" + std::to_string(m.written) + "'\n";
        }
        if (!text.empty()) Append(fleet[i].log, text);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup_s));
  server.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(o.outage_s));
  writing = false;
  writer.join();
  if (!server.Restart()) {
    std::fprintf(stderr, "the event server did not start again\n");
    return r;
  }
  const int64_t restart = NowMs();
  for (const Member& m : fleet) r.written += static_cast<size_t>(m.written);

  Arrivals arrivals(server.events_path(), o.agents);
  const Clock::time_point give_up = Clock::now() + 5min;
  bool complete = false;
  while (!complete && Clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    arrivals.Poll();
    complete = arrivals.Complete(fleet, NowMs());
  }
  r.arrived = arrivals.arrived();
  r.duplicates = arrivals.duplicates();
  r.recovery_s = complete ? static_cast<double>(arrivals.last_done() - restart) / 1000 : -1;

  for (Member& m : fleet) m.process->Signal(SIGTERM);
  for (Member& m : fleet) m.process->Wait(15s);

  // The requests after the restart, from the server's log.
  std::map<int, int64_t> first_any, first_events;
  std::vector<int64_t> buckets;
  std::ifstream in(server.requests_path());
  for (std::string line; std::getline(in, line);) {
    long long ms = 0;
    char path[256];
    if (std::sscanf(line.c_str(), "%lld %255s", &ms, path) != 2 || ms < restart) continue;
    int agent = -1;
    std::sscanf(path, "/a%d/", &agent);
    const bool events = std::string_view(path).ends_with("/v1/events");
    if (agent >= 0) {
      first_any.emplace(agent, ms);
      if (events) first_events.emplace(agent, ms);
    }
    const size_t b = static_cast<size_t>((ms - restart) / 100);
    if (b >= buckets.size()) buckets.resize(b + 1, 0);
    ++buckets[b];
  }
  std::printf("requests per 100 ms after the restart (one row per second):\n");
  const size_t shown = std::min(buckets.size(), static_cast<size_t>(std::max(r.recovery_s, 0.0) * 10) + 10);
  for (size_t s = 0; s * 10 < shown; ++s) {
    int64_t total = 0;
    std::printf("  %4zus:", s);
    for (size_t b = s * 10; b < s * 10 + 10; ++b) {
      const int64_t n = b < buckets.size() ? buckets[b] : 0;
      total += n;
      std::printf(" %4lld", static_cast<long long>(n));
    }
    std::printf("  | %5lld\n", static_cast<long long>(total));
    if (s < 10) r.requests_first_10s += total;
  }
  std::vector<int64_t> any, events;
  for (const auto& [agent, ms] : first_any) any.push_back(ms);
  for (const auto& [agent, ms] : first_events) events.push_back(ms);
  r.share_any = static_cast<double>(BusiestSecond(any)) / o.agents;
  r.share_events = static_cast<double>(BusiestSecond(events)) / o.agents;
  std::printf("first attempts after the restart: %zu agents (any request), %zu (a batch)\n", any.size(),
              events.size());
  std::printf("busiest second: %.0f%% of the agents' first attempts (any), %.0f%% (first batch)\n",
              100 * r.share_any, 100 * r.share_events);
  std::printf("every backlog accepted %.1f s after the restart\n", r.recovery_s);
  std::printf("lines: %zu written, %zu arrived, %zu missing, %zu sent twice\n", r.written, r.arrived,
              r.written - std::min(r.written, r.arrived), r.duplicates);
  r.ok = complete && r.arrived == r.written;
  return r;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name, int* out) {
      if (!a.starts_with(name)) return false;
      *out = std::atoi(std::string(a.substr(name.size())).c_str());
      return true;
    };
    if (value("--agents=", &o.agents) || value("--outage=", &o.outage_s) || value("--warmup=", &o.warmup_s) ||
        value("--rate=", &o.rate)) {
      continue;
    }
    std::fprintf(stderr, "usage: %s [--agents=N] [--outage=S] [--warmup=S] [--rate=LINES_PER_S]\n", argv[0]);
    return 2;
  }
  const Result off = RunFleet(o, /*jitter=*/false);
  const Result on = RunFleet(o, /*jitter=*/true);
  std::printf("\n== summary (%d agents, outage %d s)\n", o.agents, o.outage_s);
  std::printf("                         fixed   jitter\n");
  std::printf("busiest second (any)    %5.0f%%   %5.0f%%\n", 100 * off.share_any, 100 * on.share_any);
  std::printf("busiest second (batch)  %5.0f%%   %5.0f%%\n", 100 * off.share_events, 100 * on.share_events);
  std::printf("requests, first 10 s   %6lld   %6lld\n", static_cast<long long>(off.requests_first_10s),
              static_cast<long long>(on.requests_first_10s));
  std::printf("recovery (s)           %6.1f   %6.1f\n", off.recovery_s, on.recovery_s);
  std::printf("lines arrived / written %zu/%zu   %zu/%zu\n", off.arrived, off.written, on.arrived, on.written);
  const bool spread = on.share_any <= 0.10;
  const bool complete = off.ok && on.ok;
  const bool in_time = on.recovery_s >= 0 && off.recovery_s >= 0 && on.recovery_s <= off.recovery_s + 60;
  std::printf("bars: busiest second <= 10%% %s; every line arrived %s; recovery <= fixed + 60 s %s\n",
              spread ? "met" : "MISSED", complete ? "met" : "MISSED", in_time ? "met" : "MISSED");
  return spread && complete && in_time ? 0 : 1;
}

}  // namespace
}  // namespace agent::testing

int main(int argc, char** argv) { return agent::testing::Main(argc, argv); }
