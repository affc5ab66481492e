// The metrics endpoint as an operator meets it: the agent binary following
// an audit log and posting to the event server, scraped over HTTP at
// /metrics while it runs, through an outage, and refused a listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agents/common/base/json.h"
#include "agents/common/base/scoped_fd.h"
#include "tests/support/agent_process.h"
#include "tests/support/audit_log.h"
#include "tests/support/event_server.h"
#include "tests/support/loopback.h"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One scrape: each sample line's value under its name and labels as
// written ("linux_agent_x_total{source=\"auditd\"}"); the TYPE of each
// family under "TYPE <name>".
struct Scrape {
  bool ok = false;
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;

  // The sample's value; -1 when it is missing.
  double at(const std::string& sample) const {
    auto it = values.find(sample);
    return it == values.end() ? -1 : it->second;
  }
  // The same, and a test failure when it is missing.
  double operator[](const std::string& sample) const {
    auto it = values.find(sample);
    EXPECT_NE(it, values.end()) << "no sample " << sample;
    return it == values.end() ? -1 : it->second;
  }
};

Scrape ScrapeMetrics(int port) {
  Scrape s;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) return s;
  s.ok = true;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      size_t sp = line.find(' ', 7);
      s.types["TYPE " + line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (!line.empty() && line[0] != '#') {
      size_t sp = line.rfind(' ');
      s.values[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
  }
  return s;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    log_ = dir_.Path("audit.log");
    state_ = dir_.Path("state.json");
    // The follower starts at the end of an existing log: everything
    // appended from then on is shipped.
    AppendToFile(log_, "");
  }

  // Starts the agent with metrics on a port of its choosing, and learns
  // the port from its log. more: further members of the configuration.
  void StartAgent(int heartbeat_seconds, const std::string& more = "", bool log_open = true) {
    std::string config = dir_.Write("agent.json", R"({"server_url":")" + server_.url() +
                                                      R"(","api_key":"test-key","agent_id":"m-1",)"
                                                      R"("batch_size":50,"batch_interval_seconds":1,)"
                                                      R"("heartbeat_interval_seconds":)" +
                                                      std::to_string(heartbeat_seconds) +
                                                      R"(,"enable_auditd":true,"auditd_log_path":")" + log_ +
                                                      R"(","metrics_address":"127.0.0.1:0")" + more + "}");
    agent_ = std::make_unique<AgentProcess>(dir_, std::vector<std::string>{"-config", config, "-state", state_});
    ASSERT_TRUE(agent_->WaitForOutput("linux-agent started", 10s)) << agent_->Stdout();
    std::smatch m;
    const std::string out = agent_->Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("metrics: serving /metrics on 127\\.0\\.0\\.1:(\\d+)\n")))
        << out;
    port_ = std::stoi(m[1]);
    // The follower has the log open (at its end) once the state says so.
    if (!log_open) return;
    ASSERT_TRUE(WaitFor([&] { return ReadFileOrEmpty(state_).find("auditd_offset") != std::string::npos; }, 10s));
  }

  // Waits until a scrape satisfies cond; returns the last scrape.
  template <typename Cond>
  Scrape WaitForScrape(Cond cond, std::chrono::seconds timeout = 30s) {
    Scrape last;
    WaitFor([&] {
      last = ScrapeMetrics(port_);
      return last.ok && cond(last);
    }, timeout);
    return last;
  }

  void TearDown() override {
    if (agent_ == nullptr) return;
    agent_->Signal(SIGTERM);
    int status = agent_->Wait(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent_->Stdout();
  }

  EventServer server_;
  TempDir dir_;
  std::string log_, state_;
  std::unique_ptr<AgentProcess> agent_;
  int port_ = 0;
};

constexpr char kAuditRead[] = R"(linux_agent_events_read_total{source="auditd"})";
constexpr char kAuditAccepted[] = R"(linux_agent_events_accepted_total{source="auditd"})";
constexpr char kStatusFailures[] = R"(linux_agent_send_failures_total{cause="status"})";
constexpr char kTransportFailures[] = R"(linux_agent_send_failures_total{cause="transport"})";

// The audit rules' counts, each record under the rule that left it out,
// and the saved position past a stretch left out at the log's end.
TEST_F(MetricsTest, CountsWhatTheAuditRulesLeftOutAndTheStatePassesIt) {
  StartAgent(/*heartbeat_seconds=*/3600,
             R"(,"auditd_format":"events","auditd_exclude_types":["PROCTITLE","CRED_REFR"],)"
             R"("auditd_exclude_keys":["noisy"],"auditd_exclude_executables":["/usr/sbin/cron"])");
  auto rec = [](const std::string& type, int serial, const std::string& rest) {
    return "type=" + type + " msg=audit(1700000000.5:" + std::to_string(serial) + "): " + rest + "\n";
  };
  const std::string kept = rec("SYSCALL", 4, "exe=\"/bin/kept\" key=\"kept\"") + rec("PROCTITLE", 4, "proctitle=6B");
  const std::string left_out = rec("SYSCALL", 1, "exe=\"/bin/n\" key=\"noisy\"") + rec("PATH", 1, "item=0") +
                               rec("PROCTITLE", 1, "proctitle=6E") +
                               rec("SYSCALL", 2, "exe=\"/usr/sbin/cron\" key=(null)") +
                               rec("PROCTITLE", 2, "proctitle=63") + rec("CRED_REFR", 3, "pid=1 res=success");
  AppendToFile(log_, kept + left_out);
  Scrape s = WaitForScrape([](const Scrape& s) {
    return s.at(R"(linux_agent_excluded_records_total{source="auditd",rule="type"})") == 2 &&
           s.at(kAuditAccepted) == 1;
  });
  EXPECT_EQ(s.types["TYPE linux_agent_excluded_records_total"], "counter");
  EXPECT_EQ(s[R"(linux_agent_excluded_records_total{source="auditd",rule="key"})"], 3);
  EXPECT_EQ(s[R"(linux_agent_excluded_records_total{source="auditd",rule="executable"})"], 2);
  EXPECT_EQ(s[R"(linux_agent_excluded_records_total{source="auditd",rule="type"})"], 2);
  EXPECT_EQ(s[kAuditRead], 1);
  ASSERT_TRUE(server_.WaitForEvents(1, 10s));
  EXPECT_THAT(server_.EventLines()[0], HasSubstr(R"("key":"kept")"));
  EXPECT_THAT(server_.EventLines()[0], ::testing::Not(HasSubstr("PROCTITLE")));
  // The state passes the left-out stretch once the event before it is
  // accepted: a restart does not read it again.
  const std::string size = std::to_string(kept.size() + left_out.size());
  EXPECT_TRUE(WaitFor([&] { return ReadFileOrEmpty(state_).find("\"auditd_offset\": " + size) != std::string::npos; },
                      10s))
      << ReadFileOrEmpty(state_);
}

TEST_F(MetricsTest, AScrapeDuringARunCountsWhatTheServerReceived) {
  const int64_t started = std::time(nullptr);
  StartAgent(/*heartbeat_seconds=*/1);

  Scrape first = ScrapeMetrics(port_);
  ASSERT_TRUE(first.ok);
  const std::map<std::string, std::string> types = {
      {"TYPE linux_agent_events_read_total", "counter"},
      {"TYPE linux_agent_events_accepted_total", "counter"},
      {"TYPE linux_agent_last_accepted_timestamp_seconds", "gauge"},
      {"TYPE linux_agent_skipped_records_total", "counter"},
      {"TYPE linux_agent_batches_accepted_total", "counter"},
      {"TYPE linux_agent_posted_bytes_total", "counter"},
      {"TYPE linux_agent_send_failures_total", "counter"},
      {"TYPE linux_agent_retries_waiting", "gauge"},
      {"TYPE linux_agent_held_events", "gauge"},
      {"TYPE linux_agent_held_events_limit", "gauge"},
      {"TYPE linux_agent_held_bytes", "gauge"},
      {"TYPE linux_agent_held_bytes_limit", "gauge"},
      {"TYPE linux_agent_journalctl_restarts_total", "counter"},
      {"TYPE linux_agent_state_saves_total", "counter"},
      {"TYPE linux_agent_state_save_failures_total", "counter"},
      {"TYPE linux_agent_heartbeats_sent_total", "counter"},
      {"TYPE linux_agent_heartbeats_failed_total", "counter"},
  };
  for (const auto& [family, type] : types) {
    auto it = first.types.find(family);
    ASSERT_NE(it, first.types.end()) << family;
    EXPECT_EQ(it->second, type) << family;
  }
  EXPECT_EQ(first[kAuditAccepted], 0);
  EXPECT_EQ(first["linux_agent_held_events_limit"], 13 * 50);  // 8 batches, the buffer and the queue of 4
  EXPECT_EQ(first["linux_agent_held_bytes_limit"], 16 << 20);

  // 125 lines to ship, and one over 1 MiB among them that is passed over.
  AppendToFile(log_, NumberedAuditLines(0, 120) + "type=USER_CMD msg=audit(1.2:3): " + std::string((1 << 20) + 10, 'x') +
                   "\n" + NumberedAuditLines(120, 5));
  ASSERT_TRUE(server_.WaitForEvents(125, 30s));
  // The server stores a batch before it answers: the agent counts it a
  // moment later.
  Scrape s = WaitForScrape([](const Scrape& s) {
    return s.at(kAuditAccepted) == 125 && s.at("linux_agent_held_events") == 0 &&
           s.at("linux_agent_state_saves_total") >= 1;
  });
  EventServerStats stats = server_.Stats();
  ASSERT_EQ(stats.events, 125);
  EXPECT_EQ(s[kAuditRead], 125);
  EXPECT_EQ(s[kAuditAccepted], 125);
  EXPECT_EQ(s["linux_agent_batches_accepted_total"], stats.batches);
  // Each body is "[" + its events joined by "," + "]".
  double event_bytes = 0;
  for (const std::string& line : server_.EventLines()) event_bytes += static_cast<double>(line.size());
  EXPECT_EQ(s["linux_agent_posted_bytes_total"], event_bytes + static_cast<double>(stats.events + stats.batches));
  EXPECT_EQ(s[R"(linux_agent_skipped_records_total{source="auditd",reason="too_long"})"], 1);
  EXPECT_EQ(s[R"(linux_agent_skipped_records_total{source="auditd",reason="refused_too_large"})"], 0);
  EXPECT_EQ(s[kStatusFailures], 0);
  EXPECT_EQ(s[kTransportFailures], 0);
  EXPECT_EQ(s["linux_agent_retries_waiting"], 0);
  EXPECT_EQ(s["linux_agent_held_bytes"], 0);
  EXPECT_GE(s[R"(linux_agent_last_accepted_timestamp_seconds{source="auditd"})"], started);
  EXPECT_LE(s[R"(linux_agent_last_accepted_timestamp_seconds{source="auditd"})"], std::time(nullptr));
  // The journal is not read.
  EXPECT_EQ(s[R"(linux_agent_events_read_total{source="journald"})"], 0);
  EXPECT_EQ(s[R"(linux_agent_last_accepted_timestamp_seconds{source="journald"})"], 0);
  EXPECT_EQ(s["linux_agent_journalctl_restarts_total"], 0);
  EXPECT_EQ(s["linux_agent_state_save_failures_total"], 0);

  // Heartbeats: one a second, each counted once the server has answered.
  Scrape hb = WaitForScrape([](const Scrape& s) { return s.at("linux_agent_heartbeats_sent_total") >= 2; });
  const int64_t before = server_.Stats().heartbeats;
  hb = ScrapeMetrics(port_);
  const int64_t after = server_.Stats().heartbeats;
  EXPECT_GE(hb["linux_agent_heartbeats_sent_total"], before - 1);
  EXPECT_LE(hb["linux_agent_heartbeats_sent_total"], after);
  EXPECT_EQ(hb["linux_agent_heartbeats_failed_total"], 0);
}

// What a scraper needs beside the agent's counters: the format's version in
// the Content-Type (Prometheus 3 refuses the text format without it unless
// told to fall back), the build, and the process_* families every exporter
// has, read from the agent's own process.
TEST_F(MetricsTest, AScrapeNamesItsFormatTheBuildAndTheProcess) {
  const double started = static_cast<double>(std::time(nullptr));
  StartAgent(/*heartbeat_seconds=*/30);

  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // The version and commit the build generated for -version.
  const std::string version_cc = ReadFileOrEmpty(std::string(AGENT_BINARY_DIR) + "/agents/linux/version.cc");
  std::smatch number, commit;
  ASSERT_TRUE(std::regex_search(version_cc, number, std::regex(R"re(kAgentVersionNumber\[\] = "([^"]*)")re")));
  ASSERT_TRUE(std::regex_search(version_cc, commit, std::regex(R"re(kAgentCommit\[\] = "([^"]*)")re")));
  Scrape s = ScrapeMetrics(port_);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.types["TYPE linux_agent_build_info"], "gauge");
  EXPECT_EQ(s["linux_agent_build_info{version=\"" + number[1].str() + "\",commit=\"" + commit[1].str() + "\"}"], 1);

  const std::map<std::string, std::string> types = {
      {"TYPE process_cpu_seconds_total", "counter"},   {"TYPE process_resident_memory_bytes", "gauge"},
      {"TYPE process_virtual_memory_bytes", "gauge"},  {"TYPE process_open_fds", "gauge"},
      {"TYPE process_max_fds", "gauge"},               {"TYPE process_start_time_seconds", "gauge"},
  };
  for (const auto& [family, type] : types) EXPECT_EQ(s.types[family], type) << family;
  EXPECT_GE(s["process_cpu_seconds_total"], 0);
  EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(s["process_virtual_memory_bytes"], s["process_resident_memory_bytes"]);
  // Its standard streams, the audit log, the state's lock and the listener.
  EXPECT_GE(s["process_open_fds"], 6);
  EXPECT_GE(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GE(s["process_start_time_seconds"], started - 1);
  EXPECT_LE(s["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) + 1);
}

TEST_F(MetricsTest, FailureCountersMoveDuringAnOutage) {
  StartAgent(/*heartbeat_seconds=*/1);

  // The server answers 503 to everything: the batch waits between attempts,
  // still held, and heartbeats fail.
  server_.Fail(503, 1000000);
  AppendToFile(log_, NumberedAuditLines(0, 10));
  Scrape s = WaitForScrape([](const Scrape& s) {
    return s.at(kStatusFailures) >= 2 && s.at("linux_agent_retries_waiting") == 1 &&
           s.at("linux_agent_heartbeats_failed_total") >= 1;
  });
  EXPECT_GE(s[kStatusFailures], 2);
  EXPECT_EQ(s["linux_agent_retries_waiting"], 1);
  EXPECT_EQ(s[kTransportFailures], 0);
  EXPECT_EQ(s[kAuditRead], 10);
  EXPECT_EQ(s[kAuditAccepted], 0);
  EXPECT_EQ(s["linux_agent_held_events"], 10);
  EXPECT_GT(s["linux_agent_held_bytes"], 0);
  EXPECT_EQ(s["linux_agent_batches_accepted_total"], 0);
  const double status_failures = s[kStatusFailures];

  // Answers again: the batch goes at its next attempt.
  server_.Clear();
  s = WaitForScrape([](const Scrape& s) {
    return s.at(kAuditAccepted) == 10 && s.at("linux_agent_retries_waiting") == 0 &&
           s.at("linux_agent_held_events") == 0;
  });
  EXPECT_EQ(s[kAuditAccepted], 10);
  EXPECT_EQ(s["linux_agent_held_bytes"], 0);

  // Gone: nothing answers at all.
  server_.Stop();
  AppendToFile(log_, NumberedAuditLines(10, 10));
  s = WaitForScrape([](const Scrape& s) {
    return s.at(kTransportFailures) >= 1 && s.at("linux_agent_retries_waiting") == 1;
  });
  EXPECT_GE(s[kTransportFailures], 1);
  EXPECT_EQ(s["linux_agent_held_events"], 10);
  EXPECT_EQ(s[kAuditRead], 20);
  EXPECT_EQ(s[kAuditAccepted], 10);
  const double failed_heartbeats = s["linux_agent_heartbeats_failed_total"];

  ASSERT_TRUE(server_.Restart());
  s = WaitForScrape([](const Scrape& s) {
    return s.at(kAuditAccepted) == 20 && s.at("linux_agent_held_events") == 0;
  });
  EXPECT_EQ(s[kAuditAccepted], 20);
  EXPECT_EQ(s[kStatusFailures], status_failures);
  EXPECT_GE(s["linux_agent_heartbeats_failed_total"], failed_heartbeats);
  EXPECT_EQ(s["linux_agent_retries_waiting"], 0);
  EXPECT_EQ(server_.Stats().events, 10);  // the restarted server's own count
}

TEST_F(MetricsTest, JournalCountsWhatJournalctlGaveSkippedAndRestarted) {
  // What a real journal never writes: a line that is no entry, and a
  // journalctl that ends by itself. A stand-in on PATH writes two entries
  // with one such line between them and exits; started again, it follows
  // without output.
  std::string bin = dir_.Path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  std::string script = dir_.Write("bin/journalctl",
                                  "#!/bin/sh\n"
                                  "case \" $* \" in *\" -f \"*) ;; *) exit 0;; esac\n"
                                  "n=$(($(cat '" + bin + "/runs' 2>/dev/null || echo 0) + 1))\n"
                                  "echo $n > '" + bin + "/runs'\n"
                                  "[ $n -gt 1 ] && exec sleep 1000\n"
                                  "echo '{\"__CURSOR\":\"c1\",\"MESSAGE\":\"one\"}'\n"
                                  "echo 'no entry'\n"
                                  "echo '{\"__CURSOR\":\"c2\",\"MESSAGE\":\"two\"}'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  StartAgent(/*heartbeat_seconds=*/3600, R"(,"enable_journald":true)");
  ::setenv("PATH", path.c_str(), 1);

  const std::string accepted = R"(linux_agent_events_accepted_total{source="journald"})";
  Scrape s = WaitForScrape([&](const Scrape& s) {
    return s.at("linux_agent_journalctl_restarts_total") == 1 && s.at(accepted) == 2 &&
           s.at("linux_agent_held_events") == 0;
  });
  EXPECT_EQ(server_.Stats().events, 2);
  EXPECT_EQ(s[R"(linux_agent_events_read_total{source="journald"})"], 2);
  EXPECT_EQ(s[accepted], 2);
  EXPECT_EQ(s["linux_agent_journalctl_restarts_total"], 1);
  EXPECT_EQ(s[R"(linux_agent_skipped_records_total{source="journald",reason="unreadable"})"], 1);
  EXPECT_EQ(s[R"(linux_agent_skipped_records_total{source="journald",reason="too_long"})"], 0);
  EXPECT_GT(s[R"(linux_agent_last_accepted_timestamp_seconds{source="journald"})"], 0);
  EXPECT_EQ(s[kAuditRead], 0);
}

// GET /health: its status and body.
struct HealthAnswer {
  int status = 0;
  JsonValue body;
};

HealthAnswer GetHealth(int port) {
  HealthAnswer a;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get("/health");
  if (!res) return a;
  a.status = res->status;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(ParseJson(res->body, &a.body).ok()) << res->body;
  return a;
}

// A member of a JSON object by a path of names; null when absent.
JsonValue At(const JsonValue& v, std::vector<std::string> path) {
  JsonValue cur = v;
  for (const std::string& name : path) {
    JsonValue next;
    if (cur.is_object()) {
      for (const auto& [k, member] : cur.as_object()) {
        if (k == name) next = member;
      }
    }
    cur = next;
  }
  return cur;
}

constexpr char kAuditUp[] = R"(linux_agent_source_up{source="auditd"})";
constexpr char kAuditUnaccepted[] = R"(linux_agent_unaccepted_events{source="auditd"})";

TEST_F(MetricsTest, HealthAndSourceMetricsFollowAMissingLogAndAnOutage) {
  // The log is not there yet when the agent starts.
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  StartAgent(/*heartbeat_seconds=*/1, "", /*log_open=*/false);
  HealthAnswer h = GetHealth(port_);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(At(h.body, {"status"}).as_string(), "unhealthy");
  ASSERT_EQ(At(h.body, {"reasons"}).kind(), JsonValue::Kind::kArray);
  EXPECT_EQ(At(h.body, {"reasons"}).as_array()[0].as_string(), "auditd is down: the audit log cannot be opened");
  EXPECT_EQ(At(h.body, {"sources", "auditd", "up"}).as_bool(), false);
  EXPECT_TRUE(At(h.body, {"sources", "journald"}).is_null());  // not enabled
  Scrape s = ScrapeMetrics(port_);
  EXPECT_EQ(s[kAuditUp], 0);
  EXPECT_EQ(s[R"(linux_agent_last_read_timestamp_seconds{source="auditd"})"], 0);

  // Created: taken up within the follower's second, and healthy.
  AppendToFile(log_, "");
  ASSERT_TRUE(WaitFor([&] { return GetHealth(port_).status == 200; }, 10s));
  const std::time_t before = std::time(nullptr);
  AppendToFile(log_, "type=USER_START msg=audit(1700000000.100:1): pid=1 uid=0 msg='op=x'\n");
  s = WaitForScrape([](const Scrape& s) { return s.at(kAuditAccepted) == 1; });
  EXPECT_EQ(s[kAuditUp], 1);
  EXPECT_GE(s[R"(linux_agent_last_read_timestamp_seconds{source="auditd"})"], before);
  EXPECT_EQ(s[kAuditUnaccepted], 0);
  EXPECT_EQ(s["linux_agent_failing_since_timestamp_seconds"], 0);

  // The server refuses everything: unhealthy after two heartbeat
  // intervals of failures, with lines read and not accepted.
  server_.Fail(503, 1000000);
  AppendToFile(log_, "type=USER_START msg=audit(1700000000.200:2): pid=1 uid=0 msg='op=y'\n");
  ASSERT_TRUE(WaitFor([&] { return GetHealth(port_).status == 503; }, 20s));
  h = GetHealth(port_);
  EXPECT_THAT(At(h.body, {"reasons"}).as_array()[0].as_string(), HasSubstr("no batch accepted for "));
  EXPECT_GE(At(h.body, {"delivery", "failing_for_seconds"}).as_number(), 2);
  EXPECT_EQ(At(h.body, {"sources", "auditd", "up"}).as_bool(), true);
  s = ScrapeMetrics(port_);
  EXPECT_EQ(s[kAuditUnaccepted], 1);
  EXPECT_GT(s["linux_agent_failing_since_timestamp_seconds"], 0);

  // Back: healthy again once the batch is accepted.
  server_.Clear();
  s = WaitForScrape([](const Scrape& s) { return s.at(kAuditAccepted) == 2; }, 60s);
  EXPECT_EQ(s[kAuditUnaccepted], 0);
  EXPECT_EQ(GetHealth(port_).status, 200);
}

TEST_F(MetricsTest, WithHeartbeatHealthTheHeartbeatCarriesTheVersionAndTheHealth) {
  StartAgent(/*heartbeat_seconds=*/1, R"(,"heartbeat_health":true)");
  ASSERT_TRUE(WaitFor([&] { return !server_.Heartbeats().empty(); }, 10s));
  const std::string body = server_.Heartbeats().back();
  JsonValue hb;
  ASSERT_TRUE(ParseJson(body, &hb).ok()) << body;
  // In key order: agent.id, agent.os, agent.version, health.
  EXPECT_THAT(body, ::testing::MatchesRegex(R"(\{"agent\.id":"m-1","agent\.os":"linux","agent\.version":"[^"]+",)"
                                            R"("health":\{"delivery":.*,"status":"ok"\}\})"));
  EXPECT_EQ(At(hb, {"health", "sources", "auditd", "up"}).as_bool(), true);
  // The same summary as /health's.
  EXPECT_EQ(At(GetHealth(port_).body, {"sources", "auditd", "up"}).as_bool(), true);
}

TEST_F(MetricsTest, AJournalctlThatAppearsLaterIsStartedAndShipped) {
  // The agent's PATH holds only a directory where journalctl comes later.
  const std::string bin = dir_.Path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", bin.c_str(), 1);
  StartAgent(/*heartbeat_seconds=*/3600, R"(,"enable_journald":true)");
  ::setenv("PATH", path.c_str(), 1);
  constexpr char kJournalUp[] = R"(linux_agent_source_up{source="journald"})";
  ASSERT_TRUE(agent_->WaitForOutput("journald: starting journalctl: ", 10s)) << agent_->Stdout();
  EXPECT_EQ(ScrapeMetrics(port_)[kJournalUp], 0);
  HealthAnswer h = GetHealth(port_);
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(At(h.body, {"reasons"}).as_array()[0].as_string(), "journald is down: the journal cannot be read");

  // Written beside it and renamed into place, so that the agent never
  // finds it half written or not yet executable.
  std::string script = dir_.Write("journalctl.new",
                                  "#!/bin/sh\n"
                                  "PATH='" + path + "'\n"
                                  "case \" $* \" in *\" -f \"*) ;; *) exit 0;; esac\n"
                                  "echo '{\"__CURSOR\":\"c1\",\"MESSAGE\":\"late\"}'\n"
                                  "exec sleep 1000\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(::rename(script.c_str(), (bin + "/journalctl").c_str()), 0);
  const std::string accepted = R"(linux_agent_events_accepted_total{source="journald"})";
  Scrape s = WaitForScrape([&](const Scrape& s) { return s.at(accepted) == 1; }, 30s);
  EXPECT_EQ(s[kJournalUp], 1);
  EXPECT_EQ(GetHealth(port_).status, 200);
  // Each failure said once, and the recovery.
  const std::string out = agent_->Stdout();
  size_t failures = 0;
  for (size_t at = out.find("journald: starting journalctl: "); at != std::string::npos;
       at = out.find("journald: starting journalctl: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << out;
  EXPECT_THAT(out, HasSubstr("(trying again in 1s, then less often, up to every 1m0s)\n"));
  EXPECT_THAT(out, HasSubstr("journald: started journalctl\n"));
}

TEST_F(MetricsTest, IdleConnectionsDoNotKeepAScrapeOut) {
  StartAgent(/*heartbeat_seconds=*/30);
  // More idle connections than the two workers there used to be, none of
  // which sends a request.
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 5; ++i) {
    ScopedFd fd = ConnectToLoopback(port_);
    ASSERT_GE(fd.get(), 0);
    idle.push_back(std::move(fd));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ScrapeMetrics(port_).ok);
  EXPECT_EQ(GetHealth(port_).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Each idle one is closed by the agent after its request time-out.
  for (ScopedFd& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(::read(fd.get(), &c, 1), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MetricsAddressTest, AListenerNotOnLoopbackIsWarnedOfOnce) {
  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    EventServer server;
    ASSERT_TRUE(server.started());
    TempDir dir;
    std::string log = dir.Path("audit.log");
    AppendToFile(log, "");
    std::string config = dir.Write("agent.json", R"({"server_url":")" + server.url() + R"(","api_key":"test-key",)"
                                                 R"("agent_id":"m-1","enable_auditd":true,"auditd_log_path":")" +
                                                     log + R"(","metrics_address":")" + host + R"(:0"})");
    AgentProcess agent(dir, {"-config", config, "-state", dir.Path("state.json")});
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", 10s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    agent.Wait(10s);
    const std::string warning = "metrics: " + host +
                                " is not a loopback address: /metrics and /health are served without "
                                "authentication or TLS to every host that can reach it\n";
    const std::string out = agent.Stdout();
    const size_t at = out.find(warning);
    if (host == "0.0.0.0") {
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(out.find(warning, at + 1), std::string::npos);
    } else {
      EXPECT_EQ(at, std::string::npos) << out;
    }
  }
}

TEST(MetricsStartTest, AnAddressThatCannotBeHadIsAStartUpError) {
  // A port that is taken: a listening socket of the test's own.
  int taken_port = 0;
  ScopedFd taken = ListenOnLoopback(&taken_port);
  ASSERT_GE(taken.get(), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(taken_port);

  struct Case {
    std::string address;
    std::string message;  // the one line logged; %c: the config path
  };
  const Case cases[] = {
      {in_use, "metrics: cannot listen on " + in_use + ": 98 (Address already in use)"},
      // TEST-NET-1: never an address of this host.
      {"192.0.2.1:9464", "metrics: cannot listen on 192.0.2.1:9464: 99 (Cannot assign requested address)"},
      {"no-such-host.invalid:9464",
       "metrics: cannot listen on no-such-host.invalid:9464: the host is neither an IPv4 address nor a name "
       "that resolves to one"},
      {"127.0.0.1",
       R"(config error: config %c: metrics_address must be "host:port" with a host name or IPv4 address and )"
       R"(a port from 0 to 65535, such as "127.0.0.1:9464")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    TempDir dir;
    std::string log = dir.Path("audit.log");
    AppendToFile(log, "");
    std::string config = dir.Write("agent.json", R"({"server_url":"http://127.0.0.1:9","api_key":"k",)"
                                                 R"("agent_id":"m-1","enable_auditd":true,"auditd_log_path":")" +
                                                     log + R"(","metrics_address":")" + c.address + R"("})");
    std::string out, err;
    int status = RunAgentToExit(dir, {"-config", config, "-state", dir.Path("state.json")}, &out, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string want = std::regex_replace(c.message, std::regex("%c"), config);
    // One line: "YYYY/MM/DD hh:mm:ss " and the message.
    ASSERT_GT(out.size(), 20u) << out;
    EXPECT_EQ(out.substr(20), want + "\n");
    // Refused before the agent touched its state.
    EXPECT_NE(::access(dir.Path("state.json.lock").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace agent::testing
