/*
 * Puts the name of the failed step in front of the loader's or the client factory's error, and
 * refuses a configuration that enables neither source.
 */
#include "agents/linux/startup.h"

#include <utility>

namespace agent {

Status LoadStartConfig(const std::string& path, LinuxConfig* cfg, std::vector<std::string>* unknown_keys) {
  return loadConfig(path, cfg, unknown_keys).Wrap("config error");
}

Status BuildStartClient(const LinuxConfig& cfg, std::unique_ptr<Client>* out, DeliveryMetrics* metrics,
                        HeartbeatMembers heartbeat_members) {
  return NewClient(cfg, "linux", out, metrics, std::move(heartbeat_members)).Wrap("client error");
}

Status CheckStartSources(const LinuxConfig& cfg) {
  // One source is enough; only both flags false give the error.
  if (cfg.EnableJournald || cfg.EnableAuditd) return Status();
  return Status::Error("config: enable_journald and/or enable_auditd must be true");
}

}  // namespace agent
