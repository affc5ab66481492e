// JournalNamespace: a systemd-journald of its own journal namespace
// (`systemd-journald NAME`, read with `journalctl --namespace=NAME`),
// started and owned by a test. Killing, restarting, rotating and vacuuming
// it touches neither the host's journald nor other tests' entries, so these
// cases run beside a journald that the session shares.
//
// The namespace's journal files live under /var/log/journal (or /run/log/
// journal) in "<machine-id>.NAME"; its sockets in /run/systemd/journal.NAME.
// The rate limit is off, so bursts are stored whole.
//
// Ownership: the object owns its journald and removes the namespace's
// files, sockets and settings when destroyed.
// Threads: Send from any thread; the rest from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/status.h"
#include "agents/common/base/subprocess.h"
#include "tests/support/test_journald.h"

namespace agent::testing {

class JournalNamespace {
 public:
  // A name of the form "agt<pid>x<n>", unique within the machine. With
  // start false, nothing runs until Start(). settings are lines added to
  // the [Journal] section of its journald.conf (SystemMaxFileSize=1M for
  // frequent rotation, say).
  explicit JournalNamespace(bool start = true, const std::string& settings = "");
  ~JournalNamespace();
  JournalNamespace(const JournalNamespace&) = delete;
  JournalNamespace& operator=(const JournalNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Starts the journald; true once it listens.
  bool Start();
  // SIGKILL, as a crash; a later Start finds its active file unclean and
  // begins a new one.
  void Kill();
  bool Restart() {
    Kill();
    return Start();
  }

  Status Send(const TestJournald::Fields& fields) const;
  // journalctl --namespace=NAME followed by args; its standard output.
  std::string Journalctl(std::vector<std::string> args) const;
  // Makes journald archive its active file and begin a new one.
  bool Rotate() const;
  // Removes archived files until only the active one is left.
  bool Vacuum() const;
  // The path of the file journald writes to now ("" when none).
  std::string ActiveFile() const;
  // The paths of its archived files, oldest first.
  std::vector<std::string> ArchivedFiles() const;

 private:
  std::string Directory(const std::string& root) const;

  std::string name_;
  std::unique_ptr<Subprocess> journald_;
};

}  // namespace agent::testing
