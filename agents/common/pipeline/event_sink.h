// EventSink: where a collector hands its events; the batcher is the
// agent's one sink. Submit may wait (for room in a bounded queue) and keeps
// every event it is given while the sink runs; a stopped sink takes nothing
// and returns at once. SubmitAll hands over a group in order, as many
// Submits would, at the cost of one hand-over between threads for the
// group. Any thread may call either.
#pragma once

#include <utility>
#include <vector>

#include "agents/common/pipeline/event.h"

namespace agent {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Submit(Event e) = 0;
  // Leaves *events empty.
  virtual void SubmitAll(std::vector<Event>* events) {
    for (Event& e : *events) Submit(std::move(e));
    events->clear();
  }
};

}  // namespace agent
