#include "agents/common/pipeline/batcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/blocking_queue.h"
#include "agents/common/pipeline/byte_budget.h"
#include "agents/common/base/logger.h"
#include "agents/common/base/periodic_timer.h"
#include "agents/common/pipeline/selector.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/base/thread.h"
#include "agents/common/base/waker.h"

namespace agent {
namespace {

constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(60);
constexpr size_t kMaxHeldBatches = Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches;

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

}  // namespace

struct Batcher::Impl {
  Impl(Client* c, const Config& config, Options opts)
      : client(c),
        cfg(config),
        options(std::move(opts)),
        batch_size(static_cast<size_t>(config.BatchSize)),
        batch_bytes(static_cast<size_t>(config.BatchMaxBytes > 0 ? config.BatchMaxBytes : kDefaultBatchMaxBytes)),
        metrics(options.metrics),
        budget_limit(static_cast<size_t>(config.BufferMaxBytes > 0 ? config.BufferMaxBytes : kDefaultBufferMaxBytes)),
        budget(budget_limit),
        in(static_cast<size_t>(4 * config.BatchSize)) {
    in.AddWaker(&loop_waker);
    stop.AddWaker(&loop_waker);
    budget.AddWaker(&loop_waker);
    buf.events.reserve(batch_size);
  }

  // The events of the next batch, and the size its JSON array would have.
  struct Buffer {
    std::vector<Event> events;
    size_t json_bytes = 1;  // "[", and each event with its "," or "]"
  };

  Status startThreads();
  void run();
  // Moves up to n queued events into the buffer, flushing it when it
  // reaches the batch size or the byte limit, or when the next event would
  // take it past the byte limit; returns how many it moved. With buf_mu
  // held.
  size_t takeLocked(size_t n);
  // The same for a collector's events, on the collector's thread: while no
  // events are queued (they go first, being older) and a batch may be held,
  // the events go straight into the buffer. Returns how many of the first
  // ones it took; the rest are to be queued.
  size_t takeDirect(std::span<Event> events);
  // Whether an event of json_bytes (its separator included) may join the
  // buffer: a batch exceeds the byte limit only when it is one event alone.
  // With buf_mu held.
  bool fitsLocked(size_t json_bytes) const {
    return buf.events.empty() || buf.json_bytes + json_bytes <= batch_bytes;
  }
  // Whether the buffer has reached the batch size or the byte limit. With
  // buf_mu held.
  bool fullLocked() const { return buf.events.size() >= batch_size || buf.json_bytes >= batch_bytes; }
  // Hands the buffer over as a batch, when it holds events. With buf_mu
  // held.
  void flushLocked();
  void flush();
  bool buffered();
  // n submitted events holding bytes of the budget were turned away after
  // the stop.
  void refuse(size_t n, size_t bytes);
  void deliveryThread();
  void heartbeatThread();
  enum class Sent { kAccepted, kTooLarge, kAbandoned };
  // Posts the batch until the server accepts it or refuses it as too large;
  // kAbandoned when the batcher is being destroyed first.
  Sent sendWithRetry(const std::vector<Event>& batch);
  // Done with events the server accepted, or that it refused for good:
  // acknowledges them and gives their room back.
  void finish(const std::vector<Event>& events, bool accepted);
  void sleep(std::chrono::nanoseconds d);

  // Constant after construction.
  Client* const client;
  const Config cfg;
  const Options options;
  const size_t batch_size;
  const size_t batch_bytes;
  DeliveryMetrics* const metrics;  // nullptr: nothing is counted
  const size_t budget_limit;

  // Declared before the sources that notify it, so it outlives them.
  Waker loop_waker;
  // Room for the events submitted and not yet finished.
  ByteBudget budget;
  BlockingQueue<Event> in;
  StopSignal stop;
  // Events submitted and not yet accepted by the server. Raised by Submit;
  // lowered only under mu, so that Drain cannot miss the last change.
  std::atomic<size_t> unfinished{0};
  // Events submitted after the stop closed the queue; guarded by mu.
  size_t refused = 0;
  // Batches handed over by the loop and not yet accepted; the loop reads it
  // without mu to decide whether it may take events.
  std::atomic<size_t> held{0};
  // Events the server refused as too large, each alone.
  std::atomic<size_t> dropped{0};

  // Given by the destructor: deliveries and the heartbeat thread give up.
  StopSignal abandon;

  // The batch being filled. The loop fills it from the queue, and a
  // collector from its own events while nothing is queued, so that a busy
  // collector's batches go to the deliveries without waking the loop's
  // thread for every group. Lock order: buf_mu before mu and before the
  // queue's lock.
  std::mutex buf_mu;
  // Guarded by buf_mu.
  Buffer buf;
  bool buf_closed = false;  // the loop has handed over its last batches

  std::mutex mu;
  std::condition_variable batch_ready;      // a waiting batch, or abandon
  std::condition_variable heartbeat_ready;  // a heartbeat asked for, or abandon
  std::condition_variable progress;         // unfinished went down
  // Guarded by mu.
  std::deque<std::vector<Event>> waiting;  // batches for the next free delivery
  bool heartbeat_busy = false;             // asked for and not yet finished
  std::vector<std::thread> threads;
};

Batcher::Batcher(Client* client, const Config& cfg) : Batcher(client, cfg, Options()) {}

Batcher::Batcher(Client* client, const Config& cfg, Options options)
    : impl_(std::make_unique<Impl>(client, cfg, std::move(options))) {}

Batcher::~Batcher() {
  impl_->abandon.Give();
  std::vector<std::thread> threads;
  {
    // Under mu, so that no thread is between testing abandon and waiting.
    std::lock_guard<std::mutex> lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  impl_->batch_ready.notify_all();
  impl_->heartbeat_ready.notify_all();
  for (std::thread& t : threads) t.join();
}

void Batcher::Submit(Event e) {
  const size_t bytes = e.footprint();
  impl_->unfinished.fetch_add(1, std::memory_order_relaxed);
  if (!impl_->budget.Acquire(bytes)) {
    impl_->refuse(1, 0);
  } else if (!impl_->in.Put(std::move(e))) {
    impl_->refuse(1, bytes);
  }
}

void Batcher::SubmitAll(std::vector<Event>* events) {
  std::vector<Event>& all = *events;
  impl_->unfinished.fetch_add(all.size(), std::memory_order_relaxed);
  for (size_t next = 0; next < all.size();) {
    size_t n = impl_->budget.AcquirePrefix(all.size() - next,
                                           [&](size_t i) { return all[next + i].footprint(); });
    if (n == 0) {  // closed
      impl_->refuse(all.size() - next, 0);
      break;
    }
    std::span<Event> part(all.data() + next, n);
    next += n;
    part = part.subspan(impl_->takeDirect(part));
    if (size_t put = impl_->in.PutAll(part); put < part.size()) {
      // The closed queue left the rest of part as it was.
      impl_->refuse(all.size() - next + part.size() - put, Footprint(part.subspan(put)));
      break;
    }
  }
  events->clear();
}

void Batcher::Run() { impl_->run(); }

void Batcher::Stop() { impl_->stop.Give(); }

Batcher::Holding Batcher::holding() const {
  return Holding{
      .events = impl_->unfinished.load(std::memory_order_relaxed),
      .bytes = impl_->budget.held(),
      .events_bound = (kMaxHeldBatches + 1 + 4) * impl_->batch_size,
      .bytes_bound = impl_->budget_limit,
  };
}

size_t Batcher::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->progress.wait_until(lock, deadline, [&] { return impl_->unfinished.load() == 0; });
  return impl_->unfinished.load() + impl_->refused;
}

void Batcher::Impl::refuse(size_t n, size_t bytes) {
  if (bytes > 0) budget.Release(bytes);
  {
    std::lock_guard<std::mutex> lock(mu);
    refused += n;
    unfinished.fetch_sub(n);
  }
  progress.notify_all();
}

Status Batcher::StartThreads() { return impl_->startThreads(); }

Status Batcher::Impl::startThreads() {
  std::lock_guard<std::mutex> lock(mu);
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
    std::lock_guard<std::mutex> lock(mu);
    started = !threads.empty();
  }
  if (!started) {
    if (Status s = startThreads(); !s.ok()) Fatalf("batcher: %s", s.message().c_str());
  }
  PeriodicTimer::Clock::time_point start = PeriodicTimer::Clock::now();
  PeriodicTimer ticker(cfg.BatchInterval(), start);
  PeriodicTimer hb_ticker(cfg.HeartbeatInterval(), start);
  Selector sel(&loop_waker);
  const size_t kStop = sel.On([this] { return stop.given(); });
  const size_t kHeartbeat = sel.On(&hb_ticker);
  const size_t kTick = sel.On(&ticker);
  // A delivery that takes held below the bound notifies loop_waker, so
  // this turning true again is heard.
  const size_t kEvent = sel.On([this] { return held.load() < kMaxHeldBatches && !in.empty(); });
  // Collectors wait for room while the buffer holds events: they go now
  // rather than at the next tick.
  const size_t kStarved = sel.On([&] { return budget.starved() && buffered(); });

  for (;;) {
    size_t ready = sel.Wait();
    if (ready == kEvent) {
      std::lock_guard<std::mutex> lock(buf_mu);
      takeLocked(batch_size);
    } else if (ready == kTick || ready == kStarved) {
      flush();
    } else if (ready == kHeartbeat) {
      bool ask = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!heartbeat_busy) ask = heartbeat_busy = true;
      }
      if (ask) heartbeat_ready.notify_one();
    } else if (ready == kStop) {
      // Closed first, so that a collector still submitting, or waiting for
      // room, can neither keep the loop from ending nor leave events behind
      // in the queue.
      in.Close();
      budget.Close();
      std::lock_guard<std::mutex> lock(buf_mu);
      // A collector still under way queues what it has left, which the
      // closed queue refuses, rather than leave it in the buffer.
      buf_closed = true;
      flushLocked();
      // takeLocked moves at least one event into an empty buffer.
      while (!in.empty()) takeLocked(batch_size);
      flushLocked();
      return;
    }
  }
}

size_t Batcher::Impl::takeLocked(size_t n) {
  bool full = false;
  size_t taken = in.TakeWhile(std::min(n, batch_size - buf.events.size()), &buf.events, [&](const Event& e) {
    size_t bytes = e.json_size_bound() + 1;
    if (!fitsLocked(bytes)) {
      full = true;
      return false;
    }
    buf.json_bytes += bytes;
    return true;
  });
  if (full || fullLocked()) flushLocked();
  return taken;
}

size_t Batcher::Impl::takeDirect(std::span<Event> events) {
  std::lock_guard<std::mutex> lock(buf_mu);
  if (buf_closed || !in.empty()) return 0;
  size_t taken = 0;
  // The same rules as the loop's: events go into the buffer only while
  // fewer than kMaxHeldBatches batches are held.
  while (taken < events.size() && held.load() < kMaxHeldBatches) {
    Event& e = events[taken];
    size_t bytes = e.json_size_bound() + 1;
    if (!fitsLocked(bytes)) {
      flushLocked();
      continue;
    }
    buf.json_bytes += bytes;
    buf.events.push_back(std::move(e));
    ++taken;
    if (fullLocked()) flushLocked();
  }
  return taken;
}

bool Batcher::Impl::buffered() {
  std::lock_guard<std::mutex> lock(buf_mu);
  return !buf.events.empty();
}

void Batcher::Impl::flush() {
  std::lock_guard<std::mutex> lock(buf_mu);
  flushLocked();
}

void Batcher::Impl::flushLocked() {
  if (buf.events.empty()) return;
  // The batch takes the buffer's events as they lie, and the buffer a new
  // vector: one allocation, and no move of an event.
  std::vector<Event> batch;
  batch.reserve(batch_size);
  batch.swap(buf.events);
  buf.json_bytes = 1;
  held.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mu);
    waiting.push_back(std::move(batch));
  }
  batch_ready.notify_one();
}

void Batcher::Impl::deliveryThread() {
  for (;;) {
    std::vector<Event> batch;
    {
      std::unique_lock<std::mutex> lock(mu);
      batch_ready.wait(lock, [&] { return abandon.given() || !waiting.empty(); });
      if (abandon.given()) return;
      batch = std::move(waiting.front());
      waiting.pop_front();
    }
    // A batch the server refuses as too large is sent again in halves, the
    // earlier half first, down to single events; the server's refusal of a
    // single event is final.
    std::vector<std::vector<Event>> parts;  // the next to send last
    parts.push_back(std::move(batch));
    while (!parts.empty()) {
      std::vector<Event> part = std::move(parts.back());
      parts.pop_back();
      Sent sent = sendWithRetry(part);
      if (sent == Sent::kAbandoned) return;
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
        Logf("dropped one %s event of %zu bytes: the server refuses it as too large (413); %zu dropped so far",
             SourceOf(part.front()).c_str(), json.size(), dropped.fetch_add(1) + 1);
      }
      finish(part, sent == Sent::kAccepted);
    }
    // The loop waits on held only while it is at the bound; waking it for
    // every batch would cost a sleeping thread's wake-up per batch.
    if (held.fetch_sub(1) == kMaxHeldBatches) loop_waker.Notify();
  }
}

void Batcher::Impl::finish(const std::vector<Event>& events, bool accepted) {
  acknowledge(events, accepted);
  budget.Release(Footprint(events));
  {
    std::lock_guard<std::mutex> lock(mu);
    unfinished.fetch_sub(events.size());
  }
  progress.notify_all();
}

Batcher::Impl::Sent Batcher::Impl::sendWithRetry(const std::vector<Event>& batch) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (;;) {
    Status s = client->SendEvents(batch);
    if (s.ok()) return Sent::kAccepted;
    if (s.IsTooLarge()) return Sent::kTooLarge;
    Logf("send failed (%zu events), retrying in %s: %s", batch.size(),
         FormatDuration(backoff).c_str(), s.message().c_str());
    if (metrics != nullptr) metrics->retries_waiting.fetch_add(1, std::memory_order_relaxed);
    sleep(backoff);
    if (metrics != nullptr) metrics->retries_waiting.fetch_sub(1, std::memory_order_relaxed);
    if (abandon.given()) return Sent::kAbandoned;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

void Batcher::Impl::sleep(std::chrono::nanoseconds d) {
  if (options.sleep) {
    options.sleep(d);
    return;
  }
  abandon.WaitFor(d);
}

void Batcher::Impl::heartbeatThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      heartbeat_ready.wait(lock, [&] { return abandon.given() || heartbeat_busy; });
      if (abandon.given()) return;
    }
    Status s = client->SendHeartbeat();
    if (!s.ok()) Logf("heartbeat failed: %s", s.message().c_str());
    if (metrics != nullptr) {
      (s.ok() ? metrics->heartbeats_sent : metrics->heartbeats_failed).fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(mu);
    heartbeat_busy = false;
  }
}

}  // namespace agent
