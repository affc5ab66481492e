#include "agents/common/batcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/ack.h"
#include "agents/common/blocking_queue.h"
#include "agents/common/logger.h"
#include "agents/common/periodic_timer.h"
#include "agents/common/selector.h"
#include "agents/common/stop_signal.h"
#include "agents/common/waker.h"

namespace agent {
namespace {

constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(60);
constexpr size_t kMaxHeldBatches = Batcher::kMaxDeliveries + Batcher::kMaxWaitingBatches;

// Tells each sink with events in the batch which of its events the server
// has accepted. A sink's events in one batch are contiguous (one producing
// thread per source, a FIFO queue), so min and max describe them.
void acknowledge(const std::vector<Event>& batch) {
  struct Range {
    AckSink* sink;
    uint64_t first;
    uint64_t last;
  };
  std::vector<Range> ranges;  // a batch rarely holds more than two sources
  for (const Event& e : batch) {
    if (e.ack_sink() == nullptr) continue;
    auto it = ranges.begin();
    while (it != ranges.end() && it->sink != e.ack_sink()) ++it;
    if (it == ranges.end()) {
      ranges.push_back(Range{e.ack_sink(), e.ack_seq(), e.ack_seq()});
    } else {
      it->first = std::min(it->first, e.ack_seq());
      it->last = std::max(it->last, e.ack_seq());
    }
  }
  for (const Range& r : ranges) r.sink->Acknowledge(r.first, r.last);
}

}  // namespace

struct Batcher::Impl {
  Impl(Client* c, const Config& config, Options opts)
      : client(c),
        cfg(config),
        options(std::move(opts)),
        in(static_cast<size_t>(4 * config.BatchSize)) {
    in.AddWaker(&loop_waker);
    stop.AddWaker(&loop_waker);
  }

  void run();
  void flush(std::vector<Event>* buf);
  void deliveryThread();
  void heartbeatThread();
  // False when the batcher is being destroyed before the batch got through.
  bool sendWithRetry(const std::vector<Event>& batch);
  void sleep(std::chrono::nanoseconds d);

  // Constant after construction.
  Client* const client;
  const Config cfg;
  const Options options;

  // Declared before the sources that notify it, so it outlives them.
  Waker loop_waker;
  BlockingQueue<Event> in;
  StopSignal stop;
  // Events submitted and not yet accepted by the server. Raised by Submit;
  // lowered only under mu, so that Drain cannot miss the last change.
  std::atomic<size_t> unfinished{0};
  // Batches handed over by the loop and not yet accepted; the loop reads it
  // without mu to decide whether it may take events.
  std::atomic<size_t> held{0};

  // Given by the destructor: deliveries and the heartbeat thread give up.
  StopSignal abandon;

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
  impl_->unfinished.fetch_add(1, std::memory_order_relaxed);
  impl_->in.Put(std::move(e));
}

void Batcher::SubmitAll(std::vector<Event>* events) {
  impl_->unfinished.fetch_add(events->size(), std::memory_order_relaxed);
  impl_->in.PutAll(events);
}

void Batcher::Run() { impl_->run(); }

void Batcher::Stop() { impl_->stop.Give(); }

size_t Batcher::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->progress.wait_until(lock, deadline, [&] { return impl_->unfinished.load() == 0; });
  return impl_->unfinished.load();
}

void Batcher::Impl::run() {
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < kMaxDeliveries; ++i) threads.emplace_back([this] { deliveryThread(); });
    threads.emplace_back([this] { heartbeatThread(); });
  }
  const size_t batch_size = static_cast<size_t>(cfg.BatchSize);
  PeriodicTimer::Clock::time_point start = PeriodicTimer::Clock::now();
  PeriodicTimer ticker(cfg.BatchInterval(), start);
  PeriodicTimer hb_ticker(cfg.HeartbeatInterval(), start);
  std::vector<Event> buf;
  buf.reserve(batch_size);

  Selector sel(&loop_waker);
  const size_t kStop = sel.On([this] { return stop.given(); });
  const size_t kHeartbeat = sel.On(&hb_ticker);
  const size_t kTick = sel.On(&ticker);
  // A delivery that finishes notifies loop_waker, so this turning true
  // again is heard.
  const size_t kEvent = sel.On([this] { return held.load() < kMaxHeldBatches && !in.empty(); });

  for (;;) {
    size_t ready = sel.Wait();
    if (ready == kEvent) {
      in.TakeUpTo(batch_size - buf.size(), &buf);
      if (buf.size() >= batch_size) flush(&buf);
    } else if (ready == kTick) {
      flush(&buf);
    } else if (ready == kHeartbeat) {
      bool ask = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!heartbeat_busy) ask = heartbeat_busy = true;
      }
      if (ask) heartbeat_ready.notify_one();
    } else if (ready == kStop) {
      flush(&buf);
      // Only what is queued now: a collector still submitting must not
      // keep the loop from ending.
      for (size_t n = in.size(); n > 0;) {
        size_t taken = in.TakeUpTo(std::min(n, batch_size - buf.size()), &buf);
        if (taken == 0) break;
        n -= taken;
        if (buf.size() >= batch_size) flush(&buf);
      }
      flush(&buf);
      return;
    }
  }
}

void Batcher::Impl::flush(std::vector<Event>* buf) {
  if (buf->empty()) return;
  std::vector<Event> batch(std::make_move_iterator(buf->begin()),
                           std::make_move_iterator(buf->end()));
  buf->clear();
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
    if (!sendWithRetry(batch)) return;
    acknowledge(batch);
    {
      std::lock_guard<std::mutex> lock(mu);
      unfinished.fetch_sub(batch.size());
    }
    progress.notify_all();
    held.fetch_sub(1);
    loop_waker.Notify();
  }
}

bool Batcher::Impl::sendWithRetry(const std::vector<Event>& batch) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  for (;;) {
    Status s = client->SendEvents(batch);
    if (s.ok()) return true;
    Logf("send failed (%zu events), retrying in %s: %s", batch.size(),
         FormatDuration(backoff).c_str(), s.message().c_str());
    sleep(backoff);
    if (abandon.given()) return false;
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
    std::lock_guard<std::mutex> lock(mu);
    heartbeat_busy = false;
  }
}

}  // namespace agent
