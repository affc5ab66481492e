// FileLock: an exclusive flock(2) on a lock file, held as long as the object
// lives (and released by the kernel when the process ends, however it ends).
//
// The lock file is created (mode 0600) when missing and never written or
// removed: its content means nothing, only the lock on it does. Whatever
// else stands at its path (a directory, a FIFO, a socket, a device, a
// symlink, dangling or not) is removed and a lock file made in its place,
// as a file planted there would otherwise keep the lock from being taken;
// a symlink is never followed. A directory that is not empty is left
// alone (the error's errno is ENOTEMPTY).
//
// A lock keeps other processes out only while its path names the locked
// file: once the file is removed (or its directory), another process makes
// a new one and locks that. Intact() tells. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"

namespace agent {

class FileLock {
 public:
  // Takes the lock without waiting. When another process holds it the
  // error's errno is EWOULDBLOCK. replaced, when given, is set to what was
  // removed from the path to make room for the lock file ("a directory",
  // "a FIFO", "a socket", "a device", "a symbolic link"), or left alone.
  static Status Acquire(const std::string& path, std::unique_ptr<FileLock>* out,
                        std::string* replaced = nullptr);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True while the path still names the locked file (compared by device
  // and inode, without following a symlink).
  bool Intact() const;

 private:
  FileLock(int fd, std::string path, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

  ScopedFd fd_;
  const std::string path_;
  const dev_t device_;
  const ino_t inode_;
};

}  // namespace agent
