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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/pipeline/batcher.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/base/file_lock.h"
#include "agents/common/base/logger.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/thread.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/audit/audit_follower.h"
#include "agents/linux/check.h"
#include "agents/linux/flags.h"
#include "agents/linux/journal/journal_collector.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/metrics_exporter.h"
#include "agents/linux/resume/resume_state.h"
#include "agents/linux/startup.h"
#include "agents/linux/resume/state_file.h"
#include "agents/linux/version.h"

namespace agent {
namespace {

constexpr auto kCollectorGrace = std::chrono::milliseconds(500);
constexpr auto kDeliveryGrace = std::chrono::seconds(5);

// The write end of the catcher's pipe, for the handler, which may only
// write one byte to it; -1 while no catcher is installed.
int g_signal_fd = -1;

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_signal_fd, &c, 1);
  errno = saved;
}

// Catches SIGINT and SIGTERM for its lifetime through a pipe the handler
// writes to. Later signals, after the first, land in the pipe, which
// nobody reads again: they change nothing. One at a time, on the main
// thread.
class TerminationSignals {
 public:
  TerminationSignals() {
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
  }

  // The handler goes before the pipe it writes to.
  ~TerminationSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    g_signal_fd = -1;
  }

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until the first caught signal.
  void Wait() const {
    struct pollfd pfd = {read_.get(), POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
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

int Main(int argc, char** argv) {
  // A standard output whose reader has gone (linux-agent | head) must not
  // end the agent: the log line that cannot be written is dropped instead.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  Flags flags;
  std::string error;
  switch (ParseFlags(args, &flags, &error)) {
    case FlagsResult::kOk:
      break;
    case FlagsResult::kHelp:
      std::fputs(Usage(argv[0]).c_str(), stderr);
      return 0;
    case FlagsResult::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(argv[0]).c_str());
      return 2;
  }

  if (flags.version) {
    std::printf("linux-agent %s\n", kAgentVersion);
    return 0;
  }
  if (flags.check) return RunCheck(flags, kAgentVersion);

  LinuxConfig cfg;
  if (Status s = LoadStartConfig(flags.config_path, &cfg); !s.ok()) Fatal(s.message());

  // Counted only when someone can read the counts: without a metrics
  // address the components are given none.
  AgentMetrics metrics;
  AgentMetrics* const counts = cfg.MetricsAddress.empty() ? nullptr : &metrics;
  DeliveryMetrics* const delivery_counts = counts != nullptr ? &counts->delivery : nullptr;
  SourceMetrics* const audit_counts = counts != nullptr ? &counts->audit : nullptr;

  std::unique_ptr<Client> client;
  if (Status s = BuildStartClient(cfg, &client, delivery_counts); !s.ok()) Fatal(s.message());

  // Checked before anything is started or any file is touched (the state's
  // lock file included); a client error still comes first.
  if (Status s = CheckStartSources(cfg); !s.ok()) Fatal(s.message());

  // Empty when it cannot be had.
  const std::string hostname = Hostname();

  Batcher batcher(client.get(), cfg, {.metrics = delivery_counts});
  // A listener that cannot be had is a start-up error like a bad key, found
  // before any thread of the agent's own runs.
  std::unique_ptr<MetricsExporter> exporter;
  if (counts != nullptr) {
    if (Status s = MetricsExporter::Start(cfg.MetricsAddress, counts, &batcher, &exporter); !s.ok()) {
      Fatalf("metrics: %s", s.message().c_str());
    }
    const std::string host = cfg.MetricsAddress.substr(0, cfg.MetricsAddress.rfind(':'));
    Logf("metrics: serving /metrics on %s:%d", host.c_str(), exporter->port());
  }
  // A thread the system refuses (pids.max, ulimit -v) is a start-up error
  // like any other, not an abort with a core dump.
  std::thread batcher_thread;
  if (Status s = batcher.StartThreads(); !s.ok()) Fatalf("batcher: %s", s.message().c_str());
  if (Status s = StartThread("batcher", [&batcher] { batcher.Run(); }, &batcher_thread); !s.ok()) {
    Fatalf("batcher: %s", s.message().c_str());
  }

  // One agent per state file: a second one would ship every event again and
  // overwrite the first one's positions with its own. Where no lock file can
  // be made (a missing, read-only or foreign directory) the state file
  // cannot be written either; the agent then runs as it would anyway,
  // without saving and without a word.
  const std::string lock_path = flags.state_path + ".lock";
  std::unique_ptr<FileLock> state_lock;
  if (Status s = FileLock::Acquire(lock_path, &state_lock); s.sys_errno() == EWOULDBLOCK) {
    Fatalf("state: %s is in use by another agent, which holds %s", flags.state_path.c_str(),
           lock_path.c_str());
  }
  ResumeState resume(Env::Default(), flags.state_path, loadState(flags.state_path), counts);
  if (Status s = resume.Start(); !s.ok()) Fatalf("state: %s", s.message().c_str());
  StopSignal collectors_stop;

  // Built before any thread starts, so that every collector outlives its
  // thread.
  std::unique_ptr<JournalCollector> journal;
  std::unique_ptr<AuditFollower> audit;
  Collector collectors[2] = {{"journal collector"}, {"audit log follower"}};
  if (cfg.EnableJournald) {
    journal = std::make_unique<JournalCollector>(cfg, NewJournalReader(cfg, Env::Default()), &batcher, hostname,
                                                 resume.loaded().JournaldCursor, resume.journal(),
                                                 &collectors_stop, counts);
    Status s = collectors[0].thread.Start("journal", [&journal] { journal->runJournald(); });
    if (!s.ok()) Fatalf("journald: %s", s.message().c_str());
  }
  if (cfg.EnableAuditd) {
    audit = std::make_unique<AuditFollower>(cfg, &batcher, hostname, resume.loaded().Auditd, resume.audit(),
                                            &collectors_stop, AuditFollower::Options{.metrics = audit_counts});
    Status s = collectors[1].thread.Start("auditd", [&audit] { audit->runAuditd(); });
    if (!s.ok()) Fatalf("auditd: %s", s.message().c_str());
  }

  // Signals are caught before the start line is written, so that a stop
  // sent as soon as the agent says it has started is always a clean one.
  TerminationSignals signals;
  Logf("linux-agent started, agent_id=%s journald=%s auditd=%s", cfg.AgentID.c_str(),
       cfg.EnableJournald ? "true" : "false", cfg.EnableAuditd ? "true" : "false");
  signals.Wait();

  Log("shutting down...");
  collectors_stop.Give();
  auto join_collectors = [&collectors] {
    const auto deadline = std::chrono::steady_clock::now() + kCollectorGrace;
    for (Collector& c : collectors) {
      if (!c.joined) c.joined = c.thread.JoinUntil(deadline);
    }
  };
  // A collector still handing over what it read goes on into the batcher.
  join_collectors();
  batcher.Stop();
  // One that waited for room in the queue has now been turned away.
  join_collectors();
  size_t undelivered = batcher.Drain(std::chrono::steady_clock::now() + kDeliveryGrace);
  if (undelivered > 0) {
    Logf("shutdown: %zu events not delivered to the server; they will be read again at the next start",
         undelivered);
  }
  for (const Collector& c : collectors) {
    if (!c.joined) Logf("shutdown: the %s did not stop in time", c.name);
  }
  resume.Finish();

  // Threads that are still busy (a delivery still retrying, the batcher's
  // loop when it could not stop) are cut off here; what they held is not
  // accepted, so the saved positions still point before it.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
