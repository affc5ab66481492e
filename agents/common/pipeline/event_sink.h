// EventSink: where a collector hands its events. The batcher is the one
// sink in the agent; tests use their own.
//
// Submit may block (the batcher's queue is bounded) and never drops an
// event. SubmitAll hands over a group in order, as many Submits would; a
// collector that reads records in bursts uses it so that the hand-over
// between threads costs once per group rather than once per event. Any
// thread may call either.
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
