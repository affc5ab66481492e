// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the annotations that let clang check, at compile time, which lock guards
// what (thread_annotations.h). Every lock in the tree is one of these.
//
// A CondVar is bound to one Mutex for its life and is waited on with that
// mutex held. Timed waits take a deadline on the steady clock; a component
// that must run on a fake clock waits through Env::WaitUntil instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agents/common/base/thread_annotations.h"

namespace agent {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex (checked nowhere else).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The caller holds mu() (as in LevelDB, not checked: the analysis cannot
  // tell that mu() is the mutex the caller locked). May return spuriously.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed without a wake-up.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

  Mutex* mu() const { return mu_; }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace agent
