// linux-agent: ships the systemd journal and the audit log to an event server.
//
// Start-up runs in a fixed order: options, configuration, client, at least
// one source, host name, batcher, the metrics listener (when configured),
// the state's lock and the resume state, collectors, signals, start line.
// Any fault before the start line is fatal (status 1); a command-line fault
// exits with status 2. -version prints the version and -check checks the
// configuration (check.h); both exit without starting anything.
//
// On SIGINT or SIGTERM the collectors are stopped and given up to half a
// second to end; then the batcher stops, which also frees a collector
// waiting for room in it, and the collectors get another half second.
// The entry then waits up to 5 seconds for the server to accept what the
// batcher held, writes the accepted positions once more after every
// collector has ended, and exits with status 0.
//
// SIGHUP reloads: the configuration file is checked as a start would check
// it; when it passes, the agent stops as above and executes itself anew with
// the same command line, so that nothing of the old configuration survives
// and the new start continues from the saved positions. When it fails, the
// agent says why and goes on as it was. A SIGHUP before the agent has
// started waits for the start; SIGUSR1, SIGUSR2 and SIGALRM are ignored.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef AGENT_MIMALLOC
#include <mimalloc.h>
#endif

#include "agents/common/pipeline/batcher.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/base/file_lock.h"
#include "agents/common/base/json.h"
#include "agents/common/base/logger.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/thread.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/audit/audit_follower.h"
#include "agents/linux/check.h"
#include "agents/linux/flags.h"
#include "agents/linux/health.h"
#include "agents/linux/journal/journal_collector.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/metrics_exporter.h"
#include "agents/linux/resume/resume_state.h"
#include "agents/linux/startup.h"
#include "agents/linux/resume/state_file.h"
#include "agents/linux/resume/state_lock.h"
#include "agents/linux/version.h"

namespace agent {
namespace {

constexpr auto kCollectorGrace = std::chrono::milliseconds(500);
constexpr auto kDeliveryGrace = std::chrono::seconds(5);

// The write end of the catcher's pipe, for the handler, which may only
// write the signal's number to it, one byte; -1 while no catcher is
// installed.
int g_signal_fd = -1;

void OnSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  (void)!::write(g_signal_fd, &c, 1);
  errno = saved;
}

// SIGHUP is held back (blocked) from the start of the process until the
// catcher takes it: a reload asked for during the start-up, or while the
// agent executes itself anew, then comes once the agent has started.
void HoldReloads() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime through a pipe the
// handler writes to. Signals that nobody waits for any more (during the
// shutdown) land in the pipe: they change nothing. One at a time, on the
// main thread.
class ControlSignals {
 public:
  ControlSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) Fatalf("signals: pipe: %s", std::strerror(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    g_signal_fd = write_.get();
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ::pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
  }

  // The handler goes before the pipe it writes to.
  ~ControlSignals() {
    HoldReloads();
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    g_signal_fd = -1;
  }

  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // Blocks until a signal is caught, and returns its number.
  int Wait() const {
    for (;;) {
      char c;
      if (::read(read_.get(), &c, 1) == 1) return c;
      struct pollfd pfd = {read_.get(), POLLIN, 0};
      ::poll(&pfd, 1, -1);
    }
  }

  // Whether SIGINT or SIGTERM has been caught and not yet taken by Wait.
  bool StopPending() const {
    char c;
    while (::read(read_.get(), &c, 1) == 1) {
      if (c == SIGINT || c == SIGTERM) return true;
    }
    return false;
  }

 private:
  ScopedFd read_;
  ScopedFd write_;
};

std::string Hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// A collector on its thread, and its name for the shutdown line.
struct Collector {
  const char* name;
  WatchedThread thread;
  bool joined = false;
};

// The command line's verdict: the exit status when the process is to end
// here (usage, a fault in the words, -version, -check), nothing when the
// agent is to start.
std::optional<int> ParseCommandLine(int argc, char** argv, Flags* flags) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  switch (ParseFlags(args, flags, &error)) {
    case FlagsResult::kOk:
      break;
    case FlagsResult::kHelp:
      std::fputs(Usage(argv[0]).c_str(), stderr);
      return 0;
    case FlagsResult::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(argv[0]).c_str());
      return 2;
  }
  if (flags->version) {
    std::printf("linux-agent %s\n", kAgentVersion);
    return 0;
  }
  if (flags->check) return RunCheck(*flags, kAgentVersion);
  return std::nullopt;
}

// The running agent: its parts, built in the order of the members by the
// steps below, which the entry takes one after the other on its thread. A
// step that fails ends the process (Fatal). Never destroyed: the process
// ends with every part still in place.
class Agent {
 public:
  explicit Agent(const Flags& flags) : flags_(flags) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void Load();
  void StartDelivery();
  void OpenState();
  void StartCollectors();
  void LogStarted() const;
  // Whether the configuration file, as it is now, would start the agent;
  // logs the verdict.
  bool CheckReload() const;
  void ShutDown();

 private:
  // True when every collector has ended.
  bool JoinCollectors();
  HealthRule health() const {
    return HealthRuleFor(cfg_.EnableJournald, cfg_.EnableAuditd, cfg_.HeartbeatInterval());
  }

  const Flags flags_;
  LinuxConfig cfg_;
  // Counted only when someone can read the counts: without a metrics
  // address the components are given none.
  AgentMetrics metrics_;
  AgentMetrics* counts_ = nullptr;
  DeliveryMetrics* delivery_counts_ = nullptr;
  std::unique_ptr<Client> client_;
  // Empty when it cannot be had.
  std::string hostname_;
  std::optional<Batcher> batcher_;
  std::unique_ptr<MetricsExporter> exporter_;
  WatchedThread batcher_thread_;
  std::optional<StateLock> state_lock_;
  std::optional<ResumeState> resume_;
  StopSignal collectors_stop_;
  // Built before any collector thread starts, so that every collector
  // outlives its thread.
  std::unique_ptr<JournalCollector> journal_;
  std::unique_ptr<AuditFollower> audit_;
  Collector collectors_[2] = {{"journal collector"}, {"audit log follower"}};
};

void Agent::Load() {
  if (Status s = LoadStartConfig(flags_.config_path, &cfg_); !s.ok()) Fatal(s.message());
  if (!cfg_.MetricsAddress.empty() || cfg_.HeartbeatHealth) {
    counts_ = &metrics_;
    delivery_counts_ = &metrics_.delivery;
  }
  HeartbeatMembers members;
  if (cfg_.HeartbeatHealth) {
    members = [this](std::string* json) {
      *json += ",\"agent.version\":";
      AppendJsonString(kAgentVersion, json);
      *json += ",\"health\":";
      *json += CheckHealth(metrics_, health(), std::time(nullptr)).json;
    };
  }
  if (Status s = BuildStartClient(cfg_, &client_, delivery_counts_, std::move(members)); !s.ok()) {
    Fatal(s.message());
  }
  // Checked before anything is started or any file is touched (the state's
  // lock file included); a client error still comes first.
  if (Status s = CheckStartSources(cfg_); !s.ok()) Fatal(s.message());
  hostname_ = Hostname();
}

void Agent::StartDelivery() {
  batcher_.emplace(client_.get(), cfg_, Batcher::Options{.metrics = delivery_counts_});
  // A listener that cannot be had is a start-up error like a bad key, found
  // before any thread of the agent's own runs.
  if (!cfg_.MetricsAddress.empty()) {
    if (Status s = MetricsExporter::Start(cfg_.MetricsAddress, counts_, &*batcher_, health(), &exporter_); !s.ok()) {
      Fatalf("metrics: %s", s.message().c_str());
    }
    const std::string host = cfg_.MetricsAddress.substr(0, cfg_.MetricsAddress.rfind(':'));
    Logf("metrics: serving /metrics on %s:%d", host.c_str(), exporter_->port());
    if (!IsLoopbackHost(host)) {
      Logf("metrics: %s is not a loopback address: /metrics and /health are served without authentication or "
           "TLS to every host that can reach it",
           host.c_str());
    }
  }
  // A thread the system refuses (pids.max, ulimit -v) is a start-up error
  // like any other, not an abort with a core dump.
  if (Status s = batcher_->StartThreads(); !s.ok()) Fatalf("batcher: %s", s.message().c_str());
  if (Status s = batcher_thread_.Start("batcher", [this] { batcher_->Run(); }); !s.ok()) {
    Fatalf("batcher: %s", s.message().c_str());
  }
}

void Agent::OpenState() {
  state_lock_.emplace(flags_.state_path);
  if (Status s = state_lock_->Take(); !s.ok()) Fatal(s.message());
  resume_.emplace(Env::Default(), flags_.state_path, loadState(flags_.state_path), counts_, &*state_lock_);
  if (Status s = resume_->Start(); !s.ok()) Fatalf("state: %s", s.message().c_str());
}

void Agent::StartCollectors() {
  // The journal readers poll the stop signal's descriptor.
  if (Status s = collectors_stop_.status(); !s.ok()) Fatalf("collectors: %s", s.message().c_str());
  if (cfg_.EnableJournald) {
    journal_ = std::make_unique<JournalCollector>(cfg_, NewJournalReader(cfg_, Env::Default()), &*batcher_, hostname_,
                                                  resume_->loaded().JournaldCursor, resume_->journal(),
                                                  &collectors_stop_, counts_);
    Status s = collectors_[0].thread.Start("journal", [this] { journal_->runJournald(); });
    if (!s.ok()) Fatalf("journald: %s", s.message().c_str());
  }
  if (cfg_.EnableAuditd) {
    SourceMetrics* const audit_counts = counts_ != nullptr ? &counts_->audit : nullptr;
    audit_ = std::make_unique<AuditFollower>(cfg_, &*batcher_, hostname_, resume_->loaded().Auditd, resume_->audit(),
                                             &collectors_stop_,
                                             AuditFollower::Options{
                                                 .metrics = audit_counts,
                                                 .lost = counts_ != nullptr ? &counts_->audit_lost : nullptr});
    Status s = collectors_[1].thread.Start("auditd", [this] { audit_->runAuditd(); });
    if (!s.ok()) Fatalf("auditd: %s", s.message().c_str());
  }
}

void Agent::LogStarted() const {
  Logf("linux-agent started, agent_id=%s journald=%s auditd=%s", cfg_.AgentID.c_str(),
       cfg_.EnableJournald ? "true" : "false", cfg_.EnableAuditd ? "true" : "false");
}

bool Agent::CheckReload() const {
  const std::string& path = flags_.config_path;
  LinuxConfig cfg;
  std::unique_ptr<Client> client;
  Status s = LoadStartConfig(path, &cfg);
  if (s.ok()) s = BuildStartClient(cfg, &client);
  if (s.ok()) s = CheckStartSources(cfg);
  // A new metrics address must be free; the one this agent holds will be
  // once it has stopped.
  if (s.ok() && !cfg.MetricsAddress.empty() && cfg.MetricsAddress != cfg_.MetricsAddress) {
    AgentMetrics metrics;
    Batcher batcher(client.get(), cfg);
    std::unique_ptr<MetricsExporter> exporter;
    s = MetricsExporter::Start(cfg.MetricsAddress, &metrics, &batcher, HealthRule{}, &exporter).Wrap("metrics");
  }
  if (!s.ok()) {
    Logf("reload: %s; going on with the configuration the agent started with", s.message().c_str());
    return false;
  }
  Logf("reload: %s passed the start-up checks; stopping to start again with it", path.c_str());
  return true;
}

bool Agent::JoinCollectors() {
  const auto deadline = std::chrono::steady_clock::now() + kCollectorGrace;
  bool all = true;
  for (Collector& c : collectors_) {
    if (!c.joined) c.joined = c.thread.JoinUntil(deadline);
    all = all && c.joined;
  }
  return all;
}

void Agent::ShutDown() {
  Log("shutting down...");
  collectors_stop_.Give();
  // A collector still handing over what it read goes on into the batcher.
  JoinCollectors();
  batcher_->Stop();
  // One that waited for room in the queue has now been turned away.
  const bool collectors_ended = JoinCollectors();
  size_t undelivered = batcher_->Drain(std::chrono::steady_clock::now() + kDeliveryGrace);
  if (undelivered > 0) {
    Logf("shutdown: %zu events not delivered to the server; they will be read again at the next start",
         undelivered);
  }
  for (const Collector& c : collectors_) {
    if (!c.joined) Logf("shutdown: the %s did not stop in time", c.name);
  }
  // Once nothing can call into the batcher any more (the collectors and its
  // loop have returned), destroying it cuts a request still under way short
  // and joins its delivery and heartbeat threads. A collector that did not
  // stop may still be inside Submit; the batcher is then left to _exit.
  if (collectors_ended && batcher_thread_.JoinUntil(std::chrono::steady_clock::now() + kCollectorGrace)) {
    exporter_.reset();
    batcher_.reset();
  }
  resume_->Finish();
}

// Executes this very program again with the same command line, in this
// process (the same process id, which a service manager watches). What the
// old configuration opened goes: every descriptor but the standard three is
// closed. SIGHUP stays held back until the new start takes it. Returns only
// when the program cannot be executed, which ends the process.
[[noreturn]] void StartAgain(char** argv) {
  std::fflush(nullptr);
  HoldReloads();
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv("/proc/self/exe", argv);
  Fatalf("reload: cannot execute /proc/self/exe: %s", std::strerror(errno));
}

int Main(int argc, char** argv) {
  // A standard output whose reader has gone (linux-agent | head) must not
  // end the agent: the log line that cannot be written is dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  // An allocation the system refuses (ulimit -v) is a line and status 1,
  // not an abort. mimalloc finds no new handler (it looks it up through a
  // weak symbol of its own) and aborts, but tells its error function first.
  std::set_new_handler(FatalOutOfMemory);
#ifdef AGENT_MIMALLOC
  mi_register_error(
      [](int err, void*) {
        if (err == ENOMEM) FatalOutOfMemory();
      },
      nullptr);
#endif
  // Signals that other daemons give a meaning to (log reopening, a status
  // dump) must not end this one by their default effect.
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(sig, SIG_IGN);
  HoldReloads();

  Flags flags;
  if (std::optional<int> status = ParseCommandLine(argc, argv, &flags)) return *status;

  Agent agent(flags);
  agent.Load();
  agent.StartDelivery();
  agent.OpenState();
  agent.StartCollectors();
  // Signals are caught before the start line is written, so that a stop
  // sent as soon as the agent says it has started is always a clean one.
  // Caught until the process ends: a second signal during the shutdown
  // changes nothing.
  ControlSignals signals;
  agent.LogStarted();
  bool reload = false;
  while (!reload) {
    const int sig = signals.Wait();
    if (sig != SIGHUP) break;
    reload = agent.CheckReload();
  }
  agent.ShutDown();
  // A stop asked for during the reload's shutdown is honoured: no new start.
  if (reload && !signals.StopPending()) StartAgain(argv);

  // Threads still busy (a collector that did not stop, and then the
  // batcher's, which it may still call) are cut off here; what they held is
  // not accepted, so the saved positions still point before it.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
