// Test helpers for running the built linux-agent as an operator would: the
// agent as a child process in a temporary directory (test.h), its standard
// output and error captured in files of that directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/subprocess.h"
#include "tests/support/test.h"

namespace agent::testing {

// Runs argv (looked up on PATH) to its end and returns its standard output,
// or "" when it cannot start.
std::string Output(std::vector<std::string> argv);

class AgentProcess {
 public:
  static std::string BinaryPath();

  // Starts the agent with args, in dir (its working directory); standard
  // output and error go to files of their own in dir, one pair per run, so
  // a restarted agent's log starts empty. env entries ("K=V") are added to
  // the inherited environment. command, when given, is run in place of this
  // build's agent, args after it: another agent binary, or a wrapper such as
  // valgrind followed by one.
  AgentProcess(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
               std::vector<std::string> command = {});
  ~AgentProcess();  // SIGKILL and reap if still running

  bool started() const { return child_ != nullptr; }
  pid_t pid() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  bool Signal(int sig);
  // The wait status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);

 private:
  std::string out_path_, err_path_;  // constant after construction
  std::unique_ptr<Subprocess> child_;
};

// Runs the agent to its end (a start-up exit) and returns its wait status,
// with its output in *out and *err.
int RunAgentToExit(const TempDir& dir, std::vector<std::string> args, std::string* out,
                   std::string* err, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace agent::testing
