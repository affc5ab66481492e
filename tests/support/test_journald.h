// TestJournald: a systemd-journald for tests on hosts where none runs (a
// container, a CI runner), and a way to write entries into it.
//
// The constructor reuses a journald that already runs; otherwise it starts
// /lib/systemd/systemd-journald by hand (root, with /run/systemd/journal for
// its sockets), without rate limiting so that tests may write bursts, and
// waits until it listens. ready() tells whether a journald listens; owned()
// whether this object started it, which Restart needs: a journald that
// somebody else started is never stopped by a test.
//
// Ownership: the object owns the journald it started and stops it (SIGTERM,
// so its journal files are closed cleanly) when destroyed.
//
// Threads: Send from any thread; the rest from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/status.h"
#include "agents/common/base/subprocess.h"
#include "gtest/gtest.h"

namespace agent::testing {

class TestJournald {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  TestJournald();
  ~TestJournald();
  TestJournald(const TestJournald&) = delete;
  TestJournald& operator=(const TestJournald&) = delete;

  bool ready() const { return Listens(); }
  bool owned() const { return child_ != nullptr; }

  // Kills the journald this object started (SIGKILL: as a crash does) and
  // starts it again; true once the new one listens. False when the journald
  // is not owned.
  bool Restart();

  // True when a journald accepts datagrams on its native socket (a socket
  // file left behind by a dead one refuses them).
  static bool Listens();

  // Writes one entry over journald's native protocol, as sd_journal_send
  // does, to the journald listening on socket. A value holding control
  // bytes goes in the protocol's binary form.
  static Status Send(const Fields& fields, const std::string& socket = "/run/systemd/journal/socket");

 private:
  bool Start();

  std::unique_ptr<Subprocess> child_;
};

// A TestJournald for a whole test program: register one with
// ::testing::AddGlobalTestEnvironment and every test of the program finds a
// journald listening (the host's, or one started before the first test and
// stopped after the last); a program without one fails at once.
class TestJournaldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    journald_ = std::make_unique<TestJournald>();
    ASSERT_TRUE(journald_->ready()) << "no systemd-journald could be started";
  }
  void TearDown() override { journald_.reset(); }

  // Between the first test and the last.
  TestJournald* journald() const { return journald_.get(); }

 private:
  std::unique_ptr<TestJournald> journald_;
};

}  // namespace agent::testing
