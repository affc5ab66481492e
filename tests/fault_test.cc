// The fault suite: the agent binary, the event server and a real journald
// under the faults a host meets — a server that is down, flaps or answers
// late; SIGTERM and SIGKILL under load; rotation at a high rate; a journald
// that restarts; a state directory that cannot be written; bad input of
// every kind. Every case counts what it wrote and what the server received
// and prints the figures:
//   [ fault ] <case> <source>: written=N received=N lost=N duplicated=N
// Audit lines are told apart by the key="<tag>-<n>" they carry, journal
// entries by their MESSAGE "<tag>-<n>".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/pipeline/batcher.h"
#include "agents/common/base/json.h"
#include "agents/linux/resume/state_file.h"
#include "agents/common/base/subprocess.h"
#include "tests/support/agent_process.h"
#include "tests/support/audit_log.h"
#include "tests/support/event_server.h"
#include "tests/support/mount.h"
#include "tests/support/proc_stats.h"
#include "tests/support/received_events.h"
#include "tests/support/state_watcher.h"
#include "tests/support/steady_load.h"
#include "tests/support/test_journald.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every journal case writes to it; the restart case restarts it.
TestJournaldEnvironment* const g_journald = static_cast<TestJournaldEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestJournaldEnvironment));

bool SendJournal(const std::string& tag, const std::string& message) {
  return TestJournald::Send({{"MESSAGE", message}, {"SYSLOG_IDENTIFIER", tag}}).ok();
}

// ---------------------------------------------------------------------------
// The fixture: one event server, one agent configuration, one tag per case.

struct AgentSettings {
  bool journald = false;
  bool auditd = false;
  int batch_size = 50;
  int batch_interval = 1;
  int heartbeat = 3600;
  std::string journal_reader = "journalctl";
};

std::string ConfigJson(const EventServer& server, const std::string& agent_id, const AgentSettings& s,
                       const std::string& log_path) {
  return R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() + R"(","agent_id":")" +
         agent_id + R"(","batch_size":)" + std::to_string(s.batch_size) + R"(,"batch_interval_seconds":)" +
         std::to_string(s.batch_interval) + R"(,"heartbeat_interval_seconds":)" + std::to_string(s.heartbeat) +
         R"(,"enable_journald":)" + (s.journald ? "true" : "false") + R"(,"enable_auditd":)" +
         (s.auditd ? "true" : "false") + R"(,"auditd_log_path":")" + log_path + R"(","journal_reader":")" +
         s.journal_reader + R"("})";
}

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    static int cases = 0;
    tag_ = "ft" + std::to_string(::getpid()) + "c" + std::to_string(cases++);
    log_path_ = dir_.Path("audit.log");
    state_path_ = dir_.Path("state.json");
  }

  void SetUp() override { ASSERT_TRUE(server_.started()); }

  std::string Name() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Writes the configuration; with the audit log enabled, also an empty log
  // and a state that starts it at offset 0, so every line is shipped.
  void Configure(const AgentSettings& s) {
    settings_ = s;
    config_path_ = dir_.Write("agent.json", ConfigJson(server_, tag_, s, log_path_));
    if (s.auditd) {
      log_ = std::make_unique<AuditLog>(log_path_);
      dir_.Write("state.json", encodeState(state{"", 0}));
    }
  }

  std::unique_ptr<AgentProcess> StartAgent() {
    auto agent = std::make_unique<AgentProcess>(
        dir_, std::vector<std::string>{"-config", config_path_, "-state", state_path_});
    EXPECT_TRUE(agent->started());
    EXPECT_TRUE(agent->WaitForOutput("linux-agent started", 10s)) << agent->Stdout();
    return agent;
  }

  // Sends probe entries until the agent ships one: from then on its
  // journalctl follows the journal.
  void WaitUntilFollowing() {
    // Probes of earlier agents in the same case do not count.
    const std::string prefix = tag_ + "-p" + std::to_string(follows_++) + "x";
    ASSERT_TRUE(ShipsAProbe([&](int i) { SendJournal(tag_, prefix + std::to_string(i)); }, "\"" + prefix))
        << "the agent never shipped a journal probe";
  }

  // Appends probe lines until the agent ships one: from then on every line
  // appended is shipped. (An agent without a saved offset starts at the size
  // the log has once it is open, which may already include a line written
  // just after the open.)
  void WaitUntilTailing() {
    const std::string prefix = tag_ + "-a" + std::to_string(follows_++);
    ASSERT_TRUE(ShipsAProbe([&](int i) { log_->Append(AuditLine(prefix, i)); }, prefix + "-"))
        << "the agent never shipped an audit probe";
  }

  // Writes probe i = 0, 1, ... (up to 60), each given half a second, until
  // the server holds an event that contains marker.
  bool ShipsAProbe(const std::function<void(int)>& write, const std::string& marker) {
    for (int i = 0; i < 60; ++i) {
      write(i);
      if (WaitFor(
              [&] {
                for (const std::string& line : server_.EventLines()) {
                  if (line.find(marker) != std::string::npos) return true;
                }
                return false;
              },
              500ms)) {
        return true;
      }
    }
    return false;
  }

  // SIGTERM and the exit status; the seconds it took go to *took.
  void Terminate(AgentProcess* agent, double* took = nullptr) {
    auto start = Clock::now();
    ASSERT_TRUE(agent->Signal(SIGTERM));
    int status = agent->Wait(20s);
    if (took != nullptr) *took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                                << agent->Stdout();
  }

  // Lines first, first + 1, ...
  std::unique_ptr<SteadyLoad> AuditLoad(double per_second, int64_t first = 0) {
    return std::make_unique<SteadyLoad>(per_second, [this, first](int64_t n) {
      log_->Append(AuditLine(tag_, first + n));
      return true;
    });
  }
  std::unique_ptr<SteadyLoad> JournalLoad(double per_second) {
    return std::make_unique<SteadyLoad>(
        per_second, [this](int64_t n) { return SendJournal(tag_, tag_ + "-" + std::to_string(n)); });
  }

  // The cursor of a fresh entry of this case: an agent that starts after it
  // ships every entry written from now on, without probing.
  std::string CursorOfNewEntry() {
    SendJournal(tag_, tag_ + "-start");
    std::string cursor;
    EXPECT_TRUE(WaitFor(
        [&] {
          JsonValue v;
          std::string line = Output({"journalctl", "-o", "json", "-n", "1", "SYSLOG_IDENTIFIER=" + tag_});
          if (!ParseJson(line, &v).ok()) return false;
          cursor = Text(v, "__CURSOR");
          return !cursor.empty();
        },
        10s));
    return cursor;
  }

  // Requests the server has answered with success, from its request log.
  int Answered() const {
    std::string log = ReadFileOrEmpty(server_.log_path());
    int n = 0;
    for (size_t at = 0; (at = log.find(" 200 stored ", at)) != std::string::npos; ++at) n++;
    return n;
  }

  Written WrittenSoFar(int64_t audit_lines, int64_t journal_entries) const {
    return Written{tag_, AuditEnds(tag_, audit_lines), journal_entries};
  }

  std::vector<Received> ServerHolds() const { return ReadReceived(server_, tag_); }

  EventServer server_;
  TempDir dir_;
  std::string tag_, log_path_, state_path_, config_path_;
  AgentSettings settings_;
  std::unique_ptr<AuditLog> log_;
  int follows_ = 0;
};

// Events the agent may hold at once: its queue, and the batches being
// delivered or waiting for a delivery thread.
int64_t InFlightBound(int64_t batch_size) {
  return 4 * batch_size +
         static_cast<int64_t>(Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches) * batch_size;
}

// main, batcher loop, delivery threads, heartbeat thread, the resume state's
// saver, one per collector, and the audit follower's watch of its directory.
int ThreadBound(int collectors, bool auditd) {
  return 4 + static_cast<int>(Batcher::kMaxDeliveries) + collectors + (auditd ? 1 : 0);
}

// The journal's fault cases run with either journal reader.
class JournalFaultTest : public FaultTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Readers, JournalFaultTest, ::testing::Values("journalctl", "native"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---------------------------------------------------------------------------
// The server away.

TEST_P(JournalFaultTest, ServerDownForAMinuteLosesNothingWithBoundedThreadsAndMemory) {
  Configure({.journald = true, .auditd = true, .batch_size = 50, .batch_interval = 1, .heartbeat = 1,
             .journal_reader = GetParam()});
  auto agent = StartAgent();
  WaitUntilFollowing();
  StateWatcher watcher(state_path_, server_.events_path());
  auto audit = AuditLoad(100);
  auto journal = JournalLoad(20);
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().events > 300; }, 20s));

  // Counted from the signal: the server refuses connections from then on,
  // while its stop may wait seconds for open connections.
  const auto down = Clock::now();
  server_.Stop();
  ProcSample first = SampleProc(agent->pid());
  int max_threads = first.threads;
  int64_t peak_first_half = first.rss_kib, peak_second_half = 0;
  // A minute, counting the server's start: a delivery that failed first
  // just after the stop tries again 63 s later, and the next try would be
  // a minute after that.
  for (int second = 1; second <= 58; ++second) {
    std::this_thread::sleep_until(down + std::chrono::seconds(second));
    ProcSample p = SampleProc(agent->pid());
    ASSERT_GT(p.threads, 0) << "the agent died";
    max_threads = std::max(max_threads, p.threads);
    int64_t& peak = second <= 29 ? peak_first_half : peak_second_half;
    peak = std::max(peak, p.rss_kib);
  }
  ASSERT_TRUE(server_.Restart());
  const auto up = Clock::now();
  std::printf("[ fault ] %s: server down for %.1f s\n", Name().c_str(),
              std::chrono::duration<double>(up - down).count());
  std::printf("[ fault ] %s: threads max=%d (bound %d); RSS at outage %lld KiB, peak first half %lld KiB, "
              "peak second half %lld KiB\n",
              Name().c_str(), max_threads, ThreadBound(2, /*auditd=*/true),
              static_cast<long long>(first.rss_kib),
              static_cast<long long>(peak_first_half), static_cast<long long>(peak_second_half));
  EXPECT_LE(max_threads, ThreadBound(2, /*auditd=*/true));
  // The agent holds a bounded number of events, so its memory levels off:
  // no growth from the first half of the outage to the second.
  EXPECT_LE(peak_first_half, first.rss_kib + 32 * 1024);
  EXPECT_LE(peak_second_half, peak_first_half + 4 * 1024);

  ASSERT_TRUE(WaitFor([&] { return server_.Stats().events > 0; }, 90s));
  std::this_thread::sleep_for(3s);  // a little more load after the recovery
  const int64_t audit_lines = audit->Stop(), journal_entries = journal->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, audit_lines, 90s)) << Deliveries(agent->Stdout());
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, journal_entries, 90s)) << Deliveries(agent->Stdout());
  // Caught up: the state reaches the end of the log and the last entry.
  ASSERT_TRUE(WaitFor([&] { return loadState(state_path_).Auditd.offset == log_->size(); }, 10s));
  std::printf("[ fault ] %s: caught up %.1f s after the server came back\n", Name().c_str(),
              std::chrono::duration<double>(Clock::now() - up).count());
  Terminate(agent.get());
  std::vector<StateSample> samples = watcher.Stop();

  Written w = WrittenSoFar(audit_lines, journal_entries);
  CheckSamples(samples, server_, w);
  // While the server was away the saved position stood still (once the
  // acknowledgements from before the outage had been saved: a journal save
  // comes at most 5 s after its entry).
  std::set<std::string> during;
  for (const StateSample& s : samples) {
    if (s.at > down + 7s && s.at < up) during.insert(s.content);
  }
  EXPECT_EQ(during.size(), 1u) << "the saved position moved while the server was down";

  std::vector<Received> got = ServerHolds();
  Tally a = Report(Name(), Source::kAudit, got, audit_lines);
  Tally j = Report(Name(), Source::kJournal, got, journal_entries);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(j.lost, 0);
  state final_state = loadState(state_path_);
  EXPECT_EQ(final_state.Auditd.offset, log_->size());
  int64_t last_seqnum = -1;
  for (const auto& r : got) {
    if (r.source == Source::kJournal && r.id == journal_entries - 1) last_seqnum = r.seqnum;
  }
  EXPECT_GE(CursorSeqnum(final_state.JournaldCursor), last_seqnum);
}

TEST_F(FaultTest, FlappingServerLosesNothing) {
  Configure({.journald = true, .auditd = true, .batch_size = 50, .batch_interval = 1});
  auto agent = StartAgent();
  WaitUntilFollowing();
  auto audit = AuditLoad(100);
  auto journal = JournalLoad(10);
  const unsigned seed = static_cast<unsigned>(::getpid());
  std::mt19937 rng(seed);
  int failed = 0, reset = 0, late = 0;
  const auto start = Clock::now();
  for (int second = 1; second <= 25; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (second == 3 || second == 13) {
      // Stored, then answered after the client's 15 s limit: the batch is
      // sent again, and the server holds it twice.
      server_.Delay(20000ms);
      late++;
      continue;
    }
    switch (rng() % 3) {
      case 0:
        server_.Fail(500 + static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 3));
        failed++;
        break;
      case 1:
        server_.Reset(1 + static_cast<int>(rng() % 2));
        reset++;
        break;
      default:
        break;
    }
  }
  server_.Clear();
  const int64_t audit_lines = audit->Stop(), journal_entries = journal->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, audit_lines, 120s));
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, journal_entries, 60s));
  Terminate(agent.get());

  std::printf("[ fault ] %s: seed=%u, 5xx bursts=%d, reset bursts=%d, late answers=%d\n", Name().c_str(), seed,
              failed, reset, late);
  std::vector<Received> got = ServerHolds();
  Tally a = Report(Name(), Source::kAudit, got, audit_lines);
  Tally j = Report(Name(), Source::kJournal, got, journal_entries);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(j.lost, 0);
  // Only a late answer makes a repeat: a batch at a time.
  EXPECT_LE(a.duplicated + j.duplicated, late * settings_.batch_size);
}

// ---------------------------------------------------------------------------
// Stopping and crashing under load.

TEST_F(FaultTest, SigtermUnderLoadDeliversWhatWasSubmitted) {
  // Batches go only at the stop, so everything the server holds after it
  // went out in the shutdown's flush of buffer and queue.
  Configure({.journald = true, .auditd = true, .batch_size = 100000, .batch_interval = 3600});
  dir_.Write("state.json", encodeState(state{CursorOfNewEntry(), 0}));
  auto agent = StartAgent();
  auto audit = AuditLoad(200);
  auto journal = JournalLoad(20);
  std::this_thread::sleep_for(3s);
  // Read by the agent for certain by the time of the signal: the follower
  // passes once a second, journalctl follows at once.
  const int64_t audit_read = audit->count(), journal_read = journal->count();
  std::this_thread::sleep_for(2s);
  double took;
  Terminate(agent.get(), &took);
  std::string out = agent->Stdout();
  EXPECT_EQ(out.find("not delivered"), std::string::npos) << out;
  std::printf("[ fault ] %s: exited %.1f s after SIGTERM\n", Name().c_str(), took);
  EXPECT_LT(took, 5.0);

  std::vector<Received> got = ServerHolds();
  Tally a = Count(got, Source::kAudit, audit_read), j = Count(got, Source::kJournal, journal_read);
  EXPECT_EQ(a.lost, 0) << "audit lines read before SIGTERM that did not reach the server";
  EXPECT_EQ(j.lost, 0) << "journal entries read before SIGTERM that did not reach the server";
  // The saved positions cover exactly what the server holds.
  const int64_t audit_mid = audit->count(), journal_mid = journal->count();
  CheckSamples({StateSample{Clock::now(), ReadFileOrEmpty(state_path_), got.empty() ? 0 : got.back().end_byte}},
               server_, WrittenSoFar(audit_mid, journal_mid));

  // The rest is read by the next run, which batches as usual.
  config_path_ = dir_.Write("agent.json", ConfigJson(server_, tag_, {.journald = true, .auditd = true}, log_path_));
  agent = StartAgent();
  std::this_thread::sleep_for(2s);
  const int64_t audit_lines = audit->Stop(), journal_entries = journal->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, audit_lines, 30s));
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, journal_entries, 30s));
  Terminate(agent.get());
  got = ServerHolds();
  EXPECT_EQ(Report(Name(), Source::kAudit, got, audit_lines).lost, 0);
  EXPECT_EQ(Report(Name(), Source::kJournal, got, journal_entries).lost, 0);
}

TEST_F(FaultTest, SigtermWithServerDownExitsWithinGraceAndLosesNothing) {
  Configure({.journald = true, .auditd = true, .batch_size = 50, .batch_interval = 1});
  auto agent = StartAgent();
  WaitUntilFollowing();
  auto audit = AuditLoad(100);
  auto journal = JournalLoad(10);
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().events > 100; }, 20s));
  server_.Stop();
  std::this_thread::sleep_for(3s);
  double took;
  Terminate(agent.get(), &took);
  std::string out = agent->Stdout();
  size_t at = out.find("shutdown: ");
  ASSERT_NE(at, std::string::npos) << out;
  long long undelivered = std::atoll(out.c_str() + at + 10);
  EXPECT_NE(out.find(" events not delivered to the server", at), std::string::npos) << out;
  std::printf("[ fault ] %s: exited %.1f s after SIGTERM, logged %lld events not delivered\n", Name().c_str(),
              took, undelivered);
  // 500 ms for the collectors, 5 s for deliveries, and the process exit.
  EXPECT_LT(took, 7.0);
  EXPECT_GT(undelivered, 0);

  ASSERT_TRUE(server_.Restart());
  agent = StartAgent();
  std::this_thread::sleep_for(2s);
  const int64_t audit_lines = audit->Stop(), journal_entries = journal->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, audit_lines, 60s));
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, journal_entries, 60s));
  Terminate(agent.get());
  std::vector<Received> got = ServerHolds();
  EXPECT_EQ(Report(Name(), Source::kAudit, got, audit_lines).lost, 0);
  EXPECT_EQ(Report(Name(), Source::kJournal, got, journal_entries).lost, 0);
}

TEST_P(JournalFaultTest, SigkillUnderLoadRepeatsOnlyWhatWasInFlight) {
  Configure({.journald = true, .auditd = true, .batch_size = 100, .batch_interval = 1, .journal_reader = GetParam()});
  auto agent = StartAgent();
  WaitUntilFollowing();
  StateWatcher watcher(state_path_, server_.events_path());
  auto audit = AuditLoad(200);
  auto journal = JournalLoad(20);
  // A first start saves the journal's newest cursor before it reads any
  // entry; once it is there, a crash can skip nothing.
  ASSERT_TRUE(WaitFor([&] { return !loadState(state_path_).JournaldCursor.empty(); }, 20s));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(agent->Signal(SIGKILL));
  int status = agent->Wait(10s);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  agent = StartAgent();
  std::this_thread::sleep_for(4s);
  const int64_t audit_lines = audit->Stop(), journal_entries = journal->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, audit_lines, 60s));
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, journal_entries, 60s)) << agent->Stdout();
  Terminate(agent.get());
  std::vector<StateSample> samples = watcher.Stop();

  CheckSamples(samples, server_, WrittenSoFar(audit_lines, journal_entries));
  std::vector<Received> got = ServerHolds();
  Tally a = Report(Name(), Source::kAudit, got, audit_lines);
  Tally j = Report(Name(), Source::kJournal, got, journal_entries);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(j.lost, 0);
  const int64_t bound = InFlightBound(settings_.batch_size);
  std::printf("[ fault ] %s: repeated %lld, in-flight bound %lld\n", Name().c_str(),
              static_cast<long long>(a.duplicated + j.duplicated), static_cast<long long>(bound));
  EXPECT_LE(a.duplicated + j.duplicated, bound);
}

// ---------------------------------------------------------------------------
// The saved position and the server's acknowledgements.

TEST_F(FaultTest, SavedPositionNeverPassesAnUnacceptedBatch) {
  Configure({.auditd = true, .batch_size = 10, .batch_interval = 1});
  auto agent = StartAgent();
  StateWatcher watcher(state_path_, server_.events_path());
  // Three batches answered in the reverse order: A after 12 s, B after 1 s,
  // C at once. The wide gap keeps that order on a loaded machine, and A
  // still comes back before the client's 15 s request timeout.
  int64_t n = 0;
  auto batch = [&] {
    for (int i = 0; i < 10; ++i) log_->Append(AuditLine(tag_, n++));
  };
  server_.Delay(12000ms);
  batch();
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().batches >= 1; }, 10s));
  server_.Delay(1000ms);
  batch();
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().batches >= 2; }, 10s));
  batch();
  ASSERT_TRUE(WaitFor([&] { return Answered() >= 2; }, 10s));  // C and B
  const auto b_and_c = Clock::now();
  ASSERT_EQ(Answered(), 2) << "A was answered too early for the test to mean anything";
  // The server logs an answer before it sends it, so A was surely still
  // unanswered when a look that began at a_held found it missing. (The time
  // the test sees the answer is too late a bound: the agent saves within
  // milliseconds of it.)
  Clock::time_point a_held = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto looked = Clock::now();
        if (Answered() >= 3) return true;
        a_held = looked;
        return false;
      },
      20s));
  ASSERT_TRUE(WaitFor([&] { return loadState(state_path_).Auditd.offset == log_->size(); }, 10s));
  Terminate(agent.get());
  std::vector<StateSample> samples = watcher.Stop();

  CheckSamples(samples, server_, WrittenSoFar(n, 0));
  // While A was unanswered, nothing past its start was saved, though B and
  // C after it were accepted and passes saved the state meanwhile.
  int while_held = 0;
  for (const StateSample& s : samples) {
    if (s.read >= a_held || s.content.empty()) continue;
    std::optional<state> st = ParseStateLayout(s.content);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Auditd.offset, 0) << "saved past batch A while it was unanswered";
    while_held += s.at > b_and_c;
  }
  EXPECT_GT(while_held, 0);
  std::vector<Received> got = ServerHolds();
  EXPECT_EQ(Report(Name(), Source::kAudit, got, n).lost, 0);
}

// ---------------------------------------------------------------------------
// Rotation at a high rate.

TEST_F(FaultTest, AuditLogRotatedEverySecondLosesAndRepeatsNothing) {
  Configure({.auditd = true, .batch_size = 500, .batch_interval = 1});
  auto agent = StartAgent();
  int64_t written = 0;
  auto load = AuditLoad(2000);
  int renames = 0, waited = 0;
  const auto start = Clock::now();
  for (int second = 1; second <= 10; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (second == 5) {
      // copytruncate: lines still unread when the file is cut are gone for
      // any reader, and a file regrown past the old offset before the next
      // pass looks merely grown; so the writer pauses until the agent has
      // read everything and seen the cut, as a careful rotation does.
      written += load->Stop();
      // A cut shows only in a file with something in it, and the writer may
      // not have reached the log renamed in the second before.
      if (log_->size() == 0) log_->Append(AuditLine(tag_, written++));
      ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, written, 30s));
      // The state must first say the whole file was accepted: just after a
      // rename it says 0 until the new file's first events are accepted,
      // and a 0 left from then would pass for the agent having seen the cut.
      const int64_t before = log_->size();
      ASSERT_TRUE(WaitFor([&] { return loadState(state_path_).Auditd.offset == before; }, 10s));
      log_->CopyTruncate();
      ASSERT_TRUE(WaitFor([&] { return loadState(state_path_).Auditd.offset < before; }, 10s));
      load = AuditLoad(2000, written);
      continue;
    }
    // Every second is far faster than any real rotation; a file renamed
    // away before the agent ever opened it cannot be followed by path, so
    // each rotation waits until the agent holds the current file.
    if (!HasOpen(agent->pid(), log_path_)) {
      waited++;
      ASSERT_TRUE(WaitFor([&] { return HasOpen(agent->pid(), log_path_); }, 10s));
    }
    log_->RotateByRename();
    renames++;
  }
  written += load->Stop();
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, written, 60s));
  Terminate(agent.get());
  std::printf("[ fault ] %s: %d renames (%d waited for the agent to open the log), 1 copytruncate\n",
              Name().c_str(), renames, waited);
  Tally t = Report(Name(), Source::kAudit, ServerHolds(), written);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
}

// ---------------------------------------------------------------------------
// journald restarted under the agent.

TEST_P(JournalFaultTest, JournaldRestartedUnderTheAgentRecovers) {
  if (!g_journald->journald()->owned()) GTEST_SKIP() << "the running journald was not started by this test";
  Configure({.journald = true, .batch_size = 50, .batch_interval = 1, .journal_reader = GetParam()});
  auto agent = StartAgent();
  WaitUntilFollowing();
  auto load = JournalLoad(20);
  ASSERT_TRUE(WaitFor([&] { return load->count() > 40; }, 10s));
  ASSERT_TRUE(g_journald->journald()->Restart());
  const int64_t after_restart = load->count();
  ASSERT_TRUE(WaitFor([&] { return load->count() > after_restart + 60; }, 10s));
  const int64_t written = load->Stop();

  // Entries the dying journald had not yet taken from its socket are gone
  // with it; what the journal holds is what the agent owes.
  std::set<int64_t> in_journal;
  std::string listed = Output({"journalctl", "-o", "cat", "SYSLOG_IDENTIFIER=" + tag_});
  for (size_t start = 0, nl; (nl = listed.find('\n', start)) != std::string::npos; start = nl + 1) {
    int64_t id = IdAfter(listed.substr(start, nl - start) + "\"", tag_);
    if (id >= 0) in_journal.insert(id);
  }
  // Entries in the journal that the server does not hold.
  auto missing = [&] {
    std::vector<bool> seen(written, false);
    for (const Received& r : ServerHolds()) {
      if (r.source == Source::kJournal && r.id >= 0 && r.id < written) seen[r.id] = true;
    }
    return std::count_if(in_journal.begin(), in_journal.end(), [&](int64_t id) { return !seen[id]; });
  };
  ASSERT_TRUE(WaitFor([&] { return missing() == 0; }, 60s));
  Terminate(agent.get());
  Tally t = Count(ServerHolds(), Source::kJournal, written);
  const int64_t lost = missing();
  const bool restarted = agent->Stdout().find("journald: journalctl ended") != std::string::npos;
  std::printf("[ fault ] %s journal: written=%lld (in the journal %zu) received=%lld lost=%lld duplicated=%lld; "
              "journalctl restarted by the agent: %s\n",
              Name().c_str(), static_cast<long long>(written), in_journal.size(), static_cast<long long>(t.received),
              static_cast<long long>(lost), static_cast<long long>(t.duplicated), restarted ? "yes" : "no");
  EXPECT_EQ(lost, 0);
  // Every entry written after the restart arrived.
  for (int64_t id = after_restart; id < written; ++id) EXPECT_TRUE(in_journal.count(id)) << id;
  EXPECT_EQ(t.duplicated, 0);
}

// ---------------------------------------------------------------------------
// A state directory that cannot be written.

TEST_F(FaultTest, UnwritableStateDirectoryKeepsShippingSilently) {
  enum class Kind { kReadOnlyWithState, kReadOnlyEmpty, kFull };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"read-only bind mount holding a state", Kind::kReadOnlyWithState},
      {"empty read-only tmpfs", Kind::kReadOnlyEmpty},
      {"full tmpfs", Kind::kFull},
  };
  Configure({.journald = true, .auditd = true, .batch_size = 50, .batch_interval = 1});
  int64_t lines = 0, entries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = dir_.Path(std::string("state-") + std::to_string(static_cast<int>(c.kind)));
    const std::string start = encodeState(state{"", log_->size()});
    std::unique_ptr<Mount> mount;
    switch (c.kind) {
      case Kind::kReadOnlyWithState: {
        const std::string source = dir_.Path("state-source");
        ::mkdir(source.c_str(), 0700);
        dir_.Write("state-source/state.json", start);
        mount = std::make_unique<Mount>(source, where, nullptr, MS_BIND, "");
        ASSERT_TRUE(mount->RemountReadOnly());
        break;
      }
      case Kind::kReadOnlyEmpty:
        mount = std::make_unique<Mount>("tmpfs", where, "tmpfs", MS_RDONLY, "size=16k");
        break;
      case Kind::kFull: {
        mount = std::make_unique<Mount>("tmpfs", where, "tmpfs", 0, "size=16k");
        dir_.Write(where.substr(dir_.path().size() + 1) + "/state.json", start);
        std::string filler(4096, 'x');
        int fd = ::open((where + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        while (::write(fd, filler.data(), filler.size()) > 0) {
        }
        ::close(fd);
        break;
      }
    }
    const std::string before = ReadFileOrEmpty(where + "/state.json");
    state_path_ = where + "/state.json";
    auto agent = StartAgent();
    WaitUntilTailing();
    WaitUntilFollowing();
    for (int i = 0; i < 50; ++i) log_->Append(AuditLine(tag_, lines++));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(SendJournal(tag_, tag_ + "-" + std::to_string(entries++)));
    EXPECT_TRUE(WaitForAll(server_, tag_, Source::kAudit, lines, 20s));
    EXPECT_TRUE(WaitForAll(server_, tag_, Source::kJournal, entries, 20s));
    Terminate(agent.get());
    const std::string out = agent->Stdout();
    // The saves fail in silence; only a lock that cannot be taken is told
    // of, since a second agent on the state would then not be refused.
    std::string rest;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = out.substr(at, nl + 1 - at);
      if (line.find("state: running without the lock (") == std::string::npos) rest += line;
    }
    EXPECT_EQ(rest.find("state"), std::string::npos) << out;
    EXPECT_EQ(ReadFileOrEmpty(where + "/state.json"), before);
  }
  std::vector<Received> got = ServerHolds();
  EXPECT_EQ(Report(Name(), Source::kAudit, got, lines).lost, 0);
  EXPECT_EQ(Report(Name(), Source::kJournal, got, entries).lost, 0);
}

// ---------------------------------------------------------------------------
// Bad input.

// A literal with its NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

TEST_F(FaultTest, BadAuditLinesShipAsValidJson) {
  Configure({.auditd = true, .batch_size = 100, .batch_interval = 1});
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n, bool newlines) {
    std::string s(n, '\0');
    for (char& c : s) {
      c = static_cast<char>(rng());
      if (!newlines && c == '\n') c = ' ';
    }
    return s;
  };
  const std::string ten_mib(10 << 20, 'x');
  std::string bad;
  bad += random_bytes(256 << 10, true) + "\n";
  bad += Bytes("type=SYSCALL msg=audit(1.2:3): a\0b=c d=\0\0 e=\"\0\"\n");
  bad += std::string(1000, '\0') + "\n";
  bad += "type=USER msg=audit(1.2:4): bad=\xff\xfe overlong=\xc0\xaf surrogate=\xed\xa0\x80 lone=\x80 cut=\xe2\x82\n";
  bad += "type=USER msg=audit(1.2:5): k\xff\xfe=v \xc3=\xc3 msg='\xf8\x88\x80\x80\x80'\n";
  bad += "\n\r\n\r\r\n";
  bad += "type=SYSCALL msg=audit(1.2:6): a=" + ten_mib + "\n";
  bad += random_bytes(10 << 20, false) + "\n";
  bad += "type=SYSCALL msg=audit(1.2:7): " + std::string(1 << 20, '=') + "\n";
  bad += "type=SYSCALL msg=audit(1.2:8): " + std::string(100000, '"') + "\n";
  const int64_t bad_lines = std::count(bad.begin(), bad.end(), '\n');
  // Lines over 1 MiB are passed over, each with a log line; every other
  // line ships.
  int64_t overlong = 0;
  for (size_t start = 0, end; (end = bad.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end - start > (1u << 20)) ++overlong;
  }
  ASSERT_EQ(overlong, 3);
  const int64_t shipped = bad_lines - overlong;
  auto agent = StartAgent();
  log_->Append(bad);
  log_->Append(AuditLine(tag_, 0));
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kAudit, 1, 120s)) << agent->Stdout();
  ASSERT_TRUE(WaitFor([&] { return server_.Stats().events >= shipped + 1; }, 30s));
  Terminate(agent.get());
  const std::string out = agent->Stdout();
  int64_t skip_lines = 0;
  for (size_t at = 0; (at = out.find("auditd: skipped a line of ", at)) != std::string::npos; ++at) ++skip_lines;
  EXPECT_EQ(skip_lines, overlong) << out;

  std::vector<Received> got = ServerHolds();  // each line parsed: valid JSON objects only
  const int64_t audit = std::count_if(got.begin(), got.end(), [](const Received& r) { return r.source == Source::kAudit; });
  std::printf("[ fault ] %s audit: written=%lld received=%lld (%lld bad lines, %lld of them over 1 MiB, and one good)\n",
              Name().c_str(), static_cast<long long>(bad_lines + 1), static_cast<long long>(audit),
              static_cast<long long>(bad_lines), static_cast<long long>(overlong));
  EXPECT_EQ(audit, shipped + 1);
  EXPECT_EQ(server_.Stats().rejected, 0);
}

TEST_F(FaultTest, MalformedAndHugeJournalEntriesShipAsValidJson) {
  // journalctl's output that a real journal cannot produce, from a fake
  // journalctl first on the agent's PATH.
  const std::string end = R"({"__CURSOR":"fake-end","SYSLOG_IDENTIFIER":")" + tag_ + R"(","MESSAGE":")" + tag_ +
                          "-0\"}\n";
  std::string deep_array(100000, '[');
  std::string deep_object;
  for (int i = 0; i < 10000; ++i) deep_object += R"({"a":)";
  std::mt19937 rng(11);
  std::string random(64 << 10, '\0');
  for (char& c : random) {
    char b = static_cast<char>(rng() % 255 + 1);
    c = b == '\n' ? ' ' : b;
  }
  const std::string lines[] = {
      "not json",
      "",
      "[1,2,3]",
      "null",
      "42",
      "\"text\"",
      "{\"MESSAGE\":\"truncated",
      R"({"MESSAGE":"escaped nul \u0000 inside","__CURSOR":"c1"})",
      Bytes("{\"MESSAGE\":\"raw nul \0 byte\",\"__CURSOR\":\"c2\"}"),
      "{\"MESSAGE\":\"bad utf-8 \xff\xfe \xc0\xaf \xed\xa0\x80\",\"__CURSOR\":\"c3\"}",
      "{\"K\xff\":\"bad key\",\"__CURSOR\":\"c4\"}",
      R"({"MESSAGE":"lone surrogate \ud800","__CURSOR":"c5"})",
      R"({"n":1e999,"m":-1e999,"big":123456789012345678901234567890})",
      R"({"MESSAGE":"a","MESSAGE":"b","__CURSOR":"c6"})",
      R"({"__CURSOR":123,"MESSAGE":"cursor is a number"})",
      R"({"__CURSOR":null,"SYSLOG_IDENTIFIER":["x"],"_TRANSPORT":{"a":1}})",
      "{\"MESSAGE\":\"crlf\",\"__CURSOR\":\"c7\"}\r",
      deep_array,
      deep_object,
      random,
      R"({"MESSAGE":")" + std::string(2 << 20, 'h') + R"(","__CURSOR":"huge"})",
      R"({"MESSAGE":")" + std::string(900 << 10, 'n') + R"(","__CURSOR":"near-limit"})",
      R"({"MESSAGE":[1,"two",{"three":[null,true,false]}],"__CURSOR":"c8"})",
      std::string(5 << 20, '{'),
  };
  std::string payload;
  for (const std::string& line : lines) payload += line + "\n";
  payload += end;
  const std::string bin = dir_.Path("bin");
  ::mkdir(bin.c_str(), 0755);
  dir_.Write("journal.out", payload);
  dir_.Write("bin/journalctl", "#!/bin/sh\ncat '" + dir_.Path("journal.out") + "'\nexec sleep 600\n");
  ::chmod((bin + "/journalctl").c_str(), 0755);

  Configure({.journald = true, .batch_size = 100, .batch_interval = 1});
  // The agent inherits PATH; an added entry would come after the inherited one.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  auto agent = StartAgent();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(WaitForAll(server_, tag_, Source::kJournal, 1, 60s)) << agent->Stdout();
  Terminate(agent.get());

  std::vector<Received> got = ServerHolds();  // each line parsed: valid JSON objects only
  const int64_t journal =
      std::count_if(got.begin(), got.end(), [](const Received& r) { return r.source == Source::kJournal; });
  std::printf("[ fault ] %s journal: written=%zu lines received=%lld events\n", Name().c_str(),
              std::size(lines) + 1, static_cast<long long>(journal));
  EXPECT_EQ(server_.Stats().rejected, 0);
  EXPECT_NE(agent->Stdout().find("journald: skipped an entry longer than 1 MiB"), std::string::npos);
}

TEST_F(FaultTest, DamagedConfigurationExitsWithAnError) {
  const std::string good = ConfigJson(server_, tag_, {.auditd = true}, log_path_);
  std::mt19937 rng(3);
  std::string random(64 << 10, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  struct Case {
    std::string name, content;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"blank", " \n\t "},
      {"not JSON", "server_url = http://127.0.0.1:1"},
      {"array", "[" + good + "]"},
      {"string", "\"" + tag_ + "\""},
      {"null", "null"},
      {"two objects", good + good},
      {"server_url a number", R"({"server_url":42,"api_key":"k","agent_id":"a","enable_auditd":true})"},
      {"batch_size text", R"({"server_url":"http://a","api_key":"k","agent_id":"a","batch_size":"100"})"},
      {"batch_size fraction", R"({"server_url":"http://a","api_key":"k","agent_id":"a","batch_size":1.5})"},
      {"batch_size huge", R"({"server_url":"http://a","api_key":"k","agent_id":"a","batch_size":1e30})"},
      {"interval overflowing", R"({"server_url":"http://a","api_key":"k","agent_id":"a",)"
                              R"("batch_interval_seconds":99999999999999999999999})"},
      {"heartbeat infinite", R"({"server_url":"http://a","api_key":"k","agent_id":"a","heartbeat_interval_seconds":1e999})"},
      {"flag as text", R"({"server_url":"http://a","api_key":"k","agent_id":"a","enable_auditd":"true"})"},
      {"nested", R"({"server_url":{"url":"http://a"},"api_key":"k","agent_id":"a"})"},
      {"NUL bytes", Bytes("{\"server_url\":\"http://a\0\",\0\"api_key\":\"k\"}")},
      {"random bytes", random},
      {"deep nesting", std::string(10 << 20, '[')},
      {"object nesting", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         return s;
       }()},
  };
  for (size_t cut = 1; cut < good.size(); cut += 9) cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("bad.json", c.content);
    std::string out, err;
    int status = RunAgentToExit(dir_, {"-config", path, "-state", state_path_}, &out, &err, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n" << out << err;
    EXPECT_NE(out.find("config error: "), std::string::npos) << out;
  }
  // Invalid UTF-8 inside a string may be refused or mended by the parser;
  // either way the agent neither crashes nor hangs.
  bool utf8_taken = false;
  {
    std::string path = dir_.Write("bad.json", R"({"server_url":")" + server_.url() +
                                                  "\",\"api_key\":\"k\",\"agent_id\":\"\xff\xfe\xc0\xaf\","
                                                  R"("enable_auditd":true,"auditd_log_path":")" + log_path_ + "\"}");
    AgentProcess agent(dir_, {"-config", path, "-state", state_path_});
    int status = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          status = agent.Wait(0ms);
          return status != -1 || agent.Stdout().find("linux-agent started") != std::string::npos;
        },
        20s));
    utf8_taken = status == -1;
    if (utf8_taken) {
      Terminate(&agent);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << agent.Stdout();
    }
  }
  // And a configuration path that is a directory, or missing.
  for (const std::string& path : {dir_.path(), dir_.Path("missing.json")}) {
    std::string out, err;
    int status = RunAgentToExit(dir_, {"-config", path, "-state", state_path_}, &out, &err, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << path << " " << status << out << err;
  }
  std::printf("[ fault ] %s: %zu damaged configurations refused with status 1, and one with invalid UTF-8 %s\n",
              Name().c_str(), cases.size() + 2, utf8_taken ? "taken" : "refused");
}

TEST_F(FaultTest, DamagedStateStartsAndShips) {
  std::mt19937 rng(5);
  std::string random(64 << 10, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut", "{\n  \"journald_cursor\": \"s=1;i=2\",\n  \"auditd_off"},
      {"not JSON", "auditd_offset=12"},
      {"random bytes", random},
      {"NUL bytes", Bytes("{\"auditd_offset\":\0 12}")},
      {"array", "[1,2]"},
      {"null", "null"},
      {"offset as text", R"({"auditd_offset":"512"})"},
      {"offset fraction", R"({"auditd_offset":1.5})"},
      {"offset 1e300", R"({"auditd_offset":1e300})"},
      {"offset overflowing", R"({"auditd_offset":99999999999999999999})"},
      {"offset negative", R"({"auditd_offset":-5})"},
      {"offset past the end", R"({"auditd_offset":1000000000000})"},
      {"cursor garbage", R"({"journald_cursor":"garbage","auditd_offset":0})"},
      {"cursor unknown", R"({"journald_cursor":"s=0123;i=ffffffff;b=00;m=0;t=0;x=0","auditd_offset":0})"},
      {"cursor a number", R"({"journald_cursor":42})"},
      {"cursor invalid UTF-8", "{\"journald_cursor\":\"\xff\xfe\"}"},
      {"cursor with line feed", R"({"journald_cursor":"a\nb;i=1"})"},
      {"deep nesting", std::string(1 << 20, '[')},
      {"huge", "{\"journald_cursor\":\"" + std::string(10 << 20, 'c') + "\"}"},
  };
  struct Running {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<AuditLog> log;
    std::unique_ptr<AgentProcess> agent;
    std::string id;
  };
  // One agent per damaged state, all at once, each with its own log.
  std::vector<Running> agents;
  for (size_t i = 0; i < cases.size(); ++i) {
    Running r;
    r.dir = std::make_unique<TempDir>();
    r.id = tag_ + "s" + std::to_string(i);
    r.log = std::make_unique<AuditLog>(r.dir->Path("audit.log"));
    std::string config = r.dir->Write("agent.json", ConfigJson(server_, r.id, {.journald = true, .auditd = true},
                                                                r.dir->Path("audit.log")));
    r.dir->Write("state.json", cases[i].second);
    r.agent = std::make_unique<AgentProcess>(
        *r.dir, std::vector<std::string>{"-config", config, "-state", r.dir->Path("state.json")});
    agents.push_back(std::move(r));
  }
  // The state file as a directory, and in a directory that does not exist.
  for (const std::string state_path : {"dir", "missing/state.json"}) {
    Running r;
    r.dir = std::make_unique<TempDir>();
    r.id = tag_ + "s" + std::to_string(agents.size());
    r.log = std::make_unique<AuditLog>(r.dir->Path("audit.log"));
    ::mkdir(r.dir->Path("dir").c_str(), 0700);
    std::string config = r.dir->Write("agent.json", ConfigJson(server_, r.id, {.journald = true, .auditd = true},
                                                                r.dir->Path("audit.log")));
    r.agent = std::make_unique<AgentProcess>(
        *r.dir, std::vector<std::string>{"-config", config, "-state", r.dir->Path(state_path)});
    agents.push_back(std::move(r));
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(i < cases.size() ? cases[i].first : "state path " + std::to_string(i));
    ASSERT_TRUE(agents[i].agent->WaitForOutput("linux-agent started", 20s)) << agents[i].agent->Stdout();
  }
  // Each agent ships its own audit line and, once its journalctl follows,
  // the journal probes. An agent without a saved offset starts at the size
  // of its log once open, so its line is written again until it arrives.
  std::vector<bool> audit_done(agents.size()), journal_done(agents.size());
  auto all_done = [&] {
    for (const JsonValue& e : server_.Events()) {
      std::string id = Text(e, "agent.id");
      for (size_t i = 0; i < agents.size(); ++i) {
        if (id != agents[i].id) continue;
        if (Text(e, "Channel") == "auditd" &&
            Text(e, "AuditRaw") + "\n" == AuditLine(tag_, static_cast<int64_t>(i))) {
          audit_done[i] = true;
        }
        if (Text(e, "SYSLOG_IDENTIFIER") == tag_) journal_done[i] = true;
      }
    }
    return std::count(audit_done.begin(), audit_done.end(), false) == 0 &&
           std::count(journal_done.begin(), journal_done.end(), false) == 0;
  };
  bool done = false;
  for (int probe = 0; probe < 120 && !done; ++probe) {
    SendJournal(tag_, tag_ + "-p" + std::to_string(probe));
    for (size_t i = 0; i < agents.size(); ++i) {
      if (!audit_done[i]) agents[i].log->Append(AuditLine(tag_, static_cast<int64_t>(i)));
    }
    done = WaitFor(all_done, 500ms);
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(i < cases.size() ? cases[i].first : "state path " + std::to_string(i));
    EXPECT_TRUE(audit_done[i]) << "no audit line shipped\n" << agents[i].agent->Stdout();
    EXPECT_TRUE(journal_done[i]) << "no journal entry shipped\n" << agents[i].agent->Stdout();
    Terminate(agents[i].agent.get());
  }
  std::printf("[ fault ] %s: %zu damaged states, every agent started and shipped both sources\n", Name().c_str(),
              agents.size());
}

}  // namespace
}  // namespace agent::testing
