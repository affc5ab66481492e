// The start-up steps that a real start and the check (-check, check.h)
// share, in the order both take them. Each returns the very line a failed
// step logs before the process exits with status 1, so that a check fails
// with the text the agent would fail with:
//   "config error: <loadConfig's error>"
//   "client error: <NewClient's error>"
//   "config: enable_journald and/or enable_auditd must be true"
// Plain functions, for the entry's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/common/pipeline/client.h"
#include "agents/common/base/status.h"
#include "agents/linux/linux_config.h"

namespace agent {

// unknown_keys as for loadConfig.
Status LoadStartConfig(const std::string& path, LinuxConfig* cfg, std::vector<std::string>* unknown_keys = nullptr);
// Reads the CA file when one is configured; touches no network. metrics,
// when given, is where the client counts; heartbeat_members, when given,
// what its heartbeats carry besides the agent's id and system.
Status BuildStartClient(const LinuxConfig& cfg, std::unique_ptr<Client>* out,
                        DeliveryMetrics* metrics = nullptr, HeartbeatMembers heartbeat_members = nullptr);
Status CheckStartSources(const LinuxConfig& cfg);

}  // namespace agent
