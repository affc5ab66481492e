/*
 * Runs CheckHealth over a table of source states and failure start times, against a fixed clock.
 * Each case fills a new AgentMetrics, so no count carries over to the next, and checks both the
 * verdict and the whole JSON text. A change to member order, spacing or the wording of a reason
 * therefore fails here too.
 */
#include "agents/linux/health.h"

#include <string>

#include "gtest/gtest.h"

namespace agent {
namespace {

constexpr int64_t kNow = 1'800'000'000;

TEST(Health, HealthyWhileEnabledSourcesAreUpAndDeliveriesDoNotFailTooLong) {
  const struct {
    const char* name;
    // Brace order is journald, then auditd, the reverse of the JSON: {false, true} enables auditd
    // alone. failing_for is left at its default of 60s, so a failure of 59s passes and one of 60s
    // does not.
    HealthRule enabled;
    int journal_up, audit_up;
    int64_t failing_since;
    bool ok;
    std::string json;
  } cases[] = {
      {"both up, nothing failing", {true, true}, 1, 1, 0, true,
       R"({"delivery":{"failing_for_seconds":0},"reasons":[],"sources":{"auditd":{"last_accepted":0,"last_read":7,"up":true},)"
       R"("journald":{"last_accepted":0,"last_read":7,"up":true}},"status":"ok"})"},
      {"a source not enabled is not asked about", {false, true}, 0, 1, 0, true,
       R"({"delivery":{"failing_for_seconds":0},"reasons":[],"sources":{"auditd":{"last_accepted":0,"last_read":7,"up":true}},)"
       R"("status":"ok"})"},
      {"the journal down", {true, false}, 0, 0, 0, false,
       R"({"delivery":{"failing_for_seconds":0},"reasons":["journald is down: the journal cannot be read"],)"
       R"("sources":{"journald":{"last_accepted":0,"last_read":7,"up":false}},"status":"unhealthy"})"},
      {"failing for 59s", {false, true}, 0, 1, kNow - 59, true,
       R"({"delivery":{"failing_for_seconds":59},"reasons":[],"sources":{"auditd":{"last_accepted":0,"last_read":7,"up":true}},)"
       R"("status":"ok"})"},
      {"failing for a minute, the audit log gone too", {false, true}, 0, 0, kNow - 60, false,
       R"({"delivery":{"failing_for_seconds":60},"reasons":["auditd is down: the audit log cannot be opened",)"
       R"("no batch accepted for 60s: the server refuses or cannot be reached"],)"
       R"("sources":{"auditd":{"last_accepted":0,"last_read":7,"up":false}},"status":"unhealthy"})"},
      // A clock stepped back counts as no failure yet.
      {"failing since a moment after now", {false, true}, 0, 1, kNow + 5, true,
       R"({"delivery":{"failing_for_seconds":0},"reasons":[],"sources":{"auditd":{"last_accepted":0,"last_read":7,"up":true}},)"
       R"("status":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentMetrics m;
    m.journal.up = c.journal_up;
    m.audit.up = c.audit_up;
    // Set for both sources, even one that is down or not enabled: a down source still shows its
    // last_read. last_accepted stays 0, so swapping the two in the JSON would show.
    m.journal.last_read_unix = 7;
    m.audit.last_read_unix = 7;
    m.delivery.failing_since_unix = c.failing_since;
    Health h = CheckHealth(m, c.enabled, kNow);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.json, c.json);
  }
}

}  // namespace
}  // namespace agent
