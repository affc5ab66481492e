// PeriodicTimer: ticks at fixed intervals from its start, the first tick one
// full period after the start.
//
// The timer does not run by itself: its reader asks whether a tick is due.
// A tick that fell due while the reader was busy is still there when it
// asks; ticks that fell due in the meantime beyond that one are dropped, and
// the schedule stays on the multiples of the period from the start.
//
// Plain data for the one thread that reads it.
#pragma once

#include <chrono>

namespace agent {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // period must be positive.
  PeriodicTimer(std::chrono::nanoseconds period, Clock::time_point start)
      : period_(period), next_(start + period) {}

  // When the next tick falls (or fell) due.
  Clock::time_point next() const { return next_; }

  bool Due(Clock::time_point now) const { return now >= next_; }

  // Takes the due tick, dropping the ones due since; the next tick is the
  // first one of the schedule after now. Returns false when none was due.
  bool Take(Clock::time_point now) {
    if (now < next_) return false;
    next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace agent
