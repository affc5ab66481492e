// linux-agent: ships the systemd journal and the audit log to an event server.
//
// Start-up runs in a fixed order: options, configuration, client, host name,
// batcher, resume state, collectors, signals, start line. Any fault before the
// start line is fatal (status 1); a command-line fault exits with status 2.
// On SIGINT or SIGTERM the collectors stop first, then the batcher hands over
// what it holds and the entry waits a bounded time for the server to accept
// it, saves the accepted positions and exits with status 0.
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

#include "agents/common/batcher.h"
#include "agents/common/client.h"
#include "agents/common/logger.h"
#include "agents/common/stop_signal.h"
#include "agents/linux/auditd.h"
#include "agents/linux/flags.h"
#include "agents/linux/journald.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/state.h"

namespace agent {
namespace {

constexpr auto kCollectorGrace = std::chrono::milliseconds(500);
constexpr auto kDeliveryGrace = std::chrono::seconds(5);

// The write end of the signal pipe; the handler only writes one byte to it.
int g_signal_fd = -1;

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_signal_fd, &c, 1);
  errno = saved;
}

// The read end of the signal pipe.
int g_signal_read_fd = -1;

// Catches SIGINT and SIGTERM from now on. Later signals, after the first,
// land in the pipe, which nobody reads again: they change nothing.
void CatchTerminationSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) Fatalf("signals: pipe: %s", std::strerror(errno));
  g_signal_read_fd = fds[0];
  g_signal_fd = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Blocks until the first caught signal.
void WaitForTerminationSignal() {
  struct pollfd pfd = {g_signal_read_fd, POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string Hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

int Main(int argc, char** argv) {
  // 1. Options.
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

  // 2. Configuration.
  LinuxConfig cfg;
  if (Status s = loadConfig(flags.config_path, &cfg); !s.ok()) {
    Fatalf("config error: %s", s.message().c_str());
  }

  // 3. Client.
  std::unique_ptr<Client> client;
  if (Status s = NewClient(cfg, "linux", &client); !s.ok()) {
    Fatalf("client error: %s", s.message().c_str());
  }

  // 4. Host name; empty when it cannot be had.
  const std::string hostname = Hostname();

  // 5, 6. Batcher and its loop.
  Batcher batcher(client.get(), cfg);
  std::jthread batcher_thread([&batcher] { batcher.Run(); });

  // 7, 8. Resume state and the collectors' stop signal.
  SharedState st(flags.state_path, loadState(flags.state_path));
  StopSignal collectors_stop;

  // 9, 10. Collectors.
  std::unique_ptr<JournalCollector> journal;
  std::unique_ptr<AuditFollower> audit;
  std::jthread journal_thread, audit_thread;
  if (cfg.EnableJournald) {
    journal = std::make_unique<JournalCollector>(cfg, &batcher, hostname, &st, &collectors_stop);
    journal_thread = std::jthread([&journal] { journal->runJournald(); });
  }
  if (cfg.EnableAuditd) {
    audit = std::make_unique<AuditFollower>(cfg, &batcher, hostname, &st, &collectors_stop);
    audit_thread = std::jthread([&audit] { audit->runAuditd(); });
  }

  // 11.
  if (!cfg.EnableJournald && !cfg.EnableAuditd) {
    Fatal("config: enable_journald and/or enable_auditd must be true");
  }

  // Signals are caught before the start line is written, so that a stop
  // sent as soon as the agent says it has started is always a clean one.
  CatchTerminationSignals();
  Logf("linux-agent started, agent_id=%s journald=%s auditd=%s", cfg.AgentID.c_str(),
       cfg.EnableJournald ? "true" : "false", cfg.EnableAuditd ? "true" : "false");
  WaitForTerminationSignal();

  // Shutdown.
  Log("shutting down...");
  collectors_stop.Give();
  std::this_thread::sleep_for(kCollectorGrace);
  batcher.Stop();
  size_t undelivered = batcher.Drain(std::chrono::steady_clock::now() + kDeliveryGrace);
  if (undelivered > 0) {
    Logf("shutdown: %zu events not delivered to the server; they will be read again at the next start",
         undelivered);
  }
  if (journal) journal->StoreAccepted();
  if (audit) audit->StoreAccepted();
  st.Save();

  // Threads that are still busy (a collector waiting in Submit, a delivery
  // still retrying) are cut off here; what they held is not accepted, so the
  // saved positions still point before it.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
