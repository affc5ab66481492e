/*
 * Answers metrics scrapes and health probes over HTTP from counters that other parts of the agent
 * keep updating. Start hooks civetweb's log, builds the two handlers, opens the listener and then
 * registers the handlers by path. A scrape runs CollectMetrics, appends the process's families and
 * serialises the result, while a probe applies the health rule to the same AgentMetrics. Requests
 * build their answers in local variables, so handler threads need no lock between them. The one
 * piece of mutable global state is the pointer through which Start receives civetweb's first log
 * line, and a mutex guards it.
 */
#include "agents/linux/metrics_exporter.h"

#include <CivetServer.h>
#include <prometheus/text_serializer.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include "agents/common/base/mutex.h"
#include "agents/linux/process_stats.h"
#include "agents/linux/version.h"

namespace agent {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The text format's media type with its version, which Prometheus 3
// requires to take the text format without being told to fall back to it.
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Builds a list of metric families in order. Add writes to the last family, so a Begin or
// BeginNamed has to come first: on an empty list out_.back() is undefined behaviour.
class Families {
 public:
  // Starts a family; the values that follow belong to it.
  void Begin(const char* name, const char* help, MetricType type) {
    // "events_read_total" becomes "linux_agent_events_read_total", so callers pass names without
    // the prefix.
    BeginNamed(std::string("linux_agent_") + name, help, type);
  }
  // The same, for a name used as it stands (the process_* families that
  // every exporter has).
  void BeginNamed(std::string name, const char* help, MetricType type) {
    out_.push_back(MetricFamily{std::move(name), help, type, {}});
  }
  // Adds one sample to the family begun last. Without labels the family has a single plain sample;
  // a family with several samples needs different labels on each, or they would be the same series
  // twice.
  void Add(double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    // ClientMetric has a separate slot for each metric type, and the serialiser reads the one its
    // family's type names. A value put in the other slot would be exported as 0.
    if (out_.back().type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    out_.back().metric.push_back(std::move(m));
  }
  // Moves the list out, so it is the last call on a Families.
  std::vector<MetricFamily> Take() { return std::move(out_); }

 private:
  std::vector<MetricFamily> out_;
};

// The relaxed load gives a whole value for each counter but no order between counters, so two
// values in one scrape may be from slightly different moments. A double holds integers exactly up
// to 2^53.
template <typename T>
double Get(const std::atomic<T>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

// The process_* families; none when /proc/self cannot be read.
void AddProcessMetrics(std::vector<MetricFamily>* out) {
  ProcessStats p;
  // Tested before out is touched, so a failed read costs the scrape only these families and leaves
  // the ones already collected as they are.
  if (!ReadProcessStats(&p).ok()) return;
  Families f;
  f.BeginNamed("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", MetricType::Counter);
  f.Add(p.cpu_seconds);
  f.BeginNamed("process_resident_memory_bytes", "Resident memory size, in bytes.", MetricType::Gauge);
  f.Add(p.resident_bytes);
  f.BeginNamed("process_virtual_memory_bytes", "Virtual memory size, in bytes.", MetricType::Gauge);
  f.Add(p.virtual_bytes);
  f.BeginNamed("process_open_fds", "Open file descriptors.", MetricType::Gauge);
  f.Add(p.open_fds);
  f.BeginNamed("process_max_fds", "The limit on open file descriptors.", MetricType::Gauge);
  f.Add(p.max_fds);
  f.BeginNamed("process_start_time_seconds", "When the process started, in Unix seconds.", MetricType::Gauge);
  f.Add(p.start_time_seconds);
  for (MetricFamily& family : f.Take()) out->push_back(std::move(family));
}

// Serves /metrics: the agent's families, then the process's, in the text
// format.
class MetricsHandler : public CivetHandler {
 public:
  MetricsHandler(const AgentMetrics* metrics, const Batcher* batcher) : metrics_(metrics), batcher_(batcher) {}

  // civetweb may run this on several threads at once; the handler's own members are const and the
  // rest is local. True tells CivetServer that the request has been answered.
  bool handleGet(CivetServer*, mg_connection* conn) override {
    // holding() is called once per scrape, so the held_* gauges all come from the same result.
    std::vector<MetricFamily> families = CollectMetrics(*metrics_, batcher_->holding());
    AddProcessMetrics(&families);
    // The whole body is made before anything is sent, because the header must state its length.
    const std::string body = prometheus::TextSerializer().Serialize(families);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", kContentType,
              body.size());
    mg_write(conn, body.data(), body.size());
    return true;
  }

 private:
  const AgentMetrics* const metrics_;
  const Batcher* const batcher_;
};

// civetweb says why it cannot listen only in its log; the first line it
// logs while the exporter starts is kept for the error.
Mutex g_civet_mu;
// Set while starting.
std::string* g_civet_first GUARDED_BY(g_civet_mu) PT_GUARDED_BY(g_civet_mu) = nullptr;

// Runs on whichever thread civetweb logs from. An empty string means nothing has been kept yet, so
// later lines do not overwrite the first; with a null pointer, outside a start, the message is
// dropped.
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
  // Nothing may be left, for example when civetweb logged no line before it threw, and the error
  // still needs a reason.
  return message.empty() ? "the listener could not be set up" : message;
}

// Answers /health: GET, and HEAD, which a probe may use.
class HealthHandler : public CivetHandler {
 public:
  HealthHandler(const AgentMetrics* metrics, HealthRule health) : metrics_(metrics), health_(health) {}

  bool handleGet(CivetServer*, mg_connection* conn) override { return Serve(conn, /*body=*/true); }
  bool handleHead(CivetServer*, mg_connection* conn) override { return Serve(conn, /*body=*/false); }

 private:
  // Builds the same answer for both methods, so HEAD gives the status and Content-Length that GET
  // would, only without the body.
  bool Serve(mg_connection* conn, bool body) {
    // The handler takes the exact path only. False leaves any other request to civetweb's default
    // handling.
    const mg_request_info* req = mg_get_request_info(conn);
    // civetweb hands this handler "/health/..." too.
    if (req == nullptr || req->local_uri == nullptr || std::strcmp(req->local_uri, "/health") != 0) return false;
    // Worked out anew for each probe against the current time; nothing is cached here, and
    // no-store below asks the same of caches on the way.
    const Health h = CheckHealth(*metrics_, health_, std::time(nullptr));
    // The newline is added before the size is taken, so Content-Length counts it.
    const std::string text = h.json + "\n";
    mg_printf(conn,
              "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n",
              h.ok ? "200 OK" : "503 Service Unavailable", text.size());
    if (body) mg_write(conn, text.data(), text.size());
    return true;
  }

  const AgentMetrics* const metrics_;
  const HealthRule health_;
};

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  // getaddrinfo requires the hint fields that are not used to be zero, which the braces ensure.
  addrinfo hints{};
  // IPv4 results only, which is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  // Without a socket type, the same address could be listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
  }
  ::freeaddrinfo(found);
  return loopback;
}

// Reads each atomic as it goes and keeps nothing between calls, so simultaneous scrapes do not
// disturb each other. Samples belong to the family begun just above them, so a new Add must stay
// under its own Begin.
std::vector<MetricFamily> CollectMetrics(const AgentMetrics& m, const Batcher::Holding& held) {
  // Pairs each label value with its counters, so that the per-source families use the same
  // "source" names and order.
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
  f.Begin("source_up", "1 while the source can read its records, 0 while it cannot and tries again.",
          MetricType::Gauge);
  for (const auto& s : sources) f.Add(Get(s.counts->up), {{"source", s.name}});
  f.Begin("last_read_timestamp_seconds", "When the source last handed records over, in Unix seconds; 0: not yet.",
          MetricType::Gauge);
  for (const auto& s : sources) f.Add(Get(s.counts->last_read_unix), {{"source", s.name}});
  f.Begin("unaccepted_events", "Events of the source read and not yet accepted by the server.", MetricType::Gauge);
  for (const auto& s : sources) {
    // Events dropped as too large count as done, since they no longer wait to be accepted.
    const uint64_t done = s.counts->events_accepted.load(std::memory_order_relaxed) +
                          s.counts->dropped_too_large.load(std::memory_order_relaxed);
    const uint64_t read = s.counts->events_read.load(std::memory_order_relaxed);
    // The counters move between the loads, so done can come out above read. With 120 read, 100
    // accepted and 5 dropped the gauge is 15; with 100 read and 103 done it is 0, where the
    // unsigned subtraction would wrap to a huge number.
    f.Add(static_cast<double>(read > done ? read - done : 0), {{"source", s.name}});
  }
  f.Begin("skipped_records_total", "Records not shipped, by source and reason.", MetricType::Counter);
  f.Add(Get(m.journal.skipped_too_long), {{"source", "journald"}, {"reason", "too_long"}});
  f.Add(Get(m.journal.skipped_unreadable), {{"source", "journald"}, {"reason", "unreadable"}});
  f.Add(Get(m.audit.skipped_too_long), {{"source", "auditd"}, {"reason", "too_long"}});
  // Still adds to skipped_records_total, next to the samples above; the reason label keeps the
  // series apart.
  for (const auto& s : sources) {
    f.Add(Get(s.counts->dropped_too_large), {{"source", s.name}, {"reason", "refused_too_large"}});
  }

  f.Begin("excluded_records_total",
          "Records left out by the configured selection, by source and rule (what is never handed to the agent "
          "cannot be counted).",
          MetricType::Counter);
  f.Add(Get(m.journal_excluded_selection), {{"source", "journald"}, {"rule", "selection"}});
  f.Add(Get(m.journal_excluded_match), {{"source", "journald"}, {"rule", "match"}});
  f.Add(Get(m.audit.excluded_type), {{"source", "auditd"}, {"rule", "type"}});
  f.Add(Get(m.audit.excluded_key), {{"source", "auditd"}, {"rule", "key"}});
  f.Add(Get(m.audit.excluded_executable), {{"source", "auditd"}, {"rule", "executable"}});

  f.Begin("audit_lost_files_total",
          "Rotated audit logs deleted before they were read to their end (or a gap in the audit serials).",
          MetricType::Counter);
  f.Add(Get(m.audit_lost.files));
  f.Begin("audit_lost_bytes_total", "Bytes of those files not read, as far as their size was seen.",
          MetricType::Counter);
  f.Add(Get(m.audit_lost.bytes));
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
  f.Begin("failing_since_timestamp_seconds",
          "Since when posts of batches have failed with none accepted, in Unix seconds; 0: the last one went through.",
          MetricType::Gauge);
  f.Add(Get(d.failing_since_unix));

  f.Begin("held_events", "Events read and not yet accepted (queued, batched, being delivered).",
          MetricType::Gauge);
  // These four values come from the caller's Holding, not from the atomics, so they can differ a
  // little from unaccepted_events.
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
  f.Begin("journal_entries_lost_total",
          "Journal entries that gaps in the journal's numbering show were never read: vacuumed, damaged or cut "
          "off before they were read.",
          MetricType::Counter);
  f.Add(Get(m.journal_entries_lost));
  f.Begin("journal_cursors_not_found_total",
          "Cursors to go on after whose entry the journal no longer had (vacuumed, of another boot or journal, "
          "past the newest entry): reading went on at the first entry after the cursor's place.",
          MetricType::Counter);
  f.Add(Get(m.journal_cursors_not_found));
  f.Begin("state_saves_total", "Writes of the resume-state file.", MetricType::Counter);
  f.Add(Get(m.state_saves));
  f.Begin("state_save_failures_total", "Writes of the resume-state file that failed.", MetricType::Counter);
  f.Add(Get(m.state_save_failures));
  f.Begin("heartbeats_sent_total", "Heartbeats the server accepted.", MetricType::Counter);
  f.Add(Get(d.heartbeats_sent));
  f.Begin("heartbeats_failed_total", "Heartbeats that failed.", MetricType::Counter);
  f.Add(Get(d.heartbeats_failed));
  f.Begin("build_info", "The agent's version and the commit it was built from; always 1.", MetricType::Gauge);
  // The information is in the labels; the constant 1 lets a query multiply by this series to
  // attach them to others.
  f.Add(1, {{"version", kAgentVersionNumber}, {"commit", kAgentCommit}});
  return f.Take();
}

// Defined here so that the header needs no civetweb types.
struct MetricsExporter::Impl {
  // Declared first, so that the listener stops before the handlers go.
  std::unique_ptr<MetricsHandler> handler;
  std::unique_ptr<HealthHandler> health;
  std::unique_ptr<CivetServer> server;
};

MetricsExporter::MetricsExporter(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

// Defaulted here and not in the header, because deleting Impl through unique_ptr needs the
// complete type.
MetricsExporter::~MetricsExporter() = default;

Status MetricsExporter::Start(const std::string& address, const AgentMetrics* metrics, const Batcher* batcher,
                              HealthRule health, std::unique_ptr<MetricsExporter>* out) {
  // Made once, on the first Start, and shared by later ones.
  static CivetCallbacks callbacks = [] {
    CivetCallbacks c{};
    c.log_message = KeepCivetMessage;
    return c;
  }();
  auto impl = std::make_unique<Impl>();
  impl->handler = std::make_unique<MetricsHandler>(metrics, batcher);
  impl->health = std::make_unique<HealthHandler>(metrics, health);
  // Receives civetweb's first log line. It is a local, so the global pointer to it must be cleared
  // before Start returns.
  std::string civet_message;
  {
    // Held only to set the pointer. The CivetServer constructor may log on this same thread, and
    // KeepCivetMessage takes this mutex, so holding it across the constructor would deadlock.
    MutexLock lock(&g_civet_mu);
    g_civet_first = &civet_message;
  }
  // CivetServer reports a failure to listen only by throwing; nothing is
  // thrown past this point.
  try {
    // Options go in as name, value, name, value. If the constructor throws, the assignment never
    // happens and server stays null, which is how the failure is recognised below.
    impl->server = std::make_unique<CivetServer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", std::to_string(kListenerThreads),
                                 "request_timeout_ms", std::to_string(kRequestTimeout.count())},
        &callbacks);
  } catch (const std::exception&) {
  }
  {
    // civetweb's threads can go on logging after the start. With the pointer cleared under the
    // lock, none of them can write to civet_message once it is gone.
    MutexLock lock(&g_civet_mu);
    g_civet_first = nullptr;
  }
  if (impl->server == nullptr) {
    return Status::Error("cannot listen on " + address + ": " + Why(std::move(civet_message), address));
  }
  std::vector<int> ports = impl->server->getListeningPorts();
  // CivetServer keeps plain pointers to the handlers, which Impl owns. They live on the heap, so
  // moving impl into the exporter leaves their addresses unchanged.
  impl->server->addHandler("/metrics", impl->handler.get());
  impl->server->addHandler("/health", impl->health.get());
  // Plain new, since make_unique cannot reach the private constructor. out is set only here, so a
  // failed start leaves the caller's pointer as it was.
  out->reset(new MetricsExporter(std::move(impl), ports.empty() ? 0 : ports.front()));
  return Status();
}

}  // namespace agent
