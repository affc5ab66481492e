/*
 * Offers one event in two forms, a flag with a condition variable for timed waits and an eventfd
 * for poll. The first Give sets both under the mutex, and later calls return early.
 */
#include "agents/common/base/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

// fd_ is declared before fd_errno_ and so initialized first; errno is then still the one eventfd
// left.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fd_errno_(fd_.get() < 0 ? errno : 0) {}

Status StopSignal::status() const {
  return fd_errno_ == 0 ? Status() : Status::FromErrno(fd_errno_, "eventfd");
}

void StopSignal::Give() {
  {
    MutexLock lock(&mu_);
    if (given_.load(std::memory_order_relaxed)) return;
    given_.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The counter only ever goes from 0 to 1, so this cannot block or fail.
    if (fd_.get() >= 0) (void)!::write(fd_.get(), &one, sizeof one);
  }
  cv_.SignalAll();
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(&mu_);
  while (!given()) {
    // A wake-up without the flag set loops again with the same deadline, so spurious wake-ups do
    // not lengthen the wait.
    if (!cv_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return given();
}

}  // namespace agent
