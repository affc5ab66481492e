// Waker: lets one thread sleep until any of several sources changes.
//
// Sources (a StopSignal, a BlockingQueue) call Notify() whenever they may
// have become ready. The waiting thread reads generation() before it checks
// its sources and then calls WaitUntil with that generation; a Notify in
// between makes the wait return at once, so no wake-up is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace agent {

class Waker {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++gen_;
    }
    cv_.notify_all();
  }

  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gen_;
  }

  // Returns when the generation differs from seen or the deadline passes.
  void WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return gen_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;  // guarded by mu_
};

}  // namespace agent
