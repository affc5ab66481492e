// EventSink: where a collector hands its events. The batcher is the one
// sink in the agent; tests use their own.
//
// Submit may block (the batcher's queue is bounded) and never drops an
// event. Any thread may call it.
#pragma once

#include "agents/common/event.h"

namespace agent {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Submit(Event e) = 0;
};

}  // namespace agent
