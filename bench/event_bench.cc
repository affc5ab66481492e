// Cost of building events and writing them as JSON, the work done for every
// record that the agent ships.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/key_prefix.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/event_template.h"

namespace agent {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The members of one ordinary journal entry, as journalctl -o json gives them.
const Fields& JournalFields() {
  // Built on the first call and kept until the process ends, so callers may hold the reference,
  // and making these strings stays out of the timed loops.
  static const Fields fields = {
      {"__CURSOR",
       "s=6f1f1a6c3f0a4a5f9d1c2b3a4d5e6f70;i=1a2b3c;b=0f9e8d7c6b5a49382716f5e4d3c2b1a0;"
       "m=3b9aca00;t=5f3e2d1c0b0a9;x=12345678"},
      {"__REALTIME_TIMESTAMP", "1933135628120000"},
      {"_BOOT_ID", "0f9e8d7c6b5a49382716f5e4d3c2b1a0"},
      {"_HOSTNAME", "web-1"},
      {"PRIORITY", "6"},
      {"SYSLOG_FACILITY", "4"},
      {"SYSLOG_IDENTIFIER", "sshd"},
      {"SYSLOG_PID", "4242"},
      {"_PID", "4242"},
      {"_UID", "0"},
      {"_GID", "0"},
      {"_COMM", "sshd"},
      {"_EXE", "/usr/sbin/sshd"},
      {"_CMDLINE", "sshd: alice"},
      {"_SYSTEMD_CGROUP", "/system.slice/ssh.service"},
      {"_SYSTEMD_UNIT", "ssh.service"},
      {"_SYSTEMD_SLICE", "system.slice"},
      {"_TRANSPORT", "syslog"},
      {"MESSAGE", "Accepted publickey for alice from 203.0.113.7"},
  };
  return fields;
}

// The fields of one audit line, with the line itself.
const Fields& AuditFields() {
  // The raw line holds six double quotes, each of which JSON has to escape, so this set also
  // exercises the encoder's escaping path.
  static const Fields fields = {
      {"AuditRaw",
       "type=SYSCALL msg=audit(1933135628.120:42): arch=c000003e syscall=59 success=yes "
       "ppid=1 pid=42 auid=0 uid=0 comm=\"sh\" exe=\"/bin/sh\" key=\"x\""},
      {"type", "SYSCALL"},
      {"arch", "c000003e"},
      {"syscall", "59"},
      {"success", "yes"},
      {"ppid", "1"},
      {"pid", "42"},
      {"auid", "0"},
      {"uid", "0"},
      {"comm", "sh"},
      {"exe", "/bin/sh"},
      {"key", "x"},
  };
  return fields;
}

// One event as journalctl's reader builds it: the template's event, then
// each field set in the order the entry gives them.
Event Build(const EventTemplate& t, const Fields& fields) {
  Event e = t.New();
  for (const auto& [key, value] : fields) e.SetText(key, value);
  return e;
}

void BuildAndEncode(benchmark::State& state, const char* channel, const char* provider, const Fields& fields) {
  const EventTemplate t(channel, provider, "agent-0001", "linux", "web-1");
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    Event e = Build(t, fields);
    out.clear();
    benchmark::DoNotOptimize(AppendEventJson(e, &out));
    bytes += static_cast<int64_t>(out.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["json_bytes"] = static_cast<double>(out.size());
}

void BM_BuildAndEncodeJournalEvent(benchmark::State& state) {
  BuildAndEncode(state, "journald", "sshd", JournalFields());
}
BENCHMARK(BM_BuildAndEncodeJournalEvent);

void BM_BuildAndEncodeAuditEvent(benchmark::State& state) {
  BuildAndEncode(state, "auditd", "auditd", AuditFields());
}
BENCHMARK(BM_BuildAndEncodeAuditEvent);

// One audit event as the follower builds it, in one pass from the parsed
// fields in key order (the line itself among them), then encoded.
void BM_NewAndEncodeAuditEventFromMembers(benchmark::State& state) {
  const EventTemplate t("auditd", "auditd", "agent-0001", "linux", "web-1");
  std::vector<TextMember> members;
  for (const auto& [key, value] : AuditFields()) {
    members.push_back({key, value, key == "AuditRaw" ? TextKind::kQuotes : TextKind::kPlain});
  }
  std::sort(members.begin(), members.end(), [](const TextMember& a, const TextMember& b) { return a.key < b.key; });
  for (TextMember& m : members) m.prefix = KeyPrefix(m.key);
  std::string out;
  int64_t bytes = 0;
  for (auto _ : state) {
    Event e = t.New(members);
    out.clear();
    benchmark::DoNotOptimize(AppendEventJson(e, &out));
    bytes += static_cast<int64_t>(out.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_NewAndEncodeAuditEventFromMembers);

// A batch as the client encodes it: into a new body on each attempt.
void BM_EncodeJournalBatch(benchmark::State& state) {
  const EventTemplate t("journald", "sshd", "agent-0001", "linux", "web-1");
  std::vector<Event> events;
  for (int64_t i = 0; i < state.range(0); ++i) events.push_back(Build(t, JournalFields()));
  size_t size = 0;
  for (auto _ : state) {
    EncodedEvents body;
    benchmark::DoNotOptimize(EncodeEvents(events, &body));
    size = body.view().size();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_EncodeJournalBatch)->Arg(100)->Arg(1000);

// Reading one journal line into a value, the collector's step before Set.
void BM_ParseJournalLine(benchmark::State& state) {
  JsonValue::Object members;
  for (const auto& [key, value] : JournalFields()) members.emplace_back(key, JsonValue(value));
  // The input line comes from the agent's own encoder, applied to the same fields as the journal
  // event above.
  std::string line;
  (void)EncodeJson(JsonValue(std::move(members)), &line);
  // One parser is reused for every line, while the value is new each time, so making and
  // destroying the value is part of the measured cost.
  JsonParser parser;
  for (auto _ : state) {
    JsonValue v;
    benchmark::DoNotOptimize(parser.Parse(line, &v));
    // The value is never read otherwise, so this keeps the compiler from treating the parsed
    // result as unused.
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseJournalLine);

}  // namespace
}  // namespace agent
