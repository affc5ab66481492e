#include "agents/common/base/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

namespace agent {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without an eventfd the process has run out of descriptors at start-up;
  // nothing sensible can follow.
  if (fd_.get() < 0) std::abort();
}

void StopSignal::Give() {
  {
    MutexLock lock(&mu_);
    if (given_.load(std::memory_order_relaxed)) return;
    given_.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The counter only ever goes from 0 to 1, so this cannot block or fail.
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  cv_.SignalAll();
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(&mu_);
  while (!given()) {
    if (!cv_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
  return given();
}

}  // namespace agent
