#include "agents/linux/check.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "agents/common/pipeline/client.h"
#include "agents/common/base/logger.h"
#include "agents/common/pipeline/server_url.h"
#include "agents/linux/linux_config.h"
#include "agents/linux/startup.h"
#include "agents/linux/resume/state_file.h"

namespace agent {
namespace {

void PassOrExit(const Status& s) {
  if (!s.ok()) Fatal(s.message());
}

std::string TrustLine(const LinuxConfig& cfg) {
  if (cfg.InsecureSkipVerify) return "certificates not verified (insecure_skip_verify)";
  if (!cfg.CACertPath.empty()) return "certificates verified against " + cfg.CACertPath;
  return "certificates verified against the system's roots";
}

std::string SourcesLine(const LinuxConfig& cfg) {
  std::string line;
  if (cfg.EnableJournald) line += "journald (" + cfg.JournalReader + " reader)";
  if (cfg.EnableAuditd) {
    if (!line.empty()) line += ", ";
    line += "auditd (" + cfg.AuditdLogPath + ", " + cfg.AuditdFormat + ")";
  }
  return line;
}

std::string PositionsLine(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return "no file: a start begins with new journal entries and the audit log's end";
  }
  state s = loadState(path);
  std::string line = "journald_cursor ";
  line += s.JournaldCursor.empty() ? "none saved" : "\"" + s.JournaldCursor + "\"";
  line += ", auditd_offset ";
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
  PassOrExit(LoadStartConfig(flags.config_path, &cfg));
  Logf("config %s: ok", flags.config_path.c_str());

  std::unique_ptr<Client> client;
  PassOrExit(BuildStartClient(cfg, &client));
  // The endpoints as the client forms them, shown as its messages show them.
  Logf("client: events to %s, %s", RedactURL(cfg.ServerURL + "/v1/events").c_str(), TrustLine(cfg).c_str());

  PassOrExit(CheckStartSources(cfg));
  Logf("sources: %s", SourcesLine(cfg).c_str());

  Logf("state %s: %s", flags.state_path.c_str(), PositionsLine(flags.state_path).c_str());

  const StopSignal never;  // the check ends with its one request
  if (Status s = client->SendHeartbeat(never); !s.ok()) Fatalf("heartbeat failed: %s", s.message().c_str());
  Logf("heartbeat to %s: ok", RedactURL(cfg.ServerURL + "/v1/heartbeat").c_str());

  Log("check passed");
  return 0;
}

}  // namespace agent
