// Selector: waits for whichever of several sources is ready first.
//
// Sources are readiness tests (a queue holding an element, a stop signal
// given) and periodic timers. When several are ready at the moment of
// choosing, one of them is taken at random with equal chance: no source has
// priority, a stop signal included, so a busy source cannot starve another.
//
// Every readiness test must be cheap, must not block, and its source must
// notify the selector's Waker whenever the test may have turned true;
// otherwise Wait can sleep through it. Timers need no waker: Wait sleeps no
// longer than until the earliest one falls due.
//
// Owned and used by one thread; the sources and the waker must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "agents/common/base/periodic_timer.h"
#include "agents/common/base/waker.h"

namespace agent {

class Selector {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Selector(Waker* waker) : waker_(waker), rng_(std::random_device{}()) {}

  // Each returns the source's index, counted from 0 in the order of adding.
  size_t On(std::function<bool()> ready) {
    sources_.push_back(Source{std::move(ready), nullptr});
    return sources_.size() - 1;
  }
  // Choosing a timer takes its tick.
  size_t On(PeriodicTimer* timer) {
    sources_.push_back(Source{nullptr, timer});
    return sources_.size() - 1;
  }

  // Blocks until at least one source is ready and returns the index of one
  // of the ready ones, chosen uniformly at random.
  size_t Wait() {
    for (;;) {
      uint64_t seen = waker_->generation();
      Clock::time_point now = Clock::now();
      Clock::time_point deadline = Clock::time_point::max();
      ready_.clear();
      for (size_t i = 0; i < sources_.size(); ++i) {
        const Source& s = sources_[i];
        if (s.timer != nullptr) {
          if (s.timer->Due(now)) ready_.push_back(i);
          if (s.timer->next() < deadline) deadline = s.timer->next();
        } else if (s.ready()) {
          ready_.push_back(i);
        }
      }
      if (!ready_.empty()) {
        size_t pick = ready_[0];
        if (ready_.size() > 1) {
          pick = ready_[std::uniform_int_distribution<size_t>(0, ready_.size() - 1)(rng_)];
        }
        if (sources_[pick].timer != nullptr) sources_[pick].timer->Take(now);
        return pick;
      }
      waker_->WaitUntil(seen, deadline);
    }
  }

 private:
  struct Source {
    std::function<bool()> ready;  // set for a plain source
    PeriodicTimer* timer;         // set for a timer
  };

  // Constant after construction.
  Waker* const waker_;

  std::minstd_rand rng_;
  std::vector<Source> sources_;
  std::vector<size_t> ready_;  // reused by Wait
};

}  // namespace agent
