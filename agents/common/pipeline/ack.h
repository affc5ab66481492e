// Acknowledgement of delivered events, and the accepted position of a source.
// A collector numbers the events it hands over (Track) with their positions;
// the batcher calls Acknowledge once the server has accepted a batch, whose
// events of one source form a contiguous range (one producing thread a
// source, a first-in first-out queue); batches complete in any order.
// Accepted() is the position below which every tracked event has been
// accepted (the start position until then): where a restarted agent reads
// again. Each move also goes to the tracker's PositionSink, if any (the
// resume state). A sink may name its source's counters (metrics.h), which
// the batcher moves.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/metrics.h"

namespace agent {

class AckSink {
 public:
  explicit AckSink(SourceMetrics* metrics = nullptr) : metrics_(metrics) {}
  virtual ~AckSink() = default;
  // Every sequence number in [first, last] has been accepted by the server.
  virtual void Acknowledge(uint64_t first, uint64_t last) = 0;

  // The counters of the source whose events these are, or nullptr.
  SourceMetrics* metrics() const { return metrics_; }

 private:
  SourceMetrics* const metrics_;
};

// Where a source's accepted position goes each time it moves.
template <typename Pos>
class PositionSink {
 public:
  virtual ~PositionSink() = default;
  // Every event of the source up to pos has been accepted. Calls come one at
  // a time and in the order the position moved, under the tracker's lock: an
  // implementation must be quick and must not call back into the tracker.
  virtual void Accepted(const Pos& pos) = 0;
};

// Pos is the source's position type (a journal cursor, an audit log offset).
// Thread-safe: the collector calls Track and Accepted, delivery threads call
// Acknowledge.
template <typename Pos>
class AckTracker : public AckSink {
 public:
  // sink and metrics, when given, must outlive the tracker.
  explicit AckTracker(Pos start, PositionSink<Pos>* sink = nullptr, SourceMetrics* metrics = nullptr)
      : AckSink(metrics), sink_(sink), accepted_(std::move(start)) {}

  // Records the position just past the next event; returns its sequence
  // number for Event::set_origin. An event whose record carries no position
  // of its own passes std::nullopt: accepting it moves nothing.
  uint64_t Track(std::optional<Pos> pos) {
    MutexLock lock(&mu_);
    pending_.push_back(Entry{std::move(pos), false});
    return next_seq_++;
  }

  // Track for a group of events at once, under one lock: records the
  // position just past each, in order, and returns the first one's sequence
  // number; the others' follow on from it.
  uint64_t TrackAll(std::span<const Pos> positions) {
    MutexLock lock(&mu_);
    for (const Pos& pos : positions) pending_.push_back(Entry{pos, false});
    uint64_t first = next_seq_;
    next_seq_ += positions.size();
    return first;
  }

  // A range acknowledged again, or of events no longer pending, changes
  // nothing.
  void Acknowledge(uint64_t first, uint64_t last) override {
    MutexLock lock(&mu_);
    bool moved = false;
    if (first <= base_seq_ && last >= base_seq_) {
      // The usual case, batches accepted in order: the range takes the
      // oldest pending events off at once, and the accepted position is the
      // last of theirs that has one.
      const size_t n = last - base_seq_ >= pending_.size() ? pending_.size() : last - base_seq_ + 1;
      for (size_t i = n; i-- > 0;) {
        if (pending_[i].pos) {
          accepted_ = std::move(*pending_[i].pos);
          moved = true;
          break;
        }
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      base_seq_ += n;
    } else {
      for (uint64_t s = first; s <= last; ++s) {
        if (s < base_seq_ || s - base_seq_ >= pending_.size()) continue;
        pending_[s - base_seq_].accepted = true;
      }
    }
    // Later ranges accepted earlier may follow on now.
    while (!pending_.empty() && pending_.front().accepted) {
      if (pending_.front().pos) {
        accepted_ = std::move(*pending_.front().pos);
        moved = true;
      }
      pending_.pop_front();
      ++base_seq_;
    }
    if (moved && sink_ != nullptr) sink_->Accepted(accepted_);
  }

  // Moves the accepted position to pos. Meant for when the source itself
  // moves while nothing is pending (a follower that learns its start offset,
  // or starts over in a new file); events still pending are unaffected and
  // move it again as they are accepted.
  void Rebase(Pos pos) {
    MutexLock lock(&mu_);
    accepted_ = std::move(pos);
    if (sink_ != nullptr) sink_->Accepted(accepted_);
  }

  Pos Accepted() const {
    MutexLock lock(&mu_);
    return accepted_;
  }

 private:
  struct Entry {
    std::optional<Pos> pos;
    bool accepted;
  };

  // Constant after construction.
  PositionSink<Pos>* const sink_;

  mutable Mutex mu_;
  Pos accepted_ GUARDED_BY(mu_);
  std::deque<Entry> pending_ GUARDED_BY(mu_);  // pending_[i] has sequence number base_seq_ + i
  uint64_t base_seq_ GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace agent
