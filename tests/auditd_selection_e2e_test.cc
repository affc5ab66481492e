// What the audit rules leave out, against a real audit daemon in both
// formats: the agent binary follows a private auditd's log while three test
// programs run, one audited under a key left out, one left out by its
// executable, one kept; the kept program's records arrive without the
// record type left out, stamped with the records' own time, and nothing of
// the other two arrives.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/common/base/subprocess.h"
#include "agents/linux/audit/audit_header.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/event_testing.h"
#include "tests/support/received_events.h"
#include "tests/support/test.h"
#include "tests/support/test_auditd.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kKeep[] = "agent-sel-keep";
constexpr char kNoisy[] = "agent-sel-noisy";
constexpr char kByExe[] = "agent-sel-exe";

std::string text(const JsonValue* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

// The key of an event's syscall, in either format.
std::string keyOf(const JsonValue& e) {
  const JsonValue* syscall = Member(e, "SYSCALL");
  return text(Member(syscall != nullptr ? *syscall : e, "key"));
}

// The serials of the log's SYSCALL records under key.
std::set<std::string> serialsInLog(const std::string& log, const std::string& key) {
  std::set<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("type=SYSCALL") != 0 || line.find("key=\"" + std::string(key) + "\"") == std::string::npos) continue;
    const AuditHeader h = ScanAuditHeader(line);
    if (h.found) out.insert(std::string(h.stamp.substr(h.stamp.find(':') + 1)));
  }
  return out;
}

struct Formats {
  const char* log_format;    // auditd's
  const char* audit_format;  // the agent's
};

class AuditdSelectionE2eTest : public ::testing::TestWithParam<Formats> {};

TEST_P(AuditdSelectionE2eTest, LeavesOutByKeyExecutableAndType) {
  const bool events = std::string(GetParam().audit_format) == "events";
  TempDir dir;
  std::vector<std::string> programs;
  for (const char* name : {"keep", "noisy", "byexe"}) {
    programs.push_back(dir.Path(name));
    std::filesystem::copy_file("/usr/bin/true", programs.back());
    std::filesystem::permissions(programs.back(), std::filesystem::perms(0755));
  }
  TestAuditd auditd(dir.path(), GetParam().log_format,
                    {{programs[0], kKeep}, {programs[1], kNoisy}, {programs[2], kByExe}});
  if (!auditd.available()) GTEST_SKIP() << auditd.why();
  ASSERT_TRUE(auditd.ready()) << auditd.why();

  EventServer server;
  ASSERT_TRUE(server.started());
  const std::string config = dir.Write(
      "agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                        R"(","agent_id":"e2e-selection","batch_size":10,"batch_interval_seconds":1,)"
                        R"("heartbeat_interval_seconds":3600,"enable_auditd":true,"auditd_format":")" +
                        GetParam().audit_format + R"(","auditd_log_path":")" + auditd.log_path() +
                        R"(","auditd_exclude_keys":[")" + kNoisy + R"("],"auditd_exclude_executables":[")" +
                        programs[2] + R"("],"auditd_exclude_types":["PROCTITLE"],"timestamp_from_record":true})");
  const std::string state = dir.Write("state.json", R"({"auditd_offset": 0})");
  AgentProcess agent(dir, {"-config", config, "-state", state});
  ASSERT_TRUE(agent.started());

  auto run = [&](const std::string& program) {
    std::unique_ptr<Subprocess> child;
    ASSERT_TRUE(Subprocess::Start(Subprocess::Options{.argv = {program, "arg"}}, &child).ok());
    EXPECT_EQ(child->Wait(), 0);
  };
  run(programs[1]);
  run(programs[2]);
  run(programs[1]);
  run(programs[0]);
  // The agent ships in the log's order: once the kept program's records
  // are in, whatever came before them would be too.
  auto kept = [&] {
    std::vector<JsonValue> out;
    for (const JsonValue& e : server.Events()) {
      if (keyOf(e) == kKeep) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !kept().empty(); }, 30s)) << agent.Stdout();
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(WIFEXITED(agent.Wait(10s)));

  const std::set<std::string> noisy = serialsInLog(auditd.log_path(), kNoisy);
  const std::set<std::string> by_exe = serialsInLog(auditd.log_path(), kByExe);
  ASSERT_EQ(noisy.size(), 2u);
  ASSERT_EQ(by_exe.size(), 1u);
  std::set<std::string> types;  // of the records shipped
  for (const JsonValue& e : server.Events()) {
    const std::string serial = text(Member(e, "audit_serial"));
    EXPECT_FALSE(noisy.count(serial)) << "an event of the key left out: serial " << serial;
    EXPECT_FALSE(by_exe.count(serial)) << "an event of the executable left out: serial " << serial;
    EXPECT_NE(keyOf(e), kNoisy);
    if (events) {
      for (const auto& [k, v] : e.as_object()) {
        if (!k.empty() && k[0] >= 'A' && k[0] <= 'Z' && k != "AuditRaw" && k != "Channel" && k != "Computer" &&
            k != "Provider") {
          types.insert(k);
        }
      }
      const JsonValue* raw = Member(e, "AuditRaw");
      ASSERT_NE(raw, nullptr);
      for (const JsonValue& line : raw->as_array()) {
        EXPECT_THAT(line.as_string(), ::testing::Not(::testing::HasSubstr("type=PROCTITLE")));
      }
    } else {
      types.insert(text(Member(e, "type")));
    }
    // Stamped with the records' own time.
    const std::string time = text(Member(e, "audit_time"));
    if (time.empty()) continue;
    struct timespec ts;
    ASSERT_TRUE(AuditStampTime(time, &ts)) << time;
    EXPECT_EQ(text(Member(e, "@timestamp")), FormatTimestamp(ts));
  }
  EXPECT_FALSE(types.count("PROCTITLE"));
  EXPECT_TRUE(types.count("SYSCALL") && types.count("EXECVE") && types.count("PATH")) << ::testing::PrintToString(types);
  if (events) {
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(text(Member(*Member(kept()[0], "SYSCALL"), "exe")), programs[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AuditdSelectionE2eTest,
                         ::testing::Values(Formats{"ENRICHED", "records"}, Formats{"RAW", "events"}),
                         [](const auto& info) { return std::string(info.param.audit_format); });

}  // namespace
}  // namespace agent::testing
