// ByteBudget: bytes held by several producers at once, under one limit that
// producers wait for.
//
// A producer takes room before it hands something over and the consumer
// gives it back once that is done with; while the next item does not fit,
// the producer waits, without a time-out. An item larger than the whole
// limit still goes, alone: it fits once nothing else is held, and while it
// is held nothing else fits.
//
// A consumer that is done for good closes the budget: producers waiting for
// room, and those that come later, then take nothing and learn so at once.
//
// A consumer that sits on items until it has enough of them (the batcher's
// buffer) learns from starved() that producers wait for room, so that it can
// pass on what it holds; a registered Waker is notified whenever a producer
// begins to wait.
//
// Any thread may call any method. Registered wakers must outlive the budget.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "agents/common/base/waker.h"

namespace agent {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes room for the longest run of items 0, 1, ... count-1 (item i of
  // size size_of(i)) that fits, waiting while not even item 0 fits; returns
  // its length, at least 1 when count is, unless the budget is closed (0).
  // Items that fit together are taken under one lock.
  template <typename SizeOf>
  size_t AcquirePrefix(size_t count, SizeOf size_of) {
    if (count == 0) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    size_t first = size_of(size_t{0});
    if (!closed_ && !Fits(first)) {
      ++waiting_;
      for (Waker* w : wakers_) w->Notify();
      room_.wait(lock, [&] { return closed_ || Fits(first); });
      --waiting_;
    }
    if (closed_) return 0;
    held_ += first;
    size_t n = 1;
    for (; n < count; ++n) {
      size_t bytes = size_of(n);
      if (!Fits(bytes)) break;
      held_ += bytes;
    }
    return n;
  }

  // False when the budget is closed: nothing was taken.
  bool Acquire(size_t bytes) {
    return AcquirePrefix(1, [bytes](size_t) { return bytes; }) == 1;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    room_.notify_all();
  }

  void Release(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ -= bytes;
    }
    room_.notify_all();
  }

  size_t held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

  // Whether a producer is waiting for room.
  bool starved() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_ > 0;
  }

  void AddWaker(Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }

 private:
  bool Fits(size_t bytes) const { return held_ == 0 || bytes <= limit_ - std::min(held_, limit_); }

  // Constant after construction.
  const size_t limit_;

  mutable std::mutex mu_;
  std::condition_variable room_;
  // Guarded by mu_.
  size_t held_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
  std::vector<Waker*> wakers_;
};

}  // namespace agent
