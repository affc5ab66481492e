// StateLock: one agent per state file. A second agent on the same file
// would ship every event again and overwrite the first one's positions with
// its own, so the agent holds an flock on "<state>.lock" (FileLock) for as
// long as it runs.
//
// Take() at start-up fails, with the line the start ends with (status 1),
// when another agent holds the lock, when the system refuses a descriptor
// or memory for it, or when a directory that is not empty stands at its
// path. Anything else planted there is replaced by a lock file (said in a
// line). When the lock cannot be had otherwise (a missing, read-only or
// foreign directory, which mostly keeps the state from being saved as well)
// the agent runs without it, and says so.
//
// Keep(), now and then while the agent runs, notices a lock file that was
// removed or replaced (the lock on it then keeps nobody out any more) and
// takes the lock again, or for the first time when the agent ran without
// it; each change is said in a line. It fails, with the line to end the
// process with, when another agent has taken the lock meanwhile: this one
// must then write no more positions.
//
// Take() first, then Keep() from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "agents/common/base/file_lock.h"
#include "agents/common/base/status.h"

namespace agent {

class StateLock {
 public:
  explicit StateLock(const std::string& state_path);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  Status Take();
  // *taken is set when the lock was taken anew by this call.
  Status Keep(bool* taken);

  bool held() const { return lock_ != nullptr; }

 private:
  // An error when another agent holds the lock; otherwise the lock is
  // held, or *without says why not.
  Status acquire(Status* without);

  const std::string state_path_;
  const std::string path_;
  std::unique_ptr<FileLock> lock_;
};

}  // namespace agent
