// SteadyLoad: writes at a steady rate on a thread of its own, for the
// end-to-end tests that put the agent under load. Made, stopped and
// destroyed on the test's thread; count() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace agent::testing {

// Calls emit(n) for n = 0, 1, 2, ... at a steady rate on a thread of its
// own until stopped. emit returns false when the write did not happen; the
// same n is tried again on the next round.
class SteadyLoad {
 public:
  SteadyLoad(double per_second, std::function<bool(int64_t)> emit)
      : thread_([this, per_second, emit = std::move(emit)](std::stop_token stop) {
          const auto start = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            double due = per_second * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            while (count_ < due && !stop.stop_requested() && emit(count_)) count_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~SteadyLoad() { Stop(); }

  // Returns how many were written.
  int64_t Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return count_;
  }
  int64_t count() const { return count_; }

 private:
  std::atomic<int64_t> count_{0};
  std::jthread thread_;
};

}  // namespace agent::testing
