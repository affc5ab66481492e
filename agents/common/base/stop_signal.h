// StopSignal: a one-shot signal. Once given, every waiter sees it at once and
// for good. Give() may be called from any thread, any number of times; only
// the first has an effect. Besides a timed wait it offers a file descriptor
// that becomes readable when the signal is given, for threads that poll(2)
// on other descriptors too.
//
// The system may refuse that descriptor (the process is at its limit of
// open files): the signal still works for given() and WaitFor, but fd() is
// -1 and status() says why. An owner whose waiters poll fd() checks
// status() before it starts them.
#pragma once

#include <atomic>
#include <chrono>

#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/status.h"

namespace agent {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Give();
  bool given() const { return given_.load(std::memory_order_acquire); }

  // True when the signal was given within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Readable (POLLIN) once the signal has been given; never read from it.
  int fd() const { return fd_.get(); }
  // Whether fd() could be had.
  Status status() const;

 private:
  // Constant after construction.
  const ScopedFd fd_;  // eventfd
  const int fd_errno_;  // why there is no fd_; 0 when there is

  // Set under mu_, so that a waiter cannot miss it; read without.
  std::atomic<bool> given_{false};
  mutable Mutex mu_;
  mutable CondVar cv_{&mu_};
};

}  // namespace agent
