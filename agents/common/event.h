// Event: one record bound for the event server, a flat mapping from text
// keys to JSON values. Keys are never split: "agent.id" is one key.
//
// An event holds its members already encoded: each Set writes
// "key":value into one buffer of the event's own, and a small index of
// where they are, kept sorted by key (unsigned bytes), gives the encoder
// its member order. Encoding an event is then a copy of its members, and
// building one costs no allocation per field. A value set again replaces
// the earlier one (whose bytes stay unused in the buffer).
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
#include <memory>
#include <optional>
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
  Event() = default;
  // A copy holds just the bytes in use.
  Event(const Event& other);
  Event& operator=(const Event& other);
  // The moved-from event is empty.
  Event(Event&& other) noexcept { *this = std::move(other); }
  Event& operator=(Event&& other) noexcept {
    data_ = std::move(other.data_);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    fields_ = std::move(other.fields_);
    other.fields_.clear();
    error_ = std::move(other.error_);
    other.error_.clear();
    ack_sink_ = std::exchange(other.ack_sink_, nullptr);
    ack_seq_ = std::exchange(other.ack_seq_, 0);
    return *this;
  }

  // Stores value under key, replacing an earlier value, unless value is null
  // or the empty string; then the event is left unchanged. A value that
  // cannot be encoded (a non-finite number) makes the whole event fail to
  // encode.
  void Set(std::string_view key, const JsonValue& value);
  // The same for a text value (skipped when empty), without building a
  // JsonValue first.
  void SetText(std::string_view key, std::string_view text);

  // Stores "agent.id", "agent.os" and "Computer" unconditionally.
  void SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname);

  // The value stored under key, read back from its encoding; nullopt when
  // absent.
  std::optional<JsonValue> Find(std::string_view key) const;
  // The keys in byte order.
  std::vector<std::string> Keys() const;
  size_t size() const { return fields_.size(); }

  // At least the size of the event's JSON object, and exactly that unless a
  // member was set again (then the replaced member's bytes more). O(1).
  size_t json_size_bound() const { return fields_.empty() ? 2 : used_ + fields_.size() + 1; }
  // The memory the event holds: the record, its buffer and its index. O(1).
  size_t footprint() const { return sizeof(Event) + capacity_ + fields_.capacity() * sizeof(Field); }

  void set_origin(AckSink* sink, uint64_t seq) {
    ack_sink_ = sink;
    ack_seq_ = seq;
  }
  AckSink* ack_sink() const { return ack_sink_; }
  uint64_t ack_seq() const { return ack_seq_; }

 private:
  friend Event NewEvent(std::string_view channel, std::string_view provider);
  friend Status AppendEventJson(const Event& e, std::string* out);
  friend Status EncodeEvents(const std::vector<Event>& events, std::string* out);

  // Offsets into data_.
  struct Field {
    uint64_t prefix;  // Prefix(key)
    uint32_t key;     // the key's own bytes
    uint32_t key_size;
    uint32_t member;  // "key":value
    uint32_t member_size;
  };

  // Stores text unconditionally (empty text included).
  void PutText(std::string_view key, std::string_view text);
  // Appends s as a JSON string.
  void AppendString(std::string_view s);
  // Appends "key": and returns where the member begins.
  size_t BeginMember(std::string_view key);
  // Indexes the member that begins at begin, its value at value, under key.
  void EndMember(std::string_view key, size_t begin, size_t value);
  // Room for n more bytes at data_ + used_.
  char* Room(size_t n);
  void Grow(size_t capacity);
  std::string_view KeyAt(const Field& f) const;
  static uint64_t Prefix(std::string_view key);
  // The index in fields_ where key (whose Prefix is prefix) is or would go;
  // *found tells which.
  size_t Slot(std::string_view key, uint64_t prefix, bool* found) const;
  // The size of the encoded object.
  size_t JsonSize() const;
  // Writes the encoded object at out; returns its end.
  char* WriteJson(char* out) const;

  // [0, used_) holds the members; the rest, up to capacity_, is spare room.
  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::vector<Field> fields_;  // ascending by key (unsigned bytes)
  std::string error_;             // why the event cannot be encoded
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
