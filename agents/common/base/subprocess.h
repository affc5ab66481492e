// Subprocess: one child process, owned for its whole life. Start runs a
// program directly (no shell; looked up on PATH unless its name holds a '/';
// one that cannot be run is an error from Start) with its standard streams
// tied to the null device, a pipe, the parent's own or a file. Every
// descriptor made here is close-on-exec, and the child starts with an empty
// signal mask and default dispositions. The object owns the child and its
// output pipe; destroying it kills a child still running (SIGKILL) and reaps
// it. Signal from any thread, also during a Wait, and never once the child
// is reaped (so never to a reused pid); Wait and WaitUntil from one thread at
// a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"

namespace agent {

class Subprocess {
 public:
  enum class Stream { kNull, kPipe, kInherit, kFile };
  struct Options {
    std::vector<std::string> argv;  // argv[0] searched on PATH unless it contains '/'
    std::vector<std::string> env;   // "K=V" entries replacing the environment; empty = inherit
    std::string cwd;                // empty = inherit
    // kPipe is only for stdout, kFile only for stdout and stderr; stdin
    // takes kNull or kInherit.
    Stream stdin_mode = Stream::kNull, stdout_mode = Stream::kPipe, stderr_mode = Stream::kNull;
    std::string stdout_path, stderr_path;  // for kFile (created/truncated, 0644)
  };

  // On success *out owns the running child.
  static Status Start(const Options& options, std::unique_ptr<Subprocess>* out);

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the output pipe, -1 unless stdout_mode is kPipe.
  int stdout_fd() const { return stdout_fd_.get(); }

  // Sends sig to the child. False, and nothing sent, once it has been reaped.
  bool Signal(int sig);
  // Blocks until the child has exited, reaps it and returns its wait status.
  // Later calls return the same status at once.
  int Wait();
  // Like Wait, but gives up at deadline: false (and the child still owned,
  // unreaped) on time-out.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, int* status);

  // A wait status in words: "exit status 1", "signal: killed".
  static std::string DescribeStatus(int status);

 private:
  Subprocess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  // Blocks (without reaping) until the child can be reaped; with no_hang,
  // only looks. True when it has exited.
  bool Exited(bool no_hang);
  // Reaps an exited child under mu_, so that Signal sees reaped_ first.
  int Reap();

  // Constant after construction.
  const pid_t pid_;
  const ScopedFd stdout_fd_;

  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
};

}  // namespace agent
