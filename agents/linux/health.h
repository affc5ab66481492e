// Health: whether the agent is shipping, judged from its metrics. Healthy
// while every enabled source is up (journalctl started, the audit log open)
// and deliveries have not been failing for two heartbeat intervals or longer
// (a minute by default) without a batch accepted in between; nothing
// waiting to be sent counts as healthy.
// The verdict comes with a small JSON summary for /health and, when asked
// for, the heartbeat.
//
// Plain functions over the atomics of AgentMetrics; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agents/linux/agent_metrics.h"

namespace agent {

struct HealthRule {
  // The enabled sources.
  bool journald = false;
  bool auditd = false;
  // How long deliveries may fail before the agent is unhealthy.
  std::chrono::seconds failing_for{60};
};

// The rule for a configuration.
inline HealthRule HealthRuleFor(bool journald, bool auditd, std::chrono::nanoseconds heartbeat_interval) {
  return {journald, auditd, std::chrono::duration_cast<std::chrono::seconds>(2 * heartbeat_interval)};
}

struct Health {
  bool ok = true;
  // {"delivery":{"failing_for_seconds":N},"reasons":[...],
  //  "sources":{"auditd":{"last_accepted":T,"last_read":T,"up":B},...},
  //  "status":"ok"|"unhealthy"}, the enabled sources only, times in Unix
  //  seconds (0: never), members in key order.
  std::string json;
};

Health CheckHealth(const AgentMetrics& metrics, const HealthRule& rule, int64_t now_unix);

}  // namespace agent
