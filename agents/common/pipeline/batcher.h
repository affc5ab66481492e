// Batcher: gathers submitted events into batches, delivers each batch with
// retries, and sends heartbeats.
//
// Collectors hand events over with Submit or SubmitAll, which wait while the
// queue of 4 x BatchSize events is full, or while the events held take
// BufferMaxBytes of memory (below). Run is the loop: it
// hands the buffered events over as one batch when BatchSize of them are
// buffered, when their JSON array reaches BatchMaxBytes (or the next event
// would take it past that: a batch is larger only when it is one event
// alone), or when the batch interval ticks (a tick with nothing buffered
// sends nothing), and asks for a heartbeat on every heartbeat tick. Neither timer
// ticks at start: the first tick of each comes one full period after Run
// starts, and a size flush does not move the batch timer. When several of
// the stop signal, the two timers and the queue are ready at once, the loop
// picks one at random.
//
// A group handed over with SubmitAll skips the queue while nothing is
// queued and fewer than kMaxDeliveries + kMaxWaitingBatches batches are
// held: the collector's own thread adds it to the batch being filled, by
// the same rules, and hands full batches to the deliveries. A busy
// collector's batches then go out without a wake-up of the loop's thread
// for every group. What cannot go so (events queued before it, the bound
// reached) is queued, behind what is queued already, so a source's events
// stay in order either way.
//
// A delivery posts its batch and, while that fails, logs
//   "send failed (N events), retrying in 2s: <the client's error>"
// and tries the same batch again after 1s, 2s, 4s, 8s, 16s, 32s, then 1m0s
// between every further attempt, without limit. A batch that the server
// refuses as too large (413) is sent again at once in two halves, the
// earlier first, each delivered by the same rules, down to single events; a
// single event refused so is dropped, with
//   "dropped one <Channel> event of <n> bytes: the server refuses it as too
//    large (413); <count> dropped so far"
// and counts as done (acknowledged), so that the sources' positions move
// past it. Once the server has accepted
// a batch, each AckSink with events in it is told the range of its events'
// sequence numbers (one call per sink), and only then are the events counted
// as delivered. A failed heartbeat logs "heartbeat failed: <error>" and is not
// tried again.
//
// Bounded resources, however long the server is down:
//  - Threads: Run starts kMaxDeliveries delivery threads and one heartbeat
//    thread, and no more. A heartbeat tick while the previous heartbeat is
//    still under way is skipped rather than stacked up: heartbeats say "alive
//    now", and a late one says nothing the next one will not.
//  - Memory, in bytes: the events submitted and not yet done with (queued,
//    buffered, in batches waiting or being delivered) take at most
//    BufferMaxBytes, counted as Event::footprint (their encoded members,
//    index and record). Submit waits for room; an event larger than the
//    whole budget waits until nothing else is held and then goes alone.
//    A delivery whose events the client cannot read out as it sends them
//    (compressed, or not built in one run) also holds its batch's encoded
//    body (at most BatchMaxBytes, or one event) while it posts it.
//  - Memory, in events: at most kMaxDeliveries batches are being delivered
//    and at most kMaxWaitingBatches more wait for a free delivery thread.
//    While that many are held the loop takes no events from the queue, so
//    the queue fills and Submit waits, but it still serves ticks, heartbeats
//    and the stop signal. Events held are therefore also at most
//      (kMaxDeliveries + kMaxWaitingBatches + 1 + 4) x BatchSize
//    (batches, the buffer, the queue), plus at shutdown the final batches
//    made from the buffer and the queue, which the bound does not hold back.
//    A collector that hands over groups holds one group more (at most 128
//    events for the agent's own).
//
// Shutdown: Stop gives the loop's stop signal. The loop then closes its
// queue, hands its buffer and every event queued to deliveries, in batches
// of at most BatchSize, and returns. From then on Submit and SubmitAll take
// nothing and return at once, also those waiting for room, so a collector
// can always stop; what they were given counts as undelivered. Drain waits
// for the deliveries and the deliveries already under way. Destroying the batcher abandons the batches not yet accepted:
// retry waits end at once, and an attempt under way is waited for (the
// client bounds each request in time).
//
// Threads: Submit from any thread, also before Run starts; StartThreads at
// most once and before Run, on the thread that later starts Run; Run once,
// on a thread of its own; Stop and Drain from any thread. The owner destroys the
// batcher only after Run has returned (or when Run never started).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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
    // How a delivery waits between attempts; tests replace it to check the
    // delays without waiting. Empty: really sleep (cut short when the
    // batcher is destroyed).
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Where deliveries and heartbeats are counted (and, through each
    // event's AckSink, what became of every source's events); must outlive
    // the batcher. nullptr: nothing is counted.
    DeliveryMetrics* metrics = nullptr;
  };

  // client must outlive the batcher. cfg's BatchSize and both intervals
  // must be at least 1 (the configuration loader sees to that);
  // BufferMaxBytes and BatchMaxBytes below 1 take their defaults.
  // Starts nothing and sends nothing.
  Batcher(Client* client, const Config& cfg);
  Batcher(Client* client, const Config& cfg, Options options);
  ~Batcher() override;
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  void Submit(Event e) override;
  void SubmitAll(std::vector<Event>* events) override;
  // Starts the delivery and heartbeat threads. The entry calls it at
  // start-up, so that a thread the system refuses is a start-up error; Run
  // starts them itself when nobody has (and ends the process if it cannot).
  // Once only, before Run.
  Status StartThreads();
  // Returns only after Stop.
  void Run();
  // Gives the stop signal and returns at once.
  void Stop();
  // Waits until every event submitted has been accepted by the server or the
  // deadline has passed; returns the number of events not yet accepted
  // (queued, buffered or in a batch, or refused after the stop).
  size_t Drain(std::chrono::steady_clock::time_point deadline);

  // What the batcher holds now: the events submitted and not yet done with
  // (queued, buffered, in batches), and the bytes of the budget they take;
  // with the bounds on both (see above; the one on events leaves out a
  // collector's group being handed over). For metrics: each value is read
  // on its own. Any thread.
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
