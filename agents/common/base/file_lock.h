// FileLock: an exclusive flock(2) on a lock file, held as long as the object
// lives (and released by the kernel when the process ends, however it ends).
//
// The lock file is created (mode 0600) when missing and never written or
// removed: its content means nothing, only the lock on it does. A symlink at
// its path is refused rather than followed. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>

#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"

namespace agent {

class FileLock {
 public:
  // Takes the lock without waiting. When another process holds it the
  // error's errno is EWOULDBLOCK.
  static Status Acquire(const std::string& path, std::unique_ptr<FileLock>* out);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  ScopedFd fd_;
};

}  // namespace agent
