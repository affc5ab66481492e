// Cost of turning one journalctl output line into its event: the work the
// journal collector does per entry besides reading the pipe and handing the
// event over; and the whole collector, pipe and line reader included, fed
// by a stand-in journalctl that writes such lines as fast as it can. The
// lines are shaped like real `journalctl -o json` output.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/base/json.h"
#include "agents/common/base/stop_signal.h"
#include "agents/linux/journal/journal_entry.h"
#include "agents/linux/journal/journal_event.h"
#include "agents/linux/journal/journal_collector.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/resume/state_file.h"

namespace agent {
namespace {

const std::vector<std::string>& TypicalLines() {
  static const std::vector<std::string> lines = {
      // A service writing to standard output.
      R"({"__CURSOR":"s=7c1f3f0f0e4d4c6a9b1d2e3f4a5b6c7d;i=1a2b3c;b=5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b;m=2d4f6a8c;t=60a1b2c3d4e5f;x=9f8e7d6c5b4a3921",)"
      R"("__REALTIME_TIMESTAMP":"1700000000123456","__MONOTONIC_TIMESTAMP":"758112396","_BOOT_ID":"5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b",)"
      R"("PRIORITY":"6","SYSLOG_FACILITY":"3","_UID":"33","_GID":"33","_CAP_EFFECTIVE":"0","_MACHINE_ID":"0123456789abcdef0123456789abcdef",)"
      R"("_HOSTNAME":"web-01","_TRANSPORT":"stdout","_STREAM_ID":"a1b2c3d4e5f60718293a4b5c6d7e8f90","SYSLOG_IDENTIFIER":"app",)"
      R"("_PID":"1234","_COMM":"app","_EXE":"/usr/local/bin/app","_CMDLINE":"/usr/local/bin/app --port 8080",)"
      R"("_SYSTEMD_CGROUP":"/system.slice/app.service","_SYSTEMD_UNIT":"app.service","_SYSTEMD_SLICE":"system.slice",)"
      R"("_SYSTEMD_INVOCATION_ID":"0f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
      R"("MESSAGE":"GET /api/v1/items?page=2 200 1532 bytes in 12.4 ms from 10.0.3.17 \"Mozilla/5.0 (X11; Linux x86_64)\""})",
      // A kernel message.
      R"({"__CURSOR":"s=7c1f3f0f0e4d4c6a9b1d2e3f4a5b6c7d;i=1a2b3d;b=5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b;m=2d4f6a9c;t=60a1b2c3d4e6f;x=1f8e7d6c5b4a3922",)"
      R"("__REALTIME_TIMESTAMP":"1700000000223456","__MONOTONIC_TIMESTAMP":"758212396","_BOOT_ID":"5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b",)"
      R"("_SOURCE_MONOTONIC_TIMESTAMP":"758211001","_TRANSPORT":"kernel","PRIORITY":"4","SYSLOG_FACILITY":"0",)"
      R"("SYSLOG_IDENTIFIER":"kernel","_MACHINE_ID":"0123456789abcdef0123456789abcdef","_HOSTNAME":"web-01",)"
      R"("MESSAGE":"EXT4-fs (sda1): re-mounted 3f2c1a4e-5b6d-4e7f-8091-a2b3c4d5e6f7 r/w. Quota mode: none."})",
      // A syslog message from sshd.
      R"({"__CURSOR":"s=7c1f3f0f0e4d4c6a9b1d2e3f4a5b6c7d;i=1a2b3e;b=5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b;m=2d4f6aac;t=60a1b2c3d4e7f;x=2f8e7d6c5b4a3923",)"
      R"("__REALTIME_TIMESTAMP":"1700000000323456","__MONOTONIC_TIMESTAMP":"758312396","_BOOT_ID":"5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b",)"
      R"("PRIORITY":"6","SYSLOG_FACILITY":"4","SYSLOG_IDENTIFIER":"sshd","SYSLOG_PID":"2211","SYSLOG_TIMESTAMP":"Nov 14 22:13:20 ",)"
      R"("_TRANSPORT":"syslog","_UID":"0","_GID":"0","_COMM":"sshd","_EXE":"/usr/sbin/sshd","_CMDLINE":"sshd: admin [priv]",)"
      R"("_CAP_EFFECTIVE":"1ffffffffff","_SYSTEMD_CGROUP":"/system.slice/ssh.service","_SYSTEMD_UNIT":"ssh.service",)"
      R"("_SYSTEMD_SLICE":"system.slice","_SYSTEMD_INVOCATION_ID":"1f1e2d3c4b5a69788796a5b4c3d2e1f0","_PID":"2211",)"
      R"("_MACHINE_ID":"0123456789abcdef0123456789abcdef","_HOSTNAME":"web-01",)"
      R"("MESSAGE":"Accepted publickey for admin from 192.0.2.44 port 51022 ssh2: ED25519 SHA256:Zm9vYmFyYmF6cXV4"})",
      // A message that is not valid UTF-8 arrives as an array of bytes.
      R"({"__CURSOR":"s=7c1f3f0f0e4d4c6a9b1d2e3f4a5b6c7d;i=1a2b3f;b=5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b;m=2d4f6abc;t=60a1b2c3d4e8f;x=3f8e7d6c5b4a3924",)"
      R"("__REALTIME_TIMESTAMP":"1700000000423456","__MONOTONIC_TIMESTAMP":"758412396","_BOOT_ID":"5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b",)"
      R"("PRIORITY":"3","_TRANSPORT":"stdout","SYSLOG_IDENTIFIER":"legacy","_PID":"877","_COMM":"legacy",)"
      R"("_MACHINE_ID":"0123456789abcdef0123456789abcdef","_HOSTNAME":"web-01",)"
      R"("MESSAGE":[98,97,100,32,255,254,32,105,110,112,117,116,32,111,110,32,108,105,110,101,32,55]})",
  };
  return lines;
}

// As the collector does it: the line taken whole when it can be, else
// member by member.
void BM_JournalLineToEvent(benchmark::State& state) {
  const std::vector<std::string>& lines = TypicalLines();
  JsonParser parser;
  JournalEventBuilder builder("agent-7", "web-01");
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    Event event;
    std::optional<std::string> cursor;
    bool ok = builder.FromLine(line, &event, &cursor) || journalEvent(&parser, line, "agent-7", "web-01", &event);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(event);
    bytes += line.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JournalLineToEvent);

// Member by member, every line.
void BM_JournalLineToEventByMember(benchmark::State& state) {
  const std::vector<std::string>& lines = TypicalLines();
  JsonParser parser;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    Event event;
    bool ok = journalEvent(&parser, line, "agent-7", "web-01", &event);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(event);
    bytes += line.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JournalLineToEventByMember);

// One typical entry as sd-journal hands it to the native reader: its
// header and its data fields, "NAME=value".
struct NativeEntry {
  std::string cursor, boot_id;
  uint64_t realtime = 0, monotonic = 0;
  std::vector<std::string> data;
};

const std::vector<NativeEntry>& TypicalNativeEntries() {
  static const std::vector<NativeEntry> entries = [] {
    std::vector<NativeEntry> out;
    for (const std::string& line : TypicalLines()) {
      JsonValue v;
      if (!ParseJson(line, &v).ok()) std::abort();
      NativeEntry e;
      for (const auto& [name, value] : v.as_object()) {
        std::string text;
        if (value.is_string()) {
          text = value.as_string();
        } else {
          for (const JsonValue& b : value.as_array()) text += static_cast<char>(b.as_number());
        }
        if (name == "__CURSOR") {
          e.cursor = text;
        } else if (name == "__REALTIME_TIMESTAMP") {
          e.realtime = std::stoull(text);
        } else if (name == "__MONOTONIC_TIMESTAMP") {
          e.monotonic = std::stoull(text);
        } else if (name == "_BOOT_ID") {
          e.boot_id = text;
        } else {
          e.data.push_back(name + "=" + text);
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }();
  return entries;
}

// The native reader's share of the same step: the entry's fields taken in
// as journalctl would write them, then the event built from them (reading
// the journal files, libsystemd's share, not included).
void BM_JournalNativeEntryToEvent(benchmark::State& state) {
  const std::vector<NativeEntry>& entries = TypicalNativeEntries();
  JournalEntry entry(1 << 20);
  JournalEventBuilder builder("agent-7", "web-01");
  std::vector<TextMember> texts;
  size_t i = 0;
  for (auto _ : state) {
    const NativeEntry& e = entries[i++ % entries.size()];
    entry.Begin(e.cursor, e.realtime, e.monotonic, e.boot_id);
    for (const std::string& d : e.data) entry.AddData(d);
    Event event;
    std::optional<std::string> cursor;
    if (!entry.SortedTexts(&texts) || !builder.FromTexts(&texts, &event, &cursor)) {
      builder.Begin();
      entry.Emit(&builder);
      builder.Finish(&event, &cursor);
    }
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_JournalNativeEntryToEvent);

// The decoding alone, for comparison with the whole step.
void BM_JournalLineParseOnly(benchmark::State& state) {
  const std::vector<std::string>& lines = TypicalLines();
  JsonParser parser;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    JsonValue raw;
    benchmark::DoNotOptimize(parser.Parse(line, &raw));
    benchmark::DoNotOptimize(raw);
    bytes += line.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JournalLineParseOnly);

// Accepts every event at once, as a fast server would, and gives the stop
// signal once the expected number has arrived.
class CountingSink : public EventSink {
 public:
  CountingSink(int64_t expected, StopSignal* stop) : expected_(expected), stop_(stop) {}
  void Submit(Event e) override {
    e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    if (++count_ == expected_) stop_->Give();
  }

 private:
  const int64_t expected_;
  StopSignal* const stop_;
  int64_t count_ = 0;
};

void BM_JournalCollectorThroughput(benchmark::State& bench) {
  constexpr int64_t kLines = 100000;
  char tmpl[] = "/tmp/journal_collector_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int64_t bytes = 0;
  {
    std::ofstream lines(dir + "/lines");
    for (int64_t i = 0; i < kLines; ++i) {
      const std::string& line = TypicalLines()[static_cast<size_t>(i) % TypicalLines().size()];
      lines << line << '\n';
      bytes += static_cast<int64_t>(line.size()) + 1;
    }
    std::ofstream(dir + "/journalctl") << "#!/bin/sh\nexec cat '" << dir << "/lines'\n";
  }
  ::chmod((dir + "/journalctl").c_str(), 0755);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  LinuxConfig cfg;
  cfg.AgentID = "agent-7";
  for (auto _ : bench) {
    StopSignal stop;
    CountingSink sink(kLines, &stop);
    JournalCollector collector(cfg, NewJournalReader(cfg, Env::Default()), &sink, "web-01", "", nullptr, &stop);
    collector.runJournald();
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  bench.SetItemsProcessed(bench.iterations() * kLines);
  bench.SetBytesProcessed(bench.iterations() * bytes);
}
BENCHMARK(BM_JournalCollectorThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent
