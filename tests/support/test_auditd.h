// TestAuditd: a private audit daemon for tests, and the one audit rule a
// test may add: auditd -n -c DIR with its own auditd.conf (its log in DIR,
// the given log_format, no plugins), auditing switched on with auditctl -e 1
// and a rule for each test program only (-F exe=PATH). Everything is undone
// when the object goes: the rules removed, auditing set back to what it was,
// the daemon stopped by its PID (SIGTERM).
//
// Only one audit daemon can run on a host: ready() is false when one runs
// already, when auditd or auditctl is missing, or when the process may not
// control the kernel's audit (no CAP_AUDIT_CONTROL). Tests with a
// TestAuditd run one at a time (RESOURCE_LOCK auditd) and, beside other
// sessions, under flock /tmp/agent-e2e.lock.
//
// Threads: one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/subprocess.h"

namespace agent::testing {

class TestAuditd {
 public:
  // dir: where the configuration and the log go; format: "ENRICHED" or "RAW";
  // program: the path of the only executable whose execve is audited, under
  // key.
  TestAuditd(const std::string& dir, const std::string& format, const std::string& program, const std::string& key);
  // A program's execve audited under a key of its own.
  struct Audited {
    std::string program;
    std::string key;
  };
  TestAuditd(const std::string& dir, const std::string& format, std::vector<Audited> audited);
  ~TestAuditd();
  TestAuditd(const TestAuditd&) = delete;
  TestAuditd& operator=(const TestAuditd&) = delete;

  bool ready() const { return ready_; }
  // Whether a daemon could have been started here: when it could and is
  // not ready, something failed.
  bool available() const { return available_; }
  // Why not, when not ready.
  const std::string& why() const { return why_; }
  std::string log_path() const { return dir_ + "/audit.log"; }

  // Has the daemon rotate its log (audit.log -> audit.log.1), as SIGUSR1
  // asks; true once the new log is there.
  bool Rotate();

 private:
  // A rule's arguments after -a or -d.
  static std::string Rule(const Audited& a);

  const std::string dir_;
  const std::vector<Audited> audited_;
  std::unique_ptr<Subprocess> daemon_;
  size_t rules_added_ = 0;  // audited_'s first ones
  std::string enabled_before_;  // auditctl -s's "enabled", to set back
  bool available_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace agent::testing
