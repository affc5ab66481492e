#include "agents/common/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace agent {
namespace {

const char* Describe(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a device";
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Status FileLock::Acquire(const std::string& path, std::unique_ptr<FileLock>* out, std::string* replaced) {
  // Each round either locks the regular file at the path or removes one
  // thing that stands in its place; a path that keeps changing under the
  // rounds is someone else's doing.
  for (int round = 0; round < 8; ++round) {
    // Read-only is enough for flock and writes nothing; O_NONBLOCK keeps a
    // FIFO at the path from holding the open up, and O_NOFOLLOW makes a
    // symlink fail with ELOOP, dangling or not.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    if (fd.get() < 0) {
      // ELOOP: a symlink; EISDIR: a directory; ENXIO: a socket.
      if (errno != ELOOP && errno != EISDIR && errno != ENXIO) return Status::FromErrno(errno, "open " + path);
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Status::FromErrno(errno, "stat " + path);
      }
      if (S_ISREG(st.st_mode)) continue;
    } else {
      if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, "stat " + path);
      if (S_ISREG(st.st_mode)) {
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
          if (errno != EINTR) return Status::FromErrno(errno, "lock " + path);
        }
        // Between the open and the lock, another process may have put a new
        // file in its place (one removing what it took for a planted file,
        // or the holder of a lock it found removed): only the file the path
        // still names keeps others out.
        struct stat now;
        if (::lstat(path.c_str(), &now) == 0 && SameFile(now, st)) {
          out->reset(new FileLock(fd.release(), path, st.st_dev, st.st_ino));
          return Status();
        }
        continue;
      }
      fd.reset(-1);
    }
    // Not a regular file: out of the way with it, as the state's temporary
    // file is made afresh whatever stands at its path.
    // A directory that is not empty stays (ENOTEMPTY): what it holds is not
    // the agent's to remove.
    if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
      return Status::FromErrno(errno, "remove " + path);
    }
    if (replaced != nullptr) *replaced = Describe(st.st_mode);
  }
  return Status::Error("lock " + path + ": what stands at the path keeps changing");
}

bool FileLock::Intact() const {
  struct stat now;
  return ::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_;
}

}  // namespace agent
