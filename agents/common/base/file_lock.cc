#include "agents/common/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace agent {

Status FileLock::Acquire(const std::string& path, std::unique_ptr<FileLock>* out) {
  // Read-only is enough for flock and writes nothing; O_NONBLOCK keeps a
  // FIFO planted at the path from holding the open up.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Status::FromErrno(errno, "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Status::FromErrno(errno, "lock " + path);
  }
  out->reset(new FileLock(fd.release()));
  return Status();
}

}  // namespace agent
