// MetricsExporter: serves the agent's counters at http://<address>/metrics in
// the Prometheus text format (version 0.0.4, which the Content-Type names),
// on an embedded civetweb server, serialised by prometheus-cpp, and its
// health (health.h) at /health: 200 with the summary while healthy, 503
// with it otherwise. kListenerThreads serve requests, and one that has not
// sent its request within kRequestTimeout is closed, so that idle
// connections cannot keep a scrape out for long.
//
// Nothing is pushed to it: when a scrape comes, its handler reads the
// AgentMetrics atomics and the batcher's holding() and builds the metric
// families then, so the components' counting stays a relaxed add. The
// families, names and labels are CollectMetrics's, then the process_*
// families (process_stats.h), listed in the README.
//
// Ownership: the entry owns the exporter; metrics and batcher must outlive
// it. Threads: Start on the entry's thread; scrapes are served on civetweb's
// own threads, which only read. Destroying the exporter stops the listener
// and waits for a scrape under way.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "agents/common/pipeline/batcher.h"
#include "agents/common/base/status.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/health.h"

namespace agent {

inline constexpr int kListenerThreads = 8;
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

class MetricsExporter {
 public:
  // Listens on address ("host:port", as CheckListenAddress allows; port 0
  // takes any free port). health: the rule /health applies. Error:
  // "cannot listen on <address>: <why>".
  static Status Start(const std::string& address, const AgentMetrics* metrics, const Batcher* batcher,
                      HealthRule health, std::unique_ptr<MetricsExporter>* out);
  ~MetricsExporter();
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // The port it listens on (the one chosen, for port 0).
  int port() const { return port_; }

 private:
  struct Impl;
  MetricsExporter(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

// Whether every address host (a name or a dotted IPv4 address) stands for
// is a loopback one (127.0.0.0/8); false when it does not resolve.
bool IsLoopbackHost(const std::string& host);

// Every metric family of the agent's own, from the values as they stand,
// build_info last.
std::vector<prometheus::MetricFamily> CollectMetrics(const AgentMetrics& metrics, const Batcher::Holding& held);

}  // namespace agent
