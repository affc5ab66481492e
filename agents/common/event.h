// Event: one record bound for the event server, a flat mapping from text
// keys to JSON values. Keys are never split: "agent.id" is one key.
//
// Fields stay where they were first stored; a small index of positions,
// kept sorted by key (unsigned bytes), gives lookups and the encoder's
// member order, so that an out-of-order key moves a few integers rather
// than strings and values.
//
// Ownership: the collector that builds an event hands it to the batcher
// with Submit and does not touch it again; no lock guards it.
//
// An event also carries where its record came from (an AckSink and a
// sequence number in that source) so that the batcher can report back once
// the server has accepted it. The origin never reaches the JSON.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/json.h"
#include "agents/common/status.h"

namespace agent {

class AckSink;

class Event {
 public:
  using Field = std::pair<std::string, JsonValue>;

  // Stores value under key, replacing an earlier value, unless value is null
  // or the empty string; then the event is left unchanged.
  void Set(std::string_view key, JsonValue value);
  // The same for a text value (skipped when empty), without building a
  // JsonValue first.
  void SetText(std::string_view key, std::string_view text);

  // Stores "agent.id", "agent.os" and "Computer" unconditionally.
  void SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname);

  // nullptr when absent.
  const JsonValue* Find(std::string_view key) const;
  // In the order in which their keys were first stored.
  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

  void set_origin(AckSink* sink, uint64_t seq) {
    ack_sink_ = sink;
    ack_seq_ = seq;
  }
  AckSink* ack_sink() const { return ack_sink_; }
  uint64_t ack_seq() const { return ack_seq_; }

 private:
  friend Event NewEvent(std::string_view channel, std::string_view provider);
  friend Status AppendEventJson(const Event& e, std::string* out);
  // Stores unconditionally (empty text included).
  void Put(std::string_view key, JsonValue value);
  // Where key is or would go in sorted_; *found tells which.
  std::vector<uint32_t>::iterator Slot(std::string_view key, bool* found);

  std::vector<Field> fields_;
  std::vector<uint32_t> sorted_;  // positions in fields_, ascending by key
  AckSink* ack_sink_ = nullptr;
  uint64_t ack_seq_ = 0;
};

// A new event holding exactly "@timestamp" (now), "Channel" and "Provider".
Event NewEvent(std::string_view channel, std::string_view provider);

// RFC 3339 in UTC with the nanoseconds' trailing zeros removed and no
// fraction on a whole second: 2031-04-05T06:07:08.12Z.
std::string FormatTimestamp(const struct timespec& ts);

// Appends one event as a JSON object.
Status AppendEventJson(const Event& e, std::string* out);
// Appends the events as one JSON array.
Status EncodeEvents(const std::vector<Event>& events, std::string* out);

}  // namespace agent
