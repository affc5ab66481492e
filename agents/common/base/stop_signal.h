// StopSignal: a one-shot signal. Once given, every waiter sees it at once and
// for good. Give() may be called from any thread, any number of times; only
// the first has an effect. Besides a timed wait it offers a file descriptor
// that becomes readable when the signal is given, for threads that poll(2)
// on other descriptors too.
#pragma once

#include <atomic>
#include <chrono>

#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"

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

 private:
  // Constant after construction.
  const ScopedFd fd_;  // eventfd

  // Set under mu_, so that a waiter cannot miss it; read without.
  std::atomic<bool> given_{false};
  mutable Mutex mu_;
  mutable CondVar cv_{&mu_};
};

}  // namespace agent
