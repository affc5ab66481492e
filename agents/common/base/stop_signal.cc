#include "agents/common/base/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agents/common/base/waker.h"

namespace agent {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without an eventfd the process has run out of descriptors at start-up;
  // nothing sensible can follow.
  if (fd_.get() < 0) std::abort();
}

StopSignal::~StopSignal() = default;

void StopSignal::Give() {
  std::vector<Waker*> wakers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (given_.load(std::memory_order_relaxed)) return;
    given_.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The counter only ever goes from 0 to 1, so this cannot block or fail.
    (void)!::write(fd_.get(), &one, sizeof one);
    wakers = wakers_;
  }
  cv_.notify_all();
  for (Waker* w : wakers) w->Notify();
}

void StopSignal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return given_.load(std::memory_order_acquire); });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return given_.load(std::memory_order_acquire); });
}

void StopSignal::AddWaker(Waker* w) {
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(w);
}

void StopSignal::RemoveWaker(Waker* w) {
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
}

}  // namespace agent
