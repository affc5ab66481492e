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
//
// The elements lie in a ring that grows, up to the capacity, as they come,
// so that going in and out costs a move each and no allocation once it has
// grown. A slot keeps its element's moved-from value until it is used
// again. T must be default-constructible and move-assignable.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "agents/common/base/waker.h"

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
      not_full_.wait(lock, [&] { return closed_ || count_ < capacity_; });
      if (closed_) return false;
      PushLocked(std::move(value));
      // A multi-source consumer only sleeps after it has seen the queue
      // empty, so the step from empty is the only one it needs to hear of.
      if (count_ == 1) wakers = wakers_;
    }
    not_empty_.notify_one();
    for (Waker* w : wakers) w->Notify();
    return true;
  }

  // Moves the elements of values into the queue in order, waiting for room
  // as Put does. A group goes in under one lock and with one wake-up
  // wherever it fits at once. Returns how many went in: all of them unless
  // the queue was closed, and then the rest are left untouched.
  size_t PutAll(std::span<T> values) {
    size_t next = 0;
    while (next < values.size()) {
      std::vector<Waker*> wakers;
      {
        std::unique_lock<std::mutex> lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || count_ < capacity_; });
        if (closed_) return next;
        if (count_ == 0) wakers = wakers_;
        while (next < values.size() && count_ < capacity_) PushLocked(std::move(values[next++]));
      }
      not_empty_.notify_all();
      for (Waker* w : wakers) w->Notify();
    }
    return next;
  }

  // The same for *values, which it leaves empty. Returns how many elements
  // the closed queue refused: those are left in *values, in order.
  size_t PutAll(std::vector<T>* values) {
    size_t put = PutAll(std::span<T>(*values));
    values->erase(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(put));
    return values->size();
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
    not_empty_.wait(lock, [&] { return count_ > 0; });
    T value = std::move(ring_[head_]);
    PopLocked();
    // Unlocked before waking a producer, so the producer does not wake only
    // to block on mu_.
    lock.unlock();
    not_full_.notify_one();
    return value;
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
    while (taken < n && count_ > 0 && accept(static_cast<const T&>(ring_[head_]))) {
      out->push_back(std::move(ring_[head_]));
      PopLocked();
      ++taken;
    }
    lock.unlock();
    if (taken > 0) not_full_.notify_all();
    return taken;
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == 0;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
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
  // With mu_ held and count_ < capacity_.
  void PushLocked(T&& value) {
    if (count_ == ring_.size()) GrowLocked();
    size_t slot = head_ + count_;
    if (slot >= ring_.size()) slot -= ring_.size();
    ring_[slot] = std::move(value);
    ++count_;
  }

  // With mu_ held and count_ > 0: the head's slot is left to be reused.
  void PopLocked() {
    if (++head_ == ring_.size()) head_ = 0;
    --count_;
  }

  // With mu_ held and the ring full: twice the room, up to the capacity,
  // the elements moved over in order.
  void GrowLocked() {
    std::vector<T> bigger(std::min(capacity_, std::max<size_t>(16, 2 * ring_.size())));
    for (size_t i = 0; i < count_; ++i) {
      size_t slot = head_ + i;
      if (slot >= ring_.size()) slot -= ring_.size();
      bigger[i] = std::move(ring_[slot]);
    }
    ring_.swap(bigger);
    head_ = 0;
  }

  // Constant after construction.
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  // Guarded by mu_. The elements are ring_[head_], ring_[head_ + 1], ...,
  // count_ of them, wrapping around at the end of ring_.
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::vector<Waker*> wakers_;
};

}  // namespace agent
