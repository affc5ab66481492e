// BlockingQueue: a bounded first-in, first-out queue between threads.
//
// Put waits while the queue is full and Take waits while it is empty, both
// without a time-out. A consumer that waits on several sources at once (see
// selector.h) uses TakeUpTo instead and registers a Waker, which is notified
// whenever the queue goes from empty to holding an element.
//
// A consumer that is done for good closes the queue: from then on nothing
// more goes in, and producers waiting for room return at once, dropping
// what they were given. What was queued before stays to be taken.
//
// Any thread may call any method. Registered wakers must outlive the queue
// or be removed first.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/common/waker.h"

namespace agent {

template <typename T>
class BlockingQueue {
 public:
  // capacity must be at least 1.
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when the queue is closed and value was dropped.
  bool Put(T value) {
    std::vector<Waker*> wakers;
    {
      std::unique_lock<std::mutex> lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
      // A multi-source consumer only sleeps after it has seen the queue
      // empty, so the step from empty is the only one it needs to hear of.
      if (items_.size() == 1) wakers = wakers_;
    }
    not_empty_.notify_one();
    for (Waker* w : wakers) w->Notify();
    return true;
  }

  // Puts the elements of *values in order, waiting for room as Put does,
  // and leaves *values empty. A group goes in under one lock and with one
  // wake-up wherever it fits at once. Returns how many elements the closed
  // queue refused: those are left in *values, in order.
  size_t PutAll(std::vector<T>* values) {
    size_t next = 0;
    while (next < values->size()) {
      std::vector<Waker*> wakers;
      {
        std::unique_lock<std::mutex> lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) {
          values->erase(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(next));
          return values->size();
        }
        if (items_.empty()) wakers = wakers_;
        while (next < values->size() && items_.size() < capacity_) items_.push_back(std::move((*values)[next++]));
      }
      not_empty_.notify_all();
      for (Waker* w : wakers) w->Notify();
    }
    values->clear();
    return 0;
  }

  // Refuses every later Put and PutAll, and ends the waits of those under
  // way.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
  }

  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return PopLocked(lock);
  }

  // Moves up to n elements from the head to the end of *out; never waits.
  // Returns how many it moved.
  size_t TakeUpTo(size_t n, std::vector<T>* out) {
    return TakeWhile(n, out, [](const T&) { return true; });
  }

  // The same, stopping before the first element for which accept(element)
  // is false. accept is called in order, under the queue's lock (so it must
  // not use the queue), each element after the ones before it were moved.
  template <typename Accept>
  size_t TakeWhile(size_t n, std::vector<T>* out, Accept accept) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t taken = 0;
    while (taken < n && !items_.empty() && accept(static_cast<const T&>(items_.front()))) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken;
    }
    lock.unlock();
    if (taken > 0) not_full_.notify_all();
    return taken;
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.empty();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  void AddWaker(Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }

  void RemoveWaker(Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }

 private:
  // Unlocks before waking a producer, so the producer does not wake only to
  // block on mu_.
  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Constant after construction.
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;          // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::vector<Waker*> wakers_;  // guarded by mu_
};

}  // namespace agent
