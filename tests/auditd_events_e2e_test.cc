// "auditd_format": "events" against a real audit daemon: the agent binary
// follows a private auditd's log while a test program is run with awkward
// arguments, the log is rotated and the agent killed and started again; each
// execve arrives as one whole event whose argv and cwd are the program's.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/common/base/subprocess.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/received_events.h"
#include "tests/support/test.h"
#include "tests/support/test_auditd.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Runs a copy of /usr/bin/true with nine argument lists under a private audit daemon and checks
// that the argv in each event is exactly what was passed. The key given to TestAuditd marks the
// program's events, and programEvents picks them out by it, one per serial. The runs fall before a
// rotation, after it, and around a SIGKILL and restart, with waits between the phases so that each
// begins from a known state. The final comparison is between sets of argv, so every run needs an
// argument list of its own.
constexpr char kKey[] = "agent-events-e2e";

std::vector<std::string> strings(const JsonValue* v) {
  std::vector<std::string> out;
  // A missing member gives an empty list, so callers can pass a lookup's result straight in. An
  // element that is not text keeps its place, so the others do not shift.
  if (v == nullptr || v->kind() != JsonValue::Kind::kArray) return out;
  for (const JsonValue& s : v->as_array()) out.push_back(s.is_string() ? s.as_string() : "(not text)");
  return out;
}

// The test program's execve events the server holds, by serial (an event
// may arrive twice: at least once).
std::map<std::string, JsonValue> programEvents(EventServer* server) {
  std::map<std::string, JsonValue> out;
  for (const JsonValue& e : server->Events()) {
    const JsonValue* syscall = Member(e, "SYSCALL");
    // Without a SYSCALL record the key is looked up on the event itself, which avoids a null
    // dereference.
    const JsonValue* key = Member(syscall == nullptr ? e : *syscall, "key");
    const JsonValue* serial = Member(e, "audit_serial");
    if (key == nullptr || !key->is_string() || key->as_string() != kKey || serial == nullptr) continue;
    // emplace keeps the first copy of a serial, so an event sent twice counts once and size() is
    // the number of distinct events.
    out.emplace(serial->as_string(), e);
  }
  return out;
}

class AuditdEventsE2eTest : public ::testing::TestWithParam<const char*> {};

TEST_P(AuditdEventsE2eTest, EveryExecveArrivesWholeWithItsArgumentsAcrossRotationAndKill) {
  TempDir dir;
  const std::string program = dir.Path("prog");
  std::filesystem::copy_file("/usr/bin/true", program);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  // Linux audit writes a value containing blanks in hex, so this directory also tests the decoding
  // of cwd.
  const std::string cwd = dir.Path("a dir with blanks");
  std::filesystem::create_directory(cwd);

  TestAuditd auditd(dir.path(), GetParam(), program, kKey);
  // Asked before ready(): a machine that cannot run the daemon skips the test, while a daemon that
  // fails to come up fails it.
  if (!auditd.available()) GTEST_SKIP() << auditd.why();
  ASSERT_TRUE(auditd.ready()) << auditd.why();

  EventServer server;
  ASSERT_TRUE(server.started());
  const std::string config = dir.Write(
      "agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                        R"(","agent_id":"e2e-events","batch_size":10,"batch_interval_seconds":1,)"
                        R"("heartbeat_interval_seconds":3600,"enable_auditd":true,"auditd_format":"events",)"
                        R"("auditd_log_path":")" + auditd.log_path() + R"("})");
  // A saved offset of 0 makes the agent read from the start of the log. Both starts share this
  // file, so the second resumes where the killed agent last saved.
  const std::string state = dir.Write("state.json", R"({"auditd_offset": 0})");
  auto start = [&] {
    auto agent = std::make_unique<AgentProcess>(dir, std::vector<std::string>{"-config", config, "-state", state});
    EXPECT_TRUE(agent->started());
    return agent;
  };

  // Makes 61 arguments, counting the program's own path.
  std::vector<std::string> many = {program};
  for (int i = 0; i < 60; ++i) many.push_back("arg" + std::to_string(i));
  // The lists are used by index below. Linux audit splits very long arguments into pieces, which
  // the 9,000 and 20,000 byte ones exercise. The literal is broken after \x9f because the
  // following "e" would otherwise be read as another hex digit.
  const std::vector<std::vector<std::string>> runs = {
      {program, "a blank", "say \"hi\"", "it's"},
      {program, "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93", "plain"},
      {program, std::string(9000, 'x') + "end", "after"},
      many,
      {program, "after rotation", "tab\there"},
      {program, "", "empty before"},
      {program, "while down 1"},
      {program, "while down 2", std::string(20000, 'y')},
      {program, "restarted"},
  };
  // Waits for the child to exit, so the runs never overlap. A failed ASSERT leaves only this
  // lambda.
  auto run = [&](size_t i) {
    std::unique_ptr<Subprocess> child;
    ASSERT_TRUE(Subprocess::Start(Subprocess::Options{.argv = runs[i], .cwd = cwd}, &child).ok());
    EXPECT_EQ(child->Wait(), 0);
  };

  auto agent = start();
  for (size_t i = 0; i < 4; ++i) run(i);
  ASSERT_TRUE(WaitFor([&] { return programEvents(&server).size() >= 4; }, 30s)) << agent->Stdout();
  // Rotated only after the first four events have arrived, so runs 4 and 5 come after the
  // rotation.
  ASSERT_TRUE(auditd.Rotate());
  run(4);
  run(5);
  ASSERT_TRUE(WaitFor([&] { return programEvents(&server).size() >= 6; }, 30s)) << agent->Stdout();
  ASSERT_TRUE(agent->Signal(SIGKILL));
  agent->Wait(10s);
  // Runs 6 and 7 happen with no agent alive, so the restarted one has to find them in the log; run
  // 8 may land while it is still catching up.
  run(6);
  run(7);
  agent = start();
  run(8);
  ASSERT_TRUE(WaitFor([&] { return programEvents(&server).size() >= runs.size(); }, 30s)) << agent->Stdout();
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(WIFEXITED(agent->Wait(10s)));

  std::set<std::vector<std::string>> want(runs.begin(), runs.end());
  std::set<std::vector<std::string>> got;
  for (const auto& [serial, e] : programEvents(&server)) {
    SCOPED_TRACE("serial " + serial);
    for (const char* type : {"SYSCALL", "EXECVE", "CWD", "PATH", "PROCTITLE"}) {
      EXPECT_NE(Member(e, type), nullptr) << type << " missing: the event arrived in part";
    }
    // The agent must not have marked the event as incomplete either.
    EXPECT_EQ(Member(e, "audit_incomplete"), nullptr);
    // Translated by auditd (ENRICHED) or by the agent (RAW).
    const JsonValue* name = Member(*Member(e, "SYSCALL"), "SYSCALL");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->as_string(), "execve");
    const JsonValue* uid = Member(*Member(e, "SYSCALL"), "UID");
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(uid->as_string(), "root");
    const JsonValue* cwd_member = Member(*Member(e, "CWD"), "cwd");
    ASSERT_NE(cwd_member, nullptr);
    EXPECT_EQ(cwd_member->as_string(), cwd);
    const std::vector<std::string> argv = strings(Member(*Member(e, "EXECVE"), "argv"));
    // Catches an altered argument list at its own event; the set comparison at the end catches a
    // run that never arrived.
    EXPECT_TRUE(want.count(argv)) << "argv of " << argv.size() << " arguments, not one of the runs";
    got.insert(argv);
    const std::vector<std::string> title = strings(Member(*Member(e, "PROCTITLE"), "argv"));
    ASSERT_FALSE(title.empty());
    EXPECT_EQ(title[0], program);
    // Each record line once, in order read.
    const std::vector<std::string> raw = strings(Member(e, "AuditRaw"));
    ASSERT_FALSE(raw.empty());
    EXPECT_THAT(raw[0], ::testing::HasSubstr("type=SYSCALL"));
    // A set drops repeats, so equal sizes mean that no record line appears twice in the event.
    EXPECT_EQ(std::set<std::string>(raw.begin(), raw.end()).size(), raw.size());
  }
  EXPECT_EQ(got, want);
}

// Each format gets a full run with its own directory, daemon and server.
INSTANTIATE_TEST_SUITE_P(LogFormats, AuditdEventsE2eTest, ::testing::Values("ENRICHED", "RAW"));

}  // namespace
}  // namespace agent::testing
