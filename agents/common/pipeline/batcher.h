// Batcher: gathers submitted events into batches of at most BatchSize events
// and BatchMaxBytes of JSON (a larger batch is one event alone), delivers
// each with retries (1s, 2s, 4s ... up to 1m0s between attempts; a 413 sends
// the batch again in halves, down to a single event, which is dropped), and
// sends heartbeats. With cfg.RetryJitter the pauses are drawn at random
// (retry_schedule.h), the failed deliveries share one probe of the server,
// the first heartbeat comes at a random moment of its interval, and an
// accepted heartbeat or batch sends the waiting deliveries within 2 s; with
// cfg.HonorRetryAfter a 429 or 503's Retry-After is a floor under the next
// pause. Submit waits while the queue (4 x BatchSize events), the
// held batches (kMaxDeliveries + kMaxWaitingBatches) or the memory budget
// (BufferMaxBytes) is full; after Stop it takes nothing and returns at once.
//
// The owner keeps the client, the Env and the metrics alive for the
// batcher's life. Submit and SubmitAll from any thread, also before Run;
// StartThreads at most once, before Run; Run once, on a thread of its own;
// Stop, Drain and holding() from any thread. The owner destroys the batcher
// only after Run has returned (or never started); the destructor cuts short
// retry waits and requests under way and joins every thread it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "agents/common/base/env.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/pipeline/config.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"
#include "agents/common/pipeline/metrics.h"

namespace agent {

class Batcher : public EventSink {
 public:
  static constexpr size_t kMaxDeliveries = 4;
  static constexpr size_t kMaxWaitingBatches = 4;

  struct Options {
    // The clock of the batch and heartbeat timers, of Drain's deadline and
    // of the waits between attempts.
    Env* env = Env::Default();
    // Where deliveries and heartbeats are counted; nullptr: nowhere.
    DeliveryMetrics* metrics = nullptr;
  };

  // cfg's BatchSize and both intervals must be at least 1; BufferMaxBytes
  // and BatchMaxBytes below 1 take their defaults. Starts nothing.
  Batcher(Client* client, const Config& cfg);
  Batcher(Client* client, const Config& cfg, Options options);
  ~Batcher() override;
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  void Submit(Event e) override;
  void SubmitAll(std::vector<Event>* events) override;
  // Starts the delivery and heartbeat threads, so that a thread the system
  // refuses is a start-up error; Run starts them itself when nobody has.
  Status StartThreads();
  // The loop; returns after Stop, once the buffer and the queue are handed
  // to the deliveries.
  void Run();
  void Stop();
  // Waits until every event submitted has been accepted by the server or
  // the deadline (on the Env's steady clock) has passed; returns how many
  // are not yet accepted, those refused after the stop included. The
  // deliveries waiting out a pause try again at once, then keep to their
  // schedule.
  size_t Drain(std::chrono::steady_clock::time_point deadline);

  // The events submitted and not yet done with, the bytes of the budget
  // they take, and the bounds on both (the one on events leaves out a
  // collector's group being handed over).
  struct Holding {
    size_t events = 0;
    size_t bytes = 0;
    size_t events_bound = 0;
    size_t bytes_bound = 0;
  };
  Holding holding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
