#include "agents/linux/check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/file.h"
#include "agents/common/pipeline/batcher.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/base/logger.h"
#include "agents/common/pipeline/server_url.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/metrics_exporter.h"
#include "agents/linux/startup.h"
#include "agents/linux/resume/state_file.h"

namespace agent {
namespace {

void PassOrExit(const Status& s) {
  if (!s.ok()) Fatal(s.message());
}

std::string TrustLine(const LinuxConfig& cfg) {
  // Tested first, so a CA path that is also set is not reported as in use.
  if (cfg.InsecureSkipVerify) return "certificates not verified (insecure_skip_verify)";
  if (!cfg.CACertPath.empty()) return "certificates verified against " + cfg.CACertPath;
  return "certificates verified against the system's roots";
}

// The optional connection settings, each with ", " in front; header values
// are never shown, nor the proxy's user part.
std::string ConnectionLine(const LinuxConfig& cfg) {
  std::string line;
  if (!cfg.ClientCertPath.empty()) line += ", client certificate " + cfg.ClientCertPath;
  if (!cfg.ProxyURL.empty()) line += ", through the proxy " + RedactURL(cfg.ProxyURL);
  if (!cfg.Headers.empty()) {
    line += ", headers";
    for (const auto& [name, value] : cfg.Headers) line += " " + name;
  }
  return line;
}

// The process that holds a flock on the file at path, from /proc/locks
// (which shows it without taking one), or 0 when none does.
long LockHolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::string locks;
  if (!ReadRegularFile("/proc/locks", 1 << 20, &locks).ok()) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  size_t start = 0;
  while (start < locks.size()) {
    size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(start, end - start);
    start = end + 1;
    long pid = 0;
    char kind[16], device_inode[64];
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %63s", kind, &pid, device_inode) == 3 &&
        std::string_view(kind) == "FLOCK" && std::string(device_inode) + " " == want) {
      return pid;
    }
  }
  return 0;
}

// Opens and closes the metrics listener as a start would open it. A port in
// use by the agent that runs on this state (the one to be restarted with
// the configuration checked) is no fault.
void CheckMetricsAddress(const LinuxConfig& cfg, const Flags& flags, Client* client) {
  AgentMetrics metrics;
  Batcher batcher(client, cfg);
  std::unique_ptr<MetricsExporter> exporter;
  Status s = MetricsExporter::Start(cfg.MetricsAddress, &metrics, &batcher, HealthRule{}, &exporter);
  if (s.ok()) {
    Logf("metrics: %s can be listened on", cfg.MetricsAddress.c_str());
    return;
  }
  const std::string lock_path = flags.state_path + ".lock";
  const long holder = LockHolder(lock_path);
  if (holder != 0 && s.message().find("Address already in use") != std::string::npos) {
    Logf("metrics: %s is in use, by the agent that runs on this state (pid %ld holds %s) or another program",
         cfg.MetricsAddress.c_str(), holder, lock_path.c_str());
    return;
  }
  Fatalf("metrics: %s", s.message().c_str());
}

std::string SourcesLine(const LinuxConfig& cfg) {
  std::string line;
  if (cfg.EnableJournald) line += "journald (" + cfg.JournalReader + " reader, " + cfg.Journal.Describe() + ")";
  if (cfg.EnableAuditd) {
    if (!line.empty()) line += ", ";
    line += "auditd (" + cfg.AuditdLogPath + ", " + cfg.AuditdFormat + ")";
  }
  return line;
}

// Items of a list, each quoted, joined by ", ".
std::string Quoted(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += "\"" + item + "\"";
  }
  return out;
}

// What the audit log's rules leave out; empty when nothing.
std::string AuditSelectionLine(const LinuxConfig& cfg) {
  std::string line;
  for (const auto& [what, items] : {std::pair{"records of type ", &cfg.AuditdExcludeTypes},
                                    std::pair{"events of key ", &cfg.AuditdExcludeKeys},
                                    std::pair{"events of executable ", &cfg.AuditdExcludeExecutables}}) {
    if (items->empty()) continue;
    if (!line.empty()) line += "; ";
    line += what + Quoted(*items);
  }
  return line;
}

// How every event is shaped beyond the default; empty when as by default.
std::string EventShapeLine(const LinuxConfig& cfg) {
  std::string line;
  if (!cfg.ExcludeFields.empty()) line = "members left out " + Quoted(cfg.ExcludeFields);
  if (cfg.TimestampFromRecord) line += std::string(line.empty() ? "" : "; ") + "@timestamp is the record's own time";
  return line;
}

std::string PositionsLine(const std::string& path) {
  struct stat st;
  // Only ENOENT counts as no file; after any other stat error the path still goes to loadState.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return "no file: a start begins with new journal entries and the audit log's end";
  }
  state s = loadState(path);
  std::string line = "journald_cursor ";
  line += s.JournaldCursor.empty() ? "none saved" : "\"" + s.JournaldCursor + "\"";
  line += ", auditd_offset ";
  // Zero is a real offset and prints as "auditd_offset 0"; only a negative one means nothing was
  // saved.
  if (s.Auditd.offset < 0) {
    line += "none saved";
  } else {
    line += std::to_string(s.Auditd.offset);
    if (s.Auditd.file) {
      line += " in " + s.Auditd.file->path + " (inode " + std::to_string(s.Auditd.file->inode) + ")";
    }
  }
  return line;
}

}  // namespace

int RunCheck(const Flags& flags, const char* version) {
  Logf("check: linux-agent %s", version);

  LinuxConfig cfg;
  std::vector<std::string> unknown;
  PassOrExit(LoadStartConfig(flags.config_path, &cfg, &unknown));
  Logf("config %s: ok", flags.config_path.c_str());
  // What a start takes without a word, but is most likely a mistake.
  for (const std::string& key : unknown) {
    Logf("config %s: warning: unknown key \"%s\" is ignored", flags.config_path.c_str(), key.c_str());
  }
  for (const std::string& warning : ServerURLWarnings(cfg.ServerURL)) {
    Logf("config %s: warning: server_url %s", flags.config_path.c_str(), warning.c_str());
  }

  std::unique_ptr<Client> client;
  PassOrExit(BuildStartClient(cfg, &client));
  // The endpoints as the client forms them, shown as its messages show them.
  Logf("client: events to %s, %s%s", RedactURL(cfg.ServerURL + "/v1/events").c_str(), TrustLine(cfg).c_str(),
       ConnectionLine(cfg).c_str());

  PassOrExit(CheckStartSources(cfg));
  Logf("sources: %s", SourcesLine(cfg).c_str());
  if (cfg.EnableAuditd && !AuditSelectionLine(cfg).empty()) {
    Logf("auditd: leaves out %s", AuditSelectionLine(cfg).c_str());
  }
  if (!EventShapeLine(cfg).empty()) Logf("events: %s", EventShapeLine(cfg).c_str());

  if (!cfg.MetricsAddress.empty()) CheckMetricsAddress(cfg, flags, client.get());

  Logf("state %s: %s", flags.state_path.c_str(), PositionsLine(flags.state_path).c_str());

  const StopSignal never;  // the check ends with its one request
  if (Status s = client->SendHeartbeat(never); !s.ok()) Fatalf("heartbeat failed: %s", s.message().c_str());
  Logf("heartbeat to %s: ok", RedactURL(cfg.ServerURL + "/v1/heartbeat").c_str());

  Log("check passed");
  return 0;
}

}  // namespace agent
