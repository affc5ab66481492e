// Env: what the agent's components ask of the operating system that a test
// must be able to control: the steady and the real clock, timed waits, the
// file operations of the audit follower and the resume state, and starting
// a child process. Production hands every component Env::Default();
// tests/support/fake_env.h has a fake with a manual clock.
//
// Every method may be called from any thread at any time. A component keeps
// the Env* it was given and never owns it; the Env outlives it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/subprocess.h"

namespace agent {

class Env {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using RealTime = std::chrono::system_clock::time_point;

  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The real system. Never destroyed.
  static Env* Default();

  virtual SteadyTime SteadyNow() = 0;
  virtual RealTime RealNow() = 0;

  // Waits on cv, whose mutex the caller holds, until it is signalled or the
  // steady clock reaches deadline. May return early without either, so the
  // caller tests its condition again. False once the deadline has passed.
  virtual bool WaitUntil(CondVar* cv, SteadyTime deadline) = 0;
  // Sleeps until the steady clock reaches deadline or stop is given; true
  // when stop was given.
  virtual bool SleepUntil(const StopSignal& stop, SteadyTime deadline) = 0;
  bool SleepFor(const StopSignal& stop, std::chrono::nanoseconds d) { return SleepUntil(stop, SteadyNow() + d); }

  // stat(2) of path, following a symbolic link.
  virtual Status Stat(const std::string& path, struct stat* st) = 0;
  // Opens path read-only, without becoming its controlling terminal and
  // without waiting on a FIFO.
  virtual Status OpenForReading(const std::string& path, ScopedFd* out) = 0;
  // The entries of dir other than "." and "..", each with its lstat(2).
  struct DirEntry {
    std::string name;
    struct stat st;
  };
  virtual Status ListDirectory(const std::string& dir, std::vector<DirEntry>* out) = 0;
  // Replaces the file at path with data, so that a reader or a crash sees
  // either the old file or the whole new one: written to a new file beside
  // it with mode, flushed to the disk, and renamed over path.
  virtual Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) = 0;

  virtual Status StartChild(const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) = 0;
};

}  // namespace agent
