/*
 * Runs commands and the agent's binary as child processes for tests. Output collects a command's
 * stdout through a pipe, while AgentProcess sends both streams to files, so a test can search them
 * while the agent still runs. RunAgentToExit uses AgentProcess for runs that end by themselves.
 * When a child cannot be started, AgentProcess holds a null pointer, and its calls answer -1 or
 * false.
 */
#include "tests/support/agent_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace agent::testing {

std::string Output(std::vector<std::string> argv) {
  std::unique_ptr<Subprocess> child;
  Subprocess::Options o{.argv = std::move(argv), .stdout_mode = Subprocess::Stream::kPipe};
  if (!Subprocess::Start(o, &child).ok()) return "";
  std::string out;
  char buf[65536];
  // The pipe is read to its end before Wait; a child blocked on a full pipe would otherwise never
  // exit.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  child->Wait();
  return out;
}

std::string AgentProcess::BinaryPath() {
  return std::string(AGENT_BINARY_DIR) + "/agents/linux/linux-agent";
}

AgentProcess::AgentProcess(const TempDir& dir, std::vector<std::string> args,
                           std::vector<std::string> env, std::vector<std::string> command) {
  // The counter is shared by all instances, so two agents in one directory write to agent.0.out
  // and agent.1.out.
  static std::atomic<int> runs{0};
  std::string n = std::to_string(runs++);
  out_path_ = dir.Path("agent." + n + ".out");
  err_path_ = dir.Path("agent." + n + ".err");
  Subprocess::Options o;
  o.argv = command.empty() ? std::vector<std::string>{BinaryPath()} : std::move(command);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // With extra variables, the current environment is copied first and the extras follow it;
  // without any, o.env stays empty.
  if (!env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
    o.env.insert(o.env.end(), env.begin(), env.end());
  }
  o.cwd = dir.path();
  o.stdout_mode = Subprocess::Stream::kFile;
  o.stdout_path = out_path_;
  o.stderr_mode = Subprocess::Stream::kFile;
  o.stderr_path = err_path_;
  if (!Subprocess::Start(o, &child_).ok()) child_.reset();
}

AgentProcess::~AgentProcess() = default;  // Subprocess kills and reaps

pid_t AgentProcess::pid() const { return child_ ? child_->pid() : -1; }
std::string AgentProcess::Stdout() const { return ReadFileOrEmpty(out_path_); }
std::string AgentProcess::Stderr() const { return ReadFileOrEmpty(err_path_); }

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

bool AgentProcess::Signal(int sig) { return child_ && child_->Signal(sig); }

// Returns -1 both when no child was started and when it has not ended in time.
int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (!child_) return -1;
  int status = 0;
  if (!child_->WaitUntil(std::chrono::steady_clock::now() + timeout, &status)) return -1;
  return status;
}

int RunAgentToExit(const TempDir& dir, std::vector<std::string> args, std::string* out,
                   std::string* err, std::chrono::milliseconds timeout) {
  AgentProcess agent(dir, std::move(args));
  int status = agent.Wait(timeout);
  *out = agent.Stdout();
  *err = agent.Stderr();
  return status;
}

}  // namespace agent::testing
