#include "agents/common/base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agents/common/base/file.h"

namespace agent {
namespace {

class PosixEnv final : public Env {
 public:
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  RealTime RealNow() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(CondVar* cv, SteadyTime deadline) override {
    cv->WaitUntil(deadline);
    return std::chrono::steady_clock::now() < deadline;
  }

  bool SleepUntil(const StopSignal& stop, SteadyTime deadline) override {
    return stop.WaitFor(deadline - std::chrono::steady_clock::now());
  }

  Status Stat(const std::string& path, struct stat* st) override {
    if (::stat(path.c_str(), st) != 0) return Status::FromErrno(errno, "stat " + path);
    return Status();
  }

  Status OpenForReading(const std::string& path, ScopedFd* out) override {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return Status::FromErrno(errno, "open " + path);
    *out = std::move(fd);
    return Status();
  }

  Status ListDirectory(const std::string& dir, std::vector<DirEntry>* out) override {
    out->clear();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return Status::FromErrno(errno, "open " + dir);
    errno = 0;
    while (struct dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry{e->d_name, {}};
      // An entry removed since readdir saw it is simply not listed.
      if (::fstatat(::dirfd(d.get()), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) out->push_back(std::move(entry));
      errno = 0;
    }
    if (errno != 0) return Status::FromErrno(errno, "read " + dir);
    return Status();
  }

  Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override {
    // The rename would put a regular file in the place of whatever is at the
    // path: a device (/dev/zero, as root) or a FIFO is left alone.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Status::Error("replace " + path + ": not a regular file");
    }
    std::string tmp = path + ".tmp";
    // Always a new file of our own: whatever is left at the temporary path
    // (an earlier attempt's remains, or a symlink or hard link planted there
    // to have the agent overwrite another file) is removed, and the file is
    // created only if nothing has taken its place since.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Status::FromErrno(errno, "unlink " + tmp);
    ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Status::FromErrno(errno, "open " + tmp);
    // Without the flush, a power loss soon after the rename can leave an
    // empty file on ext4 and others: the rename may reach the disk before
    // the data.
    if (!WriteAll(fd.get(), data)) return Status::FromErrno(errno, "write " + tmp);
    if (::fdatasync(fd.get()) != 0) return Status::FromErrno(errno, "sync " + tmp);
    if (!fd.Close()) return Status::FromErrno(errno, "close " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Status::FromErrno(errno, "rename " + tmp);
    return Status();
  }

  Status StartChild(const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) override {
    return Subprocess::Start(options, out);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* const env = new PosixEnv;
  return env;
}

}  // namespace agent
