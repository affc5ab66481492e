/*
 * Turns the current counters into a verdict and a hand-built JSON summary. Each enabled source
 * adds its JSON entry and, when down, a reason; a delivery failure that has lasted long enough
 * adds one more. The verdict is whether the list of reasons stayed empty, so a further check only
 * has to push a reason before that point.
 */
#include "agents/linux/health.h"

#include <vector>

#include "agents/common/base/json.h"

namespace agent {

Health CheckHealth(const AgentMetrics& m, const HealthRule& enabled, int64_t now_unix) {
  Health h;
  std::vector<std::string> reasons;
  std::string sources;
  const struct {
    const char* name;
    bool enabled;
    const SourceMetrics* counts;
    const char* down;
  } all[] = {
      // In key order.
      {"auditd", enabled.auditd, &m.audit, "auditd is down: the audit log cannot be opened"},
      {"journald", enabled.journald, &m.journal, "journald is down: the journal cannot be read"},
  };
  for (const auto& s : all) {
    if (!s.enabled) continue;
    const bool up = s.counts->up.load(std::memory_order_relaxed) != 0;
    if (!up) reasons.push_back(s.down);
    if (!sources.empty()) sources += ',';
    sources += '"';
    sources += s.name;
    sources += "\":{\"last_accepted\":" + std::to_string(s.counts->last_accepted_unix.load(std::memory_order_relaxed)) +
               ",\"last_read\":" + std::to_string(s.counts->last_read_unix.load(std::memory_order_relaxed)) +
               ",\"up\":" + (up ? "true" : "false") + "}";
  }
  const int64_t since = m.delivery.failing_since_unix.load(std::memory_order_relaxed);
  // A since of 0 marks no failure running; without that test the age would be now_unix itself.
  const int64_t failing_for = since == 0 || now_unix < since ? 0 : now_unix - since;
  // Testing since matters when the limit is 0s, as a 400ms heartbeat interval gives (800ms cut to
  // whole seconds): 0 >= 0 would report a failure with none running.
  if (since != 0 && failing_for >= enabled.failing_for.count()) {
    reasons.push_back("no batch accepted for " + std::to_string(failing_for) + "s: the server refuses or cannot be reached");
  }
  h.ok = reasons.empty();
  h.json = "{\"delivery\":{\"failing_for_seconds\":" + std::to_string(failing_for) + "},\"reasons\":[";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) h.json += ',';
    AppendJsonString(reasons[i], &h.json);
  }
  h.json += "],\"sources\":{" + sources + "},\"status\":" + (h.ok ? "\"ok\"" : "\"unhealthy\"") + "}";
  return h;
}

}  // namespace agent
