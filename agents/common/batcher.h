// Batcher: gathers submitted events into batches, delivers each batch with
// retries, and sends heartbeats.
//
// Collectors hand events over with Submit (blocking while the queue of
// 4 x BatchSize events is full; nothing is ever dropped). Run is the loop:
// it sends a batch when BatchSize events are buffered or the batch interval
// ticks, and starts a heartbeat on every heartbeat tick. A delivery retries
// without limit, waiting 1s, 2s, 4s ... up to 1m0s between attempts. Once the
// server has accepted a batch, each event's AckSink is told.
//
// Bounded resources: at most kMaxDeliveries batches are being delivered at
// once and at most kMaxWaitingBatches more wait for a free delivery thread;
// while both are full the loop takes no events from the queue (so Submit
// waits) but still serves ticks, heartbeats and the stop signal.
//
// Threads: Submit from any thread; Run once, on its own thread; Stop and
// Drain from the entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "agents/common/client.h"
#include "agents/common/config.h"
#include "agents/common/event.h"
#include "agents/common/event_sink.h"

namespace agent {

class Batcher : public EventSink {
 public:
  static constexpr size_t kMaxDeliveries = 4;
  static constexpr size_t kMaxWaitingBatches = 4;

  struct Options {
    // How a delivery waits between attempts; tests replace it to check the
    // delays without waiting. Empty: really sleep.
    std::function<void(std::chrono::nanoseconds)> sleep;
  };

  Batcher(Client* client, const Config& cfg);  // NewBatcher
  Batcher(Client* client, const Config& cfg, Options options);
  ~Batcher() override;

  void Submit(Event e) override;
  void Run();
  // Gives the stop signal and returns at once. The loop then hands its
  // buffer and every event still queued to deliveries, in batches of at
  // most BatchSize, and returns.
  void Stop();
  // Waits until every event submitted has been delivered or the deadline has
  // passed; returns the number of events not delivered.
  size_t Drain(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
