/*
 * Carries accepted positions from the sinks to the state file. The sinks store into current_ under
 * mu_ and raise changed_; the saver thread copies current_, releases mu_, and writes the copy if
 * it differs from written_. Since written_ has no mutex, Finish joins the saver before using it
 * for the last save.
 */
#include "agents/linux/resume/resume_state.h"

#include <chrono>
#include <utility>

#include "agents/common/base/logger.h"
#include "agents/common/base/thread.h"

namespace agent {
namespace {

// While the positions move, the file is written at most this often.
constexpr std::chrono::seconds kMinInterval(1);
// How often an idle saver makes sure it still holds the state's lock.
constexpr std::chrono::seconds kLockCheckInterval(5);

}  // namespace

// written_ is declared after loaded_ and current_, so it is initialized last and may take the
// argument by move.
ResumeState::ResumeState(Env* env, std::string path, state loaded, AgentMetrics* metrics, StateLock* lock)
    : env_(env),
      path_(std::move(path)),
      metrics_(metrics),
      lock_(lock),
      loaded_(loaded),
      current_(loaded),
      written_(std::move(loaded)) {}

ResumeState::~ResumeState() { stopSaver(); }

template <typename T>
void ResumeState::accept(T state::*position, const T& value) {
  {
    MutexLock lock(&mu_);
    if (current_.*position == value) return;
    current_.*position = value;
    // Only the turn from false to true signals; a flag already raised means the saver has yet to
    // take its snapshot.
    if (std::exchange(changed_, true)) return;
  }
  wake_.Signal();
}

void ResumeState::JournalSink::Accepted(const std::string& cursor) {
  owner_->accept(&state::JournaldCursor, cursor);
}

void ResumeState::AuditSink::Accepted(const AuditdPosition& pos) { owner_->accept(&state::Auditd, pos); }

state ResumeState::Current() const {
  MutexLock lock(&mu_);
  return current_;
}

Status ResumeState::Start() {
  return StartThread("state-saver", [this] { saverLoop(); }, &saver_);
}

void ResumeState::saverLoop() {
  // No save has been tried yet, so the first change is written at once.
  Env::SteadyTime next_save = env_->SteadyNow();
  Env::SteadyTime next_check = next_save + kLockCheckInterval;
  MutexLock lock(&mu_);
  for (;;) {
    while (!stopping_ && !changed_) {
      if (lock_ == nullptr) {
        wake_.Wait();
      } else if (!env_->WaitUntil(&wake_, next_check)) {
        // Released because keepLock works on the lock file and the sinks must not wait for that.
        mu_.Unlock();
        const bool taken = keepLock();
        next_check = env_->SteadyNow() + kLockCheckInterval;
        mu_.Lock();
        if (taken) changed_ = true;
      }
    }
    // Changes that come meanwhile go into the same save.
    while (!stopping_ && env_->WaitUntil(&wake_, next_save)) {
    }
    if (stopping_) return;
    // Cleared under the same hold of mu_ that takes the snapshot, so a later change raises it
    // again and is not lost.
    changed_ = false;
    state snapshot = current_;
    mu_.Unlock();
    if (lock_ != nullptr) {
      keepLock();
      next_check = env_->SteadyNow() + kLockCheckInterval;
    }
    bool failed = false;
    // Compared after keepLock, which may have emptied written_; an empty optional differs from any
    // state, which forces the write.
    if (snapshot != written_) {
      if (save(snapshot)) {
        written_ = std::move(snapshot);
      } else {
        failed = true;
      }
      next_save = env_->SteadyNow() + kMinInterval;
    }
    mu_.Lock();
    if (failed) changed_ = true;  // try again after the interval
  }
}

bool ResumeState::keepLock() {
  bool taken = false;
  if (Status s = lock_->Keep(&taken); !s.ok()) Fatal(s.message());
  if (taken) written_.reset();
  return taken;
}

void ResumeState::stopSaver() {
  {
    MutexLock lock(&mu_);
    // Set under mu_ so that the saver cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
  }
  wake_.SignalAll();
  // Finish and then the destructor both come here; the second time there is nothing left to join.
  if (saver_.joinable()) saver_.join();
}

void ResumeState::Finish() {
  stopSaver();
  // Must come before the comparison below, since a lock taken anew makes the positions due for
  // writing again.
  if (lock_ != nullptr) keepLock();
  state last = Current();
  if (last != written_ && save(last)) written_ = std::move(last);
}

bool ResumeState::save(const state& s) {
  bool ok = saveState(env_, path_, s);
  if (metrics_ != nullptr) {
    (ok ? metrics_->state_saves : metrics_->state_save_failures).fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace agent
