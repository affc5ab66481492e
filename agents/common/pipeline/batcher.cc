#include "agents/common/pipeline/batcher.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/common/base/periodic_timer.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/thread.h"
#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/retry_schedule.h"

namespace agent {
namespace {

// With jitter, how soon a delivery waiting out its pause tries again once
// the server has been heard from: at a random moment within this.
constexpr std::chrono::nanoseconds kBackSpread = std::chrono::seconds(2);
constexpr size_t kMaxHeldBatches = Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches;
// The longest a delivery whose request is out waits for the next batch
// before it reads the answer: how much later a batch may be acknowledged.
constexpr std::chrono::nanoseconds kAnswerHold = std::chrono::milliseconds(100);

// Tells each sink with events in the batch which of its events are done
// with: accepted by the server, or else refused for good. A sink's events in
// one batch are contiguous (one producing thread per source, a FIFO queue),
// so min and max describe them.
void acknowledge(const std::vector<Event>& batch, bool accepted) {
  struct Range {
    AckSink* sink;
    uint64_t first;
    uint64_t last;
    uint64_t count;
  };
  std::vector<Range> ranges;  // a batch rarely holds more than two sources
  for (const Event& e : batch) {
    if (e.ack_sink() == nullptr) continue;
    auto it = ranges.begin();
    while (it != ranges.end() && it->sink != e.ack_sink()) ++it;
    if (it == ranges.end()) {
      ranges.push_back(Range{e.ack_sink(), e.ack_seq(), e.ack_seq(), 1});
    } else {
      it->first = std::min(it->first, e.ack_seq());
      it->last = std::max(it->last, e.ack_seq());
      ++it->count;
    }
  }
  for (const Range& r : ranges) {
    r.sink->Acknowledge(r.first, r.last);
    SourceMetrics* m = r.sink->metrics();
    if (m == nullptr) continue;
    if (accepted) {
      m->events_accepted.fetch_add(r.count, std::memory_order_relaxed);
      m->last_accepted_unix.store(std::time(nullptr), std::memory_order_relaxed);
    } else {
      m->dropped_too_large.fetch_add(r.count, std::memory_order_relaxed);
    }
  }
}

size_t Footprint(std::span<const Event> events) {
  size_t n = 0;
  for (const Event& e : events) n += e.footprint();
  return n;
}

// The event's source for a log line: its Channel.
std::string SourceOf(const Event& e) {
  std::optional<JsonValue> channel = e.Find("Channel");
  if (channel && channel->is_string() && !channel->as_string().empty()) return channel->as_string();
  return "unnamed";
}

// The queue's events, in a ring that grows up to capacity as they come: going
// in and out costs a move each, and no allocation once it has grown. A slot
// keeps its moved-from event until it is used again.
class EventRing {
 public:
  explicit EventRing(size_t capacity) : capacity_(capacity) {}

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Event& front() { return slots_[head_]; }
  void pop_front() {
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
  }
  // With size() below the capacity.
  void push_back(Event&& e) {
    if (count_ == slots_.size()) grow();
    slots_[slot(count_)] = std::move(e);
    ++count_;
  }

 private:
  size_t slot(size_t i) const {
    size_t at = head_ + i;
    return at < slots_.size() ? at : at - slots_.size();
  }
  void grow() {
    std::vector<Event> bigger(std::min(capacity_, std::max<size_t>(16, 2 * slots_.size())));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[slot(i)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  const size_t capacity_;
  std::vector<Event> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace

// One mutex guards everything that changes: the queue, the batch being
// filled, the batches waiting for a delivery and the counts of what is held.
// Each thread that waits has a condition variable of its own kind, signalled
// only when what it waits for may have come: the loop, the delivery threads,
// the heartbeat thread, and the producers (with Drain) waiting for room.
// Wake-ups asked for while the mutex is held are given once it is released
// (by Locked), so that the thread woken does not at once wait for it.
struct Batcher::Impl {
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Impl* b) ACQUIRE(b->mu) : b_(b) { b_->mu.Lock(); }
    ~Locked() RELEASE() NO_THREAD_SAFETY_ANALYSIS { b_->unlockAndWake(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Impl* const b_;
  };

  Impl(Client* c, const Config& config, Options opts)
      : client(c),
        env(opts.env),
        metrics(opts.metrics),
        cfg(config),
        batch_size(static_cast<size_t>(config.BatchSize)),
        batch_bytes(static_cast<size_t>(config.BatchMaxBytes > 0 ? config.BatchMaxBytes : kDefaultBatchMaxBytes)),
        queue_capacity(4 * batch_size),
        budget_limit(static_cast<size_t>(config.BufferMaxBytes > 0 ? config.BufferMaxBytes : kDefaultBufferMaxBytes)),
        seed_base(std::random_device{}()),
        queue(queue_capacity) {
    MutexLock lock(&mu);
    buf.reserve(batch_size);
  }

  // Gives the wake-ups asked for, before the caller waits itself.
  void wakeLocked() REQUIRES(mu);
  void unlockAndWake() RELEASE(mu);

  Status startThreads();
  void run();
  void deliveryThread();
  void heartbeatThread();

  // Whether bytes more fit the budget: an event larger than the whole of it
  // fits once nothing else is held.
  bool fitsBudgetLocked(size_t bytes) const REQUIRES(mu) {
    return held_bytes == 0 || bytes <= budget_limit - std::min(held_bytes, budget_limit);
  }
  // Takes room for bytes, waiting while it does not fit; false (nothing
  // taken) once closed.
  bool acquireLocked(size_t bytes) REQUIRES(mu);
  // Waits for room in the queue; false once closed.
  bool awaitQueueRoomLocked() REQUIRES(mu);
  void queueLocked(Event&& e) REQUIRES(mu);
  // n submitted events holding bytes of the budget were turned away after
  // the stop.
  void refuseLocked(size_t n, size_t bytes) REQUIRES(mu);

  // Whether an event of json_bytes (its separator included) may join the
  // buffer: a batch exceeds the byte limit only when it is one event alone.
  bool fitsBatchLocked(size_t json_bytes) const REQUIRES(mu) {
    return buf.empty() || buf_json_bytes + json_bytes <= batch_bytes;
  }
  bool fullLocked() const REQUIRES(mu) { return buf.size() >= batch_size || buf_json_bytes >= batch_bytes; }
  // Moves queued events into the buffer until it is full or the next one
  // would take it past the byte limit; then hands it over.
  void takeLocked() REQUIRES(mu);
  // The same for a collector's events, on the collector's thread, while no
  // events are queued (they are older) and a batch may be held. Returns how
  // many of the first ones it took; the rest are to be queued.
  size_t takeDirectLocked(std::span<Event> events) REQUIRES(mu);
  // Hands the buffer over as a batch, when it holds events.
  void flushLocked() REQUIRES(mu);
  // Asks sleeping deliveries for the waiting batches that no delivery
  // under way comes back for: a delivery that is done takes the next
  // waiting batch without sleeping, so while the batches come about as
  // fast as the server answers, one delivery carries them one after the
  // other, with one wake-up a batch (its answer) instead of two, and more
  // join only as batches pile up. With every_batch, a sleeping delivery is
  // asked for each waiting batch: at each batch tick, so that no batch
  // waits behind a slow answer for longer than an interval, and at the
  // stop and the drain.
  void dispatchLocked(bool every_batch) REQUIRES(mu);

  enum class Sent { kAccepted, kTooLarge, kAbandoned };
  // Posts the batch until the server accepts it or refuses it as too large;
  // kAbandoned when the batcher is being destroyed first.
  Sent sendWithRetry(const std::vector<Event>& batch);
  // Between a request going out and its answer being read: waits until a
  // batch is waiting, the drain begins, the batcher is abandoned, or
  // kAnswerHold has passed.
  void awaitNextBatch() EXCLUDES(mu);
  // Waits out a pause before the next attempt, of at least floor; true when
  // abandoned. Cut short when the drain begins (to floor), and, with
  // jitter, when the server is heard from (to a moment within kBackSpread).
  // With jitter the pause is the outage's: the wait ends at its next
  // moment only for the one delivery that takes the probe (*probing).
  // Counted in retries_waiting meanwhile.
  bool waitToRetry(std::chrono::nanoseconds pause, std::chrono::nanoseconds floor, bool* probing) EXCLUDES(mu);
  // With jitter, the pause before a failed delivery's next attempt: the
  // time to the outage's next probe (begun, or stepped on when this
  // delivery was the probe), at least floor.
  std::chrono::nanoseconds outagePauseLocked(std::chrono::nanoseconds floor, bool probing) REQUIRES(mu);
  // The server answered: the outage is over, and deliveries waiting go
  // within kBackSpread.
  void heardFromServerLocked() REQUIRES(mu);
  // The seed of a delivery's retry schedule.
  uint64_t nextSeed() { return seed_base + seeds.fetch_add(1, std::memory_order_relaxed); }
  // Delivers one batch, in halves where the server refuses it as too large;
  // false when abandoned.
  bool deliver(std::vector<Event> batch);
  // Done with events the server accepted, or that it refused for good:
  // acknowledges them and gives their room back.
  void finish(const std::vector<Event>& events, bool accepted) EXCLUDES(mu);

  // Constant after construction.
  Client* const client;
  Env* const env;
  DeliveryMetrics* const metrics;
  const Config cfg;
  const size_t batch_size;
  const size_t batch_bytes;
  const size_t queue_capacity;
  const size_t budget_limit;
  const uint64_t seed_base;
  std::atomic<uint64_t> seeds{0};
  std::atomic<uint64_t> formed{0};  // batches handed over so far
  // How the deliveries wait for an answer, from what the last one saw: for
  // the answer alone while batches come faster than the answers (one is
  // then waiting when the answer comes), or first for the next batch
  // (awaitNextBatch) while the answers come faster, so that a batch costs
  // a delivery one wake-up rather than two.
  std::atomic<bool> hold_for_batch{false};

  // Given by the destructor, with mu held so that a thread that looked
  // under mu and then waits cannot miss it: retry waits and requests under
  // way end.
  StopSignal abandon;

  mutable Mutex mu;
  CondVar loop_wake{&mu};        // stop; an event queued; held below the bound; a producer starved
  CondVar batch_ready{&mu};      // a waiting batch, or abandoned
  CondVar heartbeat_ready{&mu};  // a heartbeat asked for, or abandoned
  CondVar freed{&mu};            // room in the queue or the budget, events done with, or closed
  CondVar retry_wake{&mu};       // the server heard from, the drain begun, or abandoned
  CondVar next_batch{&mu};       // a waiting batch for a delivery awaiting its answer, the drain, or abandoned

  EventRing queue GUARDED_BY(mu);
  // The batch being filled, and the size its JSON array would have: "[",
  // and each event with its "," or "]".
  std::vector<Event> buf GUARDED_BY(mu);
  size_t buf_json_bytes GUARDED_BY(mu) = 1;
  std::deque<std::vector<Event>> waiting GUARDED_BY(mu);  // for the next free delivery
  // Batches handed over and not yet done with: waiting or being delivered.
  size_t held GUARDED_BY(mu) = 0;
  // Footprint of the events submitted and not yet done with.
  size_t held_bytes GUARDED_BY(mu) = 0;
  size_t unfinished GUARDED_BY(mu) = 0;  // events submitted and not yet done with
  size_t refused GUARDED_BY(mu) = 0;     // events submitted after the stop
  size_t starved GUARDED_BY(mu) = 0;     // producers waiting for room in the budget
  size_t dropped GUARDED_BY(mu) = 0;     // events the server refused as too large, each alone
  bool stopping GUARDED_BY(mu) = false;  // Stop was called
  bool closed GUARDED_BY(mu) = false;    // the loop has handed over its last batches
  bool heartbeat_busy GUARDED_BY(mu) = false;  // asked for and not yet finished
  bool draining GUARDED_BY(mu) = false;        // Drain was called
  size_t retry_waiters GUARDED_BY(mu) = 0;     // deliveries waiting out a pause
  size_t idle_deliveries GUARDED_BY(mu) = 0;   // asleep, waiting for a batch
  size_t answer_waiters GUARDED_BY(mu) = 0;    // in awaitNextBatch
  // Of those, asked for a batch and not yet up.
  size_t called_deliveries GUARDED_BY(mu) = 0;
  // How often the server was heard from while deliveries waited (with
  // jitter only).
  uint64_t back_news GUARDED_BY(mu) = 0;
  // With jitter, the failed deliveries share one schedule, the outage's:
  // at each of its moments one of them (the probe) tries again while the
  // others wait, so that an agent asks a server that is down once per
  // pause rather than once per batch, and all go soon once one gets
  // through.
  bool outage GUARDED_BY(mu) = false;
  std::optional<RetrySchedule> outage_schedule GUARDED_BY(mu);
  Env::SteadyTime next_probe GUARDED_BY(mu);
  bool probe_taken GUARDED_BY(mu) = false;
  std::vector<std::thread> threads GUARDED_BY(mu);
  // Wake-ups asked for and not yet given.
  size_t wake_deliveries GUARDED_BY(mu) = 0;
  bool wake_loop GUARDED_BY(mu) = false;
  bool wake_heartbeat GUARDED_BY(mu) = false;
  bool wake_freed GUARDED_BY(mu) = false;
  bool wake_retries GUARDED_BY(mu) = false;
  bool wake_answer_waiter GUARDED_BY(mu) = false;
};

Batcher::Batcher(Client* client, const Config& cfg) : Batcher(client, cfg, Options()) {}

Batcher::Batcher(Client* client, const Config& cfg, Options options)
    : impl_(std::make_unique<Impl>(client, cfg, options)) {}

Batcher::~Batcher() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&impl_->mu);
    impl_->abandon.Give();
    threads.swap(impl_->threads);
  }
  impl_->batch_ready.SignalAll();
  impl_->heartbeat_ready.SignalAll();
  impl_->retry_wake.SignalAll();
  impl_->next_batch.SignalAll();
  for (std::thread& t : threads) t.join();
}

void Batcher::Impl::wakeLocked() {
  for (; wake_deliveries > 0; --wake_deliveries) batch_ready.Signal();
  if (std::exchange(wake_loop, false)) loop_wake.Signal();
  if (std::exchange(wake_heartbeat, false)) heartbeat_ready.Signal();
  if (std::exchange(wake_freed, false)) freed.SignalAll();
  if (std::exchange(wake_retries, false)) retry_wake.SignalAll();
  if (std::exchange(wake_answer_waiter, false)) next_batch.Signal();
}

void Batcher::Impl::unlockAndWake() {
  const size_t deliveries = std::exchange(wake_deliveries, 0);
  const bool loop = std::exchange(wake_loop, false);
  const bool heartbeat = std::exchange(wake_heartbeat, false);
  const bool room = std::exchange(wake_freed, false);
  const bool retries = std::exchange(wake_retries, false);
  const bool answer_waiter = std::exchange(wake_answer_waiter, false);
  mu.Unlock();
  for (size_t i = 0; i < deliveries; ++i) batch_ready.Signal();
  if (loop) loop_wake.Signal();
  if (heartbeat) heartbeat_ready.Signal();
  if (room) freed.SignalAll();
  if (retries) retry_wake.SignalAll();
  if (answer_waiter) next_batch.Signal();
}

bool Batcher::Impl::acquireLocked(size_t bytes) {
  if (!closed && !fitsBudgetLocked(bytes)) {
    // The loop passes its buffer on rather than keep it until it fills.
    ++starved;
    wake_loop = true;
    wakeLocked();
    while (!closed && !fitsBudgetLocked(bytes)) freed.Wait();
    --starved;
  }
  if (closed) return false;
  held_bytes += bytes;
  return true;
}

bool Batcher::Impl::awaitQueueRoomLocked() {
  if (!closed && queue.size() >= queue_capacity) {
    wakeLocked();
    while (!closed && queue.size() >= queue_capacity) freed.Wait();
  }
  return !closed;
}

void Batcher::Impl::queueLocked(Event&& e) {
  // The loop sleeps only after it has seen the queue empty.
  if (queue.empty()) wake_loop = true;
  queue.push_back(std::move(e));
}

void Batcher::Impl::refuseLocked(size_t n, size_t bytes) {
  held_bytes -= bytes;
  refused += n;
  unfinished -= n;
  wake_freed = true;
}

void Batcher::Submit(Event e) {
  Impl& b = *impl_;
  const size_t bytes = e.footprint();
  Impl::Locked lock(&b);
  ++b.unfinished;
  if (!b.acquireLocked(bytes)) {
    b.refuseLocked(1, 0);
  } else if (!b.awaitQueueRoomLocked()) {
    b.refuseLocked(1, bytes);
  } else {
    b.queueLocked(std::move(e));
  }
}

void Batcher::SubmitAll(std::vector<Event>* events) {
  Impl& b = *impl_;
  std::vector<Event>& all = *events;
  Impl::Locked lock(&b);
  b.unfinished += all.size();
  for (size_t next = 0; next < all.size();) {
    if (!b.acquireLocked(all[next].footprint())) {
      b.refuseLocked(all.size() - next, 0);
      break;
    }
    // The events after it that fit take their room at once.
    size_t end = next + 1;
    for (; end < all.size(); ++end) {
      size_t bytes = all[end].footprint();
      if (!b.fitsBudgetLocked(bytes)) break;
      b.held_bytes += bytes;
    }
    next += b.takeDirectLocked(std::span<Event>(all.data() + next, end - next));
    for (; next < end; ++next) {
      if (!b.awaitQueueRoomLocked()) {
        b.refuseLocked(all.size() - next, Footprint(std::span<const Event>(all.data() + next, end - next)));
        next = all.size();
        break;
      }
      b.queueLocked(std::move(all[next]));
    }
  }
  events->clear();
}

void Batcher::Run() { impl_->run(); }

void Batcher::Stop() {
  Impl::Locked lock(impl_.get());
  impl_->stopping = true;
  impl_->wake_loop = true;
}

Batcher::Holding Batcher::holding() const {
  MutexLock lock(&impl_->mu);
  return Holding{
      .events = impl_->unfinished,
      .bytes = impl_->held_bytes,
      .events_bound = (kMaxHeldBatches + 1 + 4) * impl_->batch_size,
      .bytes_bound = impl_->budget_limit,
  };
}

size_t Batcher::Drain(std::chrono::steady_clock::time_point deadline) {
  Impl& b = *impl_;
  MutexLock lock(&b.mu);
  // A delivery waiting out its pause tries again now: the server may well
  // be back, and there is only the grace left to find out.
  if (!b.draining) {
    b.draining = true;
    b.retry_wake.SignalAll();
    b.next_batch.SignalAll();
    b.dispatchLocked(/*every_batch=*/true);
    b.wakeLocked();
  }
  while (b.unfinished > 0 && b.env->WaitUntil(&b.freed, deadline)) {
  }
  return b.unfinished + b.refused;
}

Status Batcher::StartThreads() { return impl_->startThreads(); }

Status Batcher::Impl::startThreads() {
  // The deliveries wait for the abandon signal in libcurl's poll as well.
  if (Status s = abandon.status(); !s.ok()) return s;
  MutexLock lock(&mu);
  // Those started before a failure stay: the destructor ends them.
  for (size_t i = 0; i <= kMaxDeliveries; ++i) {
    std::thread t;
    Status s = i < kMaxDeliveries ? StartThread("delivery", [this] { deliveryThread(); }, &t)
                                  : StartThread("heartbeat", [this] { heartbeatThread(); }, &t);
    if (!s.ok()) return s;
    threads.push_back(std::move(t));
  }
  return Status();
}

void Batcher::Impl::run() {
  bool started;
  {
    MutexLock lock(&mu);
    started = !threads.empty();
  }
  if (!started) {
    if (Status s = startThreads(); !s.ok()) Fatalf("batcher: %s", s.message().c_str());
  }
  const Env::SteadyTime start = env->SteadyNow();
  PeriodicTimer ticker(cfg.BatchInterval(), start);
  // With jitter the first heartbeat comes at a random moment of the first
  // interval, the others one interval after it: agents started together
  // (a fleet rebooted, a package rolled out) do not beat together.
  const std::chrono::nanoseconds hb_offset =
      cfg.RetryJitter ? RetrySchedule(true, nextSeed()).Spread(cfg.HeartbeatInterval()) - cfg.HeartbeatInterval()
                      : std::chrono::nanoseconds::zero();
  PeriodicTimer hb_ticker(cfg.HeartbeatInterval(), start + hb_offset);
  // When several sources are ready, one is taken at random with equal
  // chance: none has priority, the stop included, so a busy one cannot
  // starve another.
  enum Source { kStop, kHeartbeat, kTick, kEvent, kStarved };
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    // Released after every source taken, to give the wake-ups it asked for.
    Locked lock(this);
    const Env::SteadyTime now = env->SteadyNow();
    Source ready[5];
    size_t n = 0;
    if (stopping) ready[n++] = kStop;
    if (hb_ticker.Due(now)) ready[n++] = kHeartbeat;
    if (ticker.Due(now)) ready[n++] = kTick;
    // A delivery that takes held below the bound wakes the loop.
    if (held < kMaxHeldBatches && !queue.empty()) ready[n++] = kEvent;
    // Producers wait for room while the buffer holds events: they go now
    // rather than at the next tick.
    if (starved > 0 && !buf.empty()) ready[n++] = kStarved;
    if (n == 0) {
      env->WaitUntil(&loop_wake, std::min(ticker.next(), hb_ticker.next()));
      continue;
    }
    switch (n == 1 ? ready[0] : ready[std::uniform_int_distribution<size_t>(0, n - 1)(rng)]) {
      case kEvent:
        takeLocked();
        break;
      case kTick:
        ticker.Take(now);
        flushLocked();
        dispatchLocked(/*every_batch=*/true);
        break;
      case kStarved:
        flushLocked();
        break;
      case kHeartbeat:
        // One under way still: skipped rather than stacked up, since a late
        // heartbeat says nothing the next one will not.
        hb_ticker.Take(now);
        if (!heartbeat_busy) heartbeat_busy = wake_heartbeat = true;
        break;
      case kStop:
        // A collector still submitting, or waiting for room, is turned away
        // from now on, and cannot leave events behind in the queue.
        closed = true;
        wake_freed = true;
        flushLocked();
        // takeLocked moves at least one event into an empty buffer.
        while (!queue.empty()) takeLocked();
        flushLocked();
        dispatchLocked(/*every_batch=*/true);
        return;
    }
  }
}

void Batcher::Impl::takeLocked() {
  bool full = false;
  const size_t n = std::min(queue.size(), batch_size - buf.size());
  size_t taken = 0;
  for (; taken < n; ++taken) {
    Event& e = queue.front();
    size_t bytes = e.json_size_bound() + 1;
    if (!fitsBatchLocked(bytes)) {
      full = true;
      break;
    }
    buf_json_bytes += bytes;
    buf.push_back(std::move(e));
    queue.pop_front();
  }
  if (taken > 0) wake_freed = true;
  if (full || fullLocked()) flushLocked();
}

size_t Batcher::Impl::takeDirectLocked(std::span<Event> events) {
  if (closed || !queue.empty()) return 0;
  size_t taken = 0;
  // The same rules as the loop's: events go into the buffer only while
  // fewer than kMaxHeldBatches batches are held.
  while (taken < events.size() && held < kMaxHeldBatches) {
    Event& e = events[taken];
    size_t bytes = e.json_size_bound() + 1;
    if (!fitsBatchLocked(bytes)) {
      flushLocked();
      continue;
    }
    buf_json_bytes += bytes;
    buf.push_back(std::move(e));
    ++taken;
    if (fullLocked()) flushLocked();
  }
  return taken;
}

void Batcher::Impl::flushLocked() {
  if (buf.empty()) return;
  // The batch takes the buffer's events as they lie, and the buffer a new
  // vector: one allocation, and no move of an event.
  std::vector<Event> batch;
  batch.reserve(batch_size);
  batch.swap(buf);
  buf_json_bytes = 1;
  ++held;
  formed.fetch_add(1, std::memory_order_relaxed);
  waiting.push_back(std::move(batch));
  dispatchLocked(/*every_batch=*/false);
}

void Batcher::Impl::dispatchLocked(bool every_batch) {
  // One of them, or the delivery that is done first, reads its answer now
  // and takes the batch.
  if (answer_waiters > 0 && !waiting.empty()) wake_answer_waiter = true;
  // Deliveries with a batch that are not waiting out a pause.
  const size_t under_way = held - waiting.size() - retry_waiters;
  const size_t coming = called_deliveries + (every_batch ? 0 : under_way);
  if (waiting.size() <= coming) return;
  const size_t n = std::min(waiting.size() - coming, idle_deliveries - called_deliveries);
  called_deliveries += n;
  wake_deliveries += n;
}

void Batcher::Impl::deliveryThread() {
  for (;;) {
    std::vector<Event> batch;
    {
      MutexLock lock(&mu);
      while (!abandon.given() && waiting.empty()) {
        ++idle_deliveries;
        batch_ready.Wait();
        --idle_deliveries;
        // Whichever sleeper is up answers a call: one that was not called
        // (woken spuriously) at worst leaves a batch to the next tick.
        if (called_deliveries > 0) --called_deliveries;
      }
      if (abandon.given()) return;
      batch = std::move(waiting.front());
      waiting.pop_front();
    }
    if (!deliver(std::move(batch))) return;
    Locked lock(this);
    // The loop waits on held only while it is at the bound; waking it for
    // every batch would cost a sleeping thread's wake-up per batch.
    if (held-- == kMaxHeldBatches) wake_loop = true;
  }
}

bool Batcher::Impl::deliver(std::vector<Event> batch) {
  // A batch the server refuses as too large is sent again in halves, the
  // earlier half first, down to single events; the server's refusal of a
  // single event is final.
  std::vector<std::vector<Event>> parts;  // the next to send last
  parts.push_back(std::move(batch));
  while (!parts.empty()) {
    std::vector<Event> part = std::move(parts.back());
    parts.pop_back();
    Sent sent = sendWithRetry(part);
    if (sent == Sent::kAbandoned) return false;
    if (sent == Sent::kAccepted && metrics != nullptr) {
      metrics->batches_accepted.fetch_add(1, std::memory_order_relaxed);
    }
    if (sent == Sent::kTooLarge && part.size() > 1) {
      auto middle = part.begin() + static_cast<ptrdiff_t>(part.size() / 2);
      parts.emplace_back(std::make_move_iterator(middle), std::make_move_iterator(part.end()));
      parts.emplace_back(std::make_move_iterator(part.begin()), std::make_move_iterator(middle));
      continue;
    }
    if (sent == Sent::kTooLarge) {
      std::string json;
      (void)AppendEventJson(part.front(), &json);
      size_t so_far;
      {
        MutexLock lock(&mu);
        so_far = ++dropped;
      }
      Logf("dropped one %s event of %zu bytes: the server refuses it as too large (413); %zu dropped so far",
           SourceOf(part.front()).c_str(), json.size(), so_far);
    }
    finish(part, sent == Sent::kAccepted);
  }
  return true;
}

void Batcher::Impl::finish(const std::vector<Event>& events, bool accepted) {
  acknowledge(events, accepted);
  const size_t bytes = Footprint(events);
  Locked lock(this);
  held_bytes -= bytes;
  unfinished -= events.size();
  wake_freed = true;
}

void Batcher::Impl::heardFromServerLocked() {
  outage = false;
  if (retry_waiters > 0) {
    ++back_news;
    wake_retries = true;
  }
}

std::chrono::nanoseconds Batcher::Impl::outagePauseLocked(std::chrono::nanoseconds floor, bool probing) {
  const Env::SteadyTime now = env->SteadyNow();
  if (!outage) {
    outage = true;
    probe_taken = false;
    outage_schedule.emplace(/*jitter=*/true, nextSeed());
    next_probe = now + outage_schedule->Next();
  } else if (probing) {
    probe_taken = false;
    next_probe = now + outage_schedule->Next();
    // The others wait for the probe's outcome.
    wake_retries = true;
  }
  next_probe = std::max(next_probe, now + floor);
  return std::max<std::chrono::nanoseconds>(next_probe - now, std::chrono::nanoseconds::zero());
}

Batcher::Impl::Sent Batcher::Impl::sendWithRetry(const std::vector<Event>& batch) {
  std::optional<RetrySchedule> schedule;  // made at the first failure, without jitter
  bool probing = false;                   // with jitter: this attempt was the outage's probe
  if (cfg.RetryJitter) {
    // A batch formed while the server is failing for others waits with
    // them rather than try at once: the batch ticks of agents started
    // together would otherwise bring them back together.
    std::optional<std::chrono::nanoseconds> pause;
    {
      MutexLock lock(&mu);
      if (outage) pause = std::max<std::chrono::nanoseconds>(next_probe - env->SteadyNow(), std::chrono::nanoseconds::zero());
    }
    if (pause && waitToRetry(*pause, std::chrono::nanoseconds::zero(), &probing)) return Sent::kAbandoned;
  }
  // The batches formed before the wait for the answer began: at the
  // request's start, or at the end of awaitNextBatch.
  uint64_t formed_before = 0;
  const std::function<void()> meanwhile = [&] {
    awaitNextBatch();
    formed_before = formed.load(std::memory_order_relaxed);
  };
  for (;;) {
    formed_before = formed.load(std::memory_order_relaxed);
    Status s = client->SendEventsThen(batch, abandon,
                                      hold_for_batch.load(std::memory_order_relaxed) ? meanwhile : nullptr);
    // A batch formed while this one waited for its answer: answers are the
    // slower.
    hold_for_batch.store(formed.load(std::memory_order_relaxed) == formed_before, std::memory_order_relaxed);
    if (s.ok() || s.IsTooLarge()) {
      // The server answers: whatever failed before is over.
      if (metrics != nullptr && metrics->failing_since_unix.load(std::memory_order_relaxed) != 0) {
        metrics->failing_since_unix.store(0, std::memory_order_relaxed);
      }
      if (cfg.RetryJitter) {
        Locked lock(this);
        heardFromServerLocked();
      }
      return s.ok() ? Sent::kAccepted : Sent::kTooLarge;
    }
    if (abandon.given()) return Sent::kAbandoned;
    if (metrics != nullptr) {
      int64_t none = 0;
      metrics->failing_since_unix.compare_exchange_strong(none, std::time(nullptr), std::memory_order_relaxed);
    }
    std::optional<std::chrono::seconds> asked;
    if (cfg.HonorRetryAfter) asked = s.retry_after();
    const std::chrono::nanoseconds floor =
        asked ? std::min<std::chrono::nanoseconds>(*asked, kMaxRetryAfter) : std::chrono::nanoseconds::zero();
    std::chrono::nanoseconds scheduled, pause;
    // With jitter: a delivery that fails while the outage has a probe to
    // come waits for it rather than trying itself.
    bool waiting_for_probe = false;
    if (cfg.RetryJitter) {
      Locked lock(this);
      waiting_for_probe = outage && !probing;
      scheduled = outagePauseLocked(std::chrono::nanoseconds::zero(), probing);
      pause = outagePauseLocked(floor, /*probing=*/false);
    } else {
      if (!schedule) schedule.emplace(/*jitter=*/false, 0);
      scheduled = schedule->Next();
      pause = std::max(scheduled, floor);
    }
    const char* why = "";
    if (asked && floor > scheduled) {
      why = *asked > kMaxRetryAfter ? ", the most the agent waits, though the server asked for longer (Retry-After)"
                                    : " as the server asked (Retry-After)";
    }
    if (waiting_for_probe) {
      Logf("send failed (%zu events), waiting for the server (next try in %s%s): %s", batch.size(),
           FormatDuration(pause).c_str(), why, s.message().c_str());
    } else {
      Logf("send failed (%zu events), retrying in %s%s: %s", batch.size(), FormatDuration(pause).c_str(), why,
           s.message().c_str());
    }
    probing = false;
    if (waitToRetry(pause, floor, &probing)) return Sent::kAbandoned;
  }
}

bool Batcher::Impl::waitToRetry(std::chrono::nanoseconds pause, std::chrono::nanoseconds floor, bool* probing) {
  if (metrics != nullptr) metrics->retries_waiting.fetch_add(1, std::memory_order_relaxed);
  const Env::SteadyTime start = env->SteadyNow();
  const Env::SteadyTime earliest = start + floor;
  Env::SteadyTime deadline = start + pause;
  Locked lock(this);
  ++retry_waiters;
  // The batches waiting for this delivery to come back go to others.
  dispatchLocked(/*every_batch=*/false);
  wakeLocked();
  // A drain that began before this pause has had its attempt at once; this
  // one keeps to the schedule.
  bool drain_seen = draining;
  uint64_t news_seen = back_news;
  // Free of the outage's probe: at once on the drain, soon on news.
  bool free = !cfg.RetryJitter;
  bool abandoned = false;
  for (;;) {
    if (abandon.given()) {
      abandoned = true;
      break;
    }
    const Env::SteadyTime now = env->SteadyNow();
    if (draining && !drain_seen) {
      drain_seen = true;
      deadline = free ? std::min(deadline, std::max(earliest, now)) : std::max(earliest, now);
      free = true;
    }
    if (back_news != news_seen) {
      news_seen = back_news;
      const Env::SteadyTime soon = std::max(earliest, now + RetrySchedule(true, nextSeed()).Spread(kBackSpread));
      deadline = free ? std::min(deadline, soon) : soon;
      free = true;
    }
    if (!free) {
      if (!outage) {
        // Over, and heard of before this delivery began to wait.
        free = true;
        deadline = std::max(earliest, now);
        continue;
      }
      const Env::SteadyTime due = std::max(next_probe, earliest);
      if (now >= due && !probe_taken) {
        probe_taken = *probing = true;
        break;
      }
      // Until the probe's moment, or, with the probe under way, its outcome.
      env->WaitUntil(&retry_wake, now >= due ? now + kMaxRetryAfter + kMaxRetryStep : due);
      continue;
    }
    if (now >= deadline) break;
    env->WaitUntil(&retry_wake, deadline);
  }
  --retry_waiters;
  if (metrics != nullptr) metrics->retries_waiting.fetch_sub(1, std::memory_order_relaxed);
  return abandoned;
}

void Batcher::Impl::awaitNextBatch() {
  const Env::SteadyTime deadline = env->SteadyNow() + kAnswerHold;
  MutexLock lock(&mu);
  ++answer_waiters;
  while (waiting.empty() && !draining && !abandon.given() && env->WaitUntil(&next_batch, deadline)) {
  }
  --answer_waiters;
}

void Batcher::Impl::heartbeatThread() {
  for (;;) {
    {
      MutexLock lock(&mu);
      while (!abandon.given() && !heartbeat_busy) heartbeat_ready.Wait();
      if (abandon.given()) return;
    }
    Status s = client->SendHeartbeat(abandon);
    {
      // Before the log line, so that whoever has read it knows the next
      // tick asks for a heartbeat again.
      MutexLock lock(&mu);
      heartbeat_busy = false;
    }
    if (!s.ok() && abandon.given()) return;
    if (!s.ok()) Logf("heartbeat failed: %s", s.message().c_str());
    if (s.ok() && cfg.RetryJitter) {
      // The server is back: deliveries waiting out long pauses go soon.
      Locked lock(this);
      heardFromServerLocked();
    }
    if (metrics != nullptr) {
      (s.ok() ? metrics->heartbeats_sent : metrics->heartbeats_failed).fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace agent
