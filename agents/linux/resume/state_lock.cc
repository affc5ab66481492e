#include "agents/linux/resume/state_lock.h"

#include <cerrno>
#include <utility>

#include "agents/common/base/logger.h"

namespace agent {
namespace {

// What the system refuses when it is short of it, not what the state's
// directory is like: a start-up error like a thread it refuses.
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace

StateLock::StateLock(const std::string& state_path) : state_path_(state_path), path_(state_path + ".lock") {}

Status StateLock::acquire(Status* without) {
  std::string replaced;
  Status s = FileLock::Acquire(path_, &lock_, &replaced);
  if (!replaced.empty()) Logf("state: replaced %s at %s with a lock file", replaced.c_str(), path_.c_str());
  if (s.sys_errno() == EWOULDBLOCK) {
    return Status::Error("state: " + state_path_ + " is in use by another agent, which holds " + path_);
  }
  *without = std::move(s);
  return Status();
}

Status StateLock::Take() {
  Status without;
  if (Status s = acquire(&without); !s.ok()) return s;
  if (lock_ != nullptr) return Status();
  if (OutOfResources(without.sys_errno()) || without.sys_errno() == ENOTEMPTY) {
    return Status::Error("state: cannot take the lock: " + without.message());
  }
  Logf("state: running without the lock (%s): a second agent on %s would not be refused",
       without.message().c_str(), state_path_.c_str());
  return Status();
}

Status StateLock::Keep(bool* taken) {
  *taken = false;
  if (lock_ != nullptr && lock_->Intact()) return Status();
  const bool lost = lock_ != nullptr;
  // The old lock keeps nobody out any more; a new one is taken at the path.
  lock_.reset();
  Status without;
  if (Status s = acquire(&without); !s.ok()) return s;
  if (lock_ != nullptr) {
    *taken = true;
    if (lost) {
      Logf("state: the lock file %s was removed; took the lock again", path_.c_str());
    } else {
      Logf("state: took the lock %s", path_.c_str());
    }
  } else if (lost) {
    Logf("state: the lock file %s was removed; running without the lock (%s)", path_.c_str(),
         without.message().c_str());
  }
  return Status();
}

}  // namespace agent
