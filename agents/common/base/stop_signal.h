// StopSignal: a one-shot signal. Once given, every waiter sees it at once and
// for good. Give() may be called from any thread, any number of times; only
// the first has an effect.
//
// Besides blocking waits it offers a file descriptor that becomes readable
// when the signal is given, for threads that poll(2) on other descriptors
// too. Waker (see waker.h) lets a multi-source wait be woken by it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "agents/common/base/scoped_fd.h"

namespace agent {

class Waker;

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Give();
  bool given() const { return given_.load(std::memory_order_acquire); }

  // Blocks until given. WaitFor returns true when the signal was given within d.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Readable (POLLIN) once the signal has been given; never read from it.
  int fd() const { return fd_.get(); }

  // w is notified when the signal is given. w must outlive this signal or
  // be removed first.
  void AddWaker(Waker* w);
  void RemoveWaker(Waker* w);

 private:
  // Constant after construction.
  const ScopedFd fd_;  // eventfd

  std::atomic<bool> given_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Waker*> wakers_;  // guarded by mu_
};

}  // namespace agent
