// Metrics: what the agent has done so far, counted for an operator to read.
//
// Plain records of atomics, owned by the entry and handed by pointer to the
// components that count; a component given none counts nothing. Counting
// is meant to be cheap enough for the busiest path: components add once
// per batch, per group of events handed over or per failure, never per
// event and never under a lock of their own, with relaxed atomics. A reader
// (the exporter, when it is scraped) sees each value on its own: two values
// read one after the other may be a few events apart.
//
// Counters only grow; gauges (marked so) go up and down.
//
// Threads: any.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {

// One source of events: a collector, and what became of its events.
struct SourceMetrics {
  // Events made from the source's records and handed to the batcher.
  std::atomic<uint64_t> events_read{0};
  // Events of it that the server accepted.
  std::atomic<uint64_t> events_accepted{0};
  // Gauge: when the server last accepted one of its events, in seconds
  // since the Unix epoch; 0 until then.
  std::atomic<int64_t> last_accepted_unix{0};
  // Records passed over: longer than the source's limit, or not readable as
  // a record at all.
  std::atomic<uint64_t> skipped_too_long{0};
  std::atomic<uint64_t> skipped_unreadable{0};
  // Events shipped before all their records had come, past a bound on
  // events being assembled.
  std::atomic<uint64_t> events_incomplete{0};
  // Records the configuration left out, by the rule that did (the audit
  // log's rules).
  std::atomic<uint64_t> excluded_type{0};
  std::atomic<uint64_t> excluded_key{0};
  std::atomic<uint64_t> excluded_executable{0};
  // Events dropped because the server refused them, alone, as too large.
  std::atomic<uint64_t> dropped_too_large{0};
  // Gauge: 1 while the source can read its records (journalctl started,
  // the audit log open), 0 while it cannot and tries again.
  std::atomic<int> up{0};
  // Gauge: when the source last handed records over, in seconds since the
  // Unix epoch; 0 until then.
  std::atomic<int64_t> last_read_unix{0};
};

// The delivery side: the batcher and the client.
struct DeliveryMetrics {
  std::atomic<uint64_t> batches_accepted{0};
  // Request bodies posted to the events endpoint, every attempt counted.
  std::atomic<uint64_t> bytes_posted{0};
  // Posts of a batch that failed: the server answered with a status of 300
  // or more (a 413 included), or no answer came (connection, TLS, time-out).
  std::atomic<uint64_t> failed_status{0};
  std::atomic<uint64_t> failed_transport{0};
  // Gauge: deliveries waiting out the pause before their next attempt.
  std::atomic<int64_t> retries_waiting{0};
  std::atomic<uint64_t> heartbeats_sent{0};
  std::atomic<uint64_t> heartbeats_failed{0};
  // Gauge: since when posts of batches have failed without one accepted
  // in between, in seconds since the Unix epoch; 0 while the last one went
  // through (or none was made).
  std::atomic<int64_t> failing_since_unix{0};
};

}  // namespace agent
