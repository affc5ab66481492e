#include "agents/linux/metrics_exporter.h"

#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>
#include <utility>

#include "agents/common/base/mutex.h"

namespace agent {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

class Families {
 public:
  // Starts a family; the values that follow belong to it.
  void Begin(const char* name, const char* help, MetricType type) {
    out_.push_back(MetricFamily{std::string("linux_agent_") + name, help, type, {}});
  }
  void Add(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (out_.back().type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    out_.back().metric.push_back(std::move(m));
  }
  std::vector<MetricFamily> Take() { return std::move(out_); }

 private:
  std::vector<MetricFamily> out_;
};

template <typename T>
double Get(const std::atomic<T>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

// Serves CollectMetrics for each scrape.
class Collector : public prometheus::Collectable {
 public:
  Collector(const AgentMetrics* metrics, const Batcher* batcher) : metrics_(metrics), batcher_(batcher) {}
  std::vector<MetricFamily> Collect() const override { return CollectMetrics(*metrics_, batcher_->holding()); }

 private:
  const AgentMetrics* const metrics_;
  const Batcher* const batcher_;
};

// civetweb says why it cannot listen only in its log; the first line it
// logs while the exporter starts is kept for the error.
Mutex g_civet_mu;
// Set while starting.
std::string* g_civet_first GUARDED_BY(g_civet_mu) PT_GUARDED_BY(g_civet_mu) = nullptr;

int KeepCivetMessage(const mg_connection*, const char* message) {
  MutexLock lock(&g_civet_mu);
  if (g_civet_first != nullptr && g_civet_first->empty()) *g_civet_first = message;
  return 1;  // never printed by civetweb itself
}

// civetweb's message without the parts the error already says. The
// address has the form civetweb wants (the configuration checked it), so a
// listening port it calls invalid is a host it could not make an address of.
std::string Why(std::string message, const std::string& address) {
  if (message.find("invalid port") != std::string::npos) {
    return "the host is neither an IPv4 address nor a name that resolves to one";
  }
  for (const std::string& prefix : {std::string("cannot bind to "), address + ": "}) {
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message.empty() ? "the listener could not be set up" : message;
}

}  // namespace

std::vector<MetricFamily> CollectMetrics(const AgentMetrics& m, const Batcher::Holding& held) {
  const struct {
    const char* name;
    const SourceMetrics* counts;
  } sources[] = {{"journald", &m.journal}, {"auditd", &m.audit}};
  const DeliveryMetrics& d = m.delivery;
  Families f;

  f.Begin("events_read_total", "Events made from a source's records and handed on for delivery.",
          MetricType::Counter);
  for (const auto& s : sources) f.Add(Get(s.counts->events_read), {{"source", s.name}});
  f.Begin("events_accepted_total", "Events of a source that the server accepted.", MetricType::Counter);
  for (const auto& s : sources) f.Add(Get(s.counts->events_accepted), {{"source", s.name}});
  f.Begin("last_accepted_timestamp_seconds",
          "When the server last accepted an event of the source, in Unix seconds; 0: not yet.", MetricType::Gauge);
  for (const auto& s : sources) f.Add(Get(s.counts->last_accepted_unix), {{"source", s.name}});
  f.Begin("skipped_records_total", "Records not shipped, by source and reason.", MetricType::Counter);
  f.Add(Get(m.journal.skipped_too_long), {{"source", "journald"}, {"reason", "too_long"}});
  f.Add(Get(m.journal.skipped_unreadable), {{"source", "journald"}, {"reason", "unreadable"}});
  f.Add(Get(m.audit.skipped_too_long), {{"source", "auditd"}, {"reason", "too_long"}});
  for (const auto& s : sources) {
    f.Add(Get(s.counts->dropped_too_large), {{"source", s.name}, {"reason", "refused_too_large"}});
  }

  f.Begin("audit_events_incomplete_total",
          "Audit events shipped with audit_incomplete before all their records came (auditd_format events).",
          MetricType::Counter);
  f.Add(Get(m.audit.events_incomplete));

  f.Begin("batches_accepted_total", "Batches the server accepted.", MetricType::Counter);
  f.Add(Get(d.batches_accepted));
  f.Begin("posted_bytes_total", "Bytes of batch bodies posted to the server, every attempt counted.",
          MetricType::Counter);
  f.Add(Get(d.bytes_posted));
  f.Begin("send_failures_total",
          "Failed posts of a batch: the server answered with a status of 300 or more (status), or gave no "
          "usable answer (transport).",
          MetricType::Counter);
  f.Add(Get(d.failed_status), {{"cause", "status"}});
  f.Add(Get(d.failed_transport), {{"cause", "transport"}});
  f.Begin("retries_waiting", "Batches waiting out the pause before their next attempt.", MetricType::Gauge);
  f.Add(Get(d.retries_waiting));

  f.Begin("held_events", "Events read and not yet accepted (queued, batched, being delivered).",
          MetricType::Gauge);
  f.Add(static_cast<double>(held.events));
  f.Begin("held_events_limit", "The bound on held events, besides a group being handed over.",
          MetricType::Gauge);
  f.Add(static_cast<double>(held.events_bound));
  f.Begin("held_bytes", "Memory the held events take, in bytes.", MetricType::Gauge);
  f.Add(static_cast<double>(held.bytes));
  f.Begin("held_bytes_limit", "The bound on held_bytes (buffer_max_bytes).", MetricType::Gauge);
  f.Add(static_cast<double>(held.bytes_bound));

  f.Begin("journalctl_restarts_total", "Times journalctl, ended by itself, was started again.",
          MetricType::Counter);
  f.Add(Get(m.journalctl_restarts));
  f.Begin("state_saves_total", "Writes of the resume-state file.", MetricType::Counter);
  f.Add(Get(m.state_saves));
  f.Begin("state_save_failures_total", "Writes of the resume-state file that failed.", MetricType::Counter);
  f.Add(Get(m.state_save_failures));
  f.Begin("heartbeats_sent_total", "Heartbeats the server accepted.", MetricType::Counter);
  f.Add(Get(d.heartbeats_sent));
  f.Begin("heartbeats_failed_total", "Heartbeats that failed.", MetricType::Counter);
  f.Add(Get(d.heartbeats_failed));
  return f.Take();
}

struct MetricsExporter::Impl {
  // Declared first, so that the listener stops before the collector goes.
  std::shared_ptr<Collector> collector;
  std::unique_ptr<prometheus::Exposer> exposer;
};

MetricsExporter::MetricsExporter(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

MetricsExporter::~MetricsExporter() = default;

Status MetricsExporter::Start(const std::string& address, const AgentMetrics* metrics, const Batcher* batcher,
                              std::unique_ptr<MetricsExporter>* out) {
  static CivetCallbacks callbacks = [] {
    CivetCallbacks c{};
    c.log_message = KeepCivetMessage;
    return c;
  }();
  auto impl = std::make_unique<Impl>();
  impl->collector = std::make_shared<Collector>(metrics, batcher);
  std::string civet_message;
  {
    MutexLock lock(&g_civet_mu);
    g_civet_first = &civet_message;
  }
  // The Exposer reports a failure to listen only by throwing; nothing is
  // thrown past this point.
  try {
    impl->exposer = std::make_unique<prometheus::Exposer>(address, 2, &callbacks);
  } catch (const std::exception&) {
  }
  {
    MutexLock lock(&g_civet_mu);
    g_civet_first = nullptr;
  }
  if (impl->exposer == nullptr) {
    return Status::Error("cannot listen on " + address + ": " + Why(std::move(civet_message), address));
  }
  std::vector<int> ports = impl->exposer->GetListeningPorts();
  impl->exposer->RegisterCollectable(impl->collector);
  out->reset(new MetricsExporter(std::move(impl), ports.empty() ? 0 : ports.front()));
  return Status();
}

}  // namespace agent
