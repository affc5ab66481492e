// Event: one record bound for the event server, a flat mapping from text
// keys to JSON values ("agent.id" is one key, never split), held already
// encoded: each Set appends "key":value and its comma to the event's own
// buffer and notes the member in a small index kept in key order; a key set
// again appends again, the later member replacing the earlier. Encoding
// (batch_encoding.h) then copies members, not values.
//
// Ownership: the collector that builds an event (event_template.h) hands it
// to the batcher with Submit and does not touch it again; no lock guards it.
// Its origin (an AckSink and a sequence number in that source) lets the
// batcher report back once the server has accepted it; it never reaches
// the JSON.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/key_prefix.h"
#include "agents/common/base/status.h"

namespace agent {

class AckSink;
class EncodedEvents;

class Event {
 public:
  Event() = default;
  // A copy holds just the bytes in use.
  Event(const Event& other);
  Event& operator=(const Event& other);
  // The moved-from event is empty. An event is moved several times on its
  // way to the server (into its collector's group, the queue, a batch), so
  // a move is a few word copies.
  Event(Event&& other) noexcept
      : data_(std::move(other.data_)),
        used_(std::exchange(other.used_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        fields_(std::move(other.fields_)),
        in_order_(std::exchange(other.in_order_, true)),
        one_run_(std::exchange(other.one_run_, false)),
        unindexed_(std::exchange(other.unindexed_, false)),
        error_(std::move(other.error_)),
        ack_sink_(std::exchange(other.ack_sink_, nullptr)),
        ack_seq_(std::exchange(other.ack_seq_, 0)) {}
  Event& operator=(Event&& other) noexcept {
    data_ = std::move(other.data_);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    fields_ = std::move(other.fields_);
    other.fields_.clear();
    in_order_ = std::exchange(other.in_order_, true);
    one_run_ = std::exchange(other.one_run_, false);
    unindexed_ = std::exchange(other.unindexed_, false);
    error_ = std::move(other.error_);
    ack_sink_ = std::exchange(other.ack_sink_, nullptr);
    ack_seq_ = std::exchange(other.ack_seq_, 0);
    return *this;
  }

  // Stores value under key, replacing an earlier value, unless value is null
  // or the empty string; then the event is left unchanged. A value that
  // cannot be encoded (a non-finite number) makes the whole event fail to
  // encode. A member that would take the event past what its 32-bit
  // offsets reach (4 GiB) is left out, the rest unchanged.
  void Set(std::string_view key, const JsonValue& value);
  // The same for a text value (skipped when empty), without building a
  // JsonValue first.
  void SetText(std::string_view key, std::string_view text);

  // Stores a member that arrives already encoded: member is exactly what
  // SetText or Set would store for key ("key":value, the key's quotes
  // included), as in JSON written the way this encoding writes it, and key
  // needs no escaping. Nothing is checked.
  void SetEncoded(std::string_view key, std::string_view member);

  // The value stored under key, read back from its encoding; nullopt when
  // absent.
  std::optional<JsonValue> Find(std::string_view key) const;

  // At least the size of the event's JSON object, and exactly that unless a
  // member was set again (then the replaced member's bytes more) or a key
  // needed escaping (then its own bytes more). O(1): each member is stored
  // with a comma after it, and the braces take the place of the last one.
  size_t json_size_bound() const { return used_ == 0 ? 2 : used_ + 1; }
  // The memory the event holds: the record, its buffer and its index. O(1).
  size_t footprint() const { return sizeof(Event) + capacity_ + fields_.capacity() * sizeof(Field); }

  void set_origin(AckSink* sink, uint64_t seq) {
    ack_sink_ = sink;
    ack_seq_ = seq;
  }
  AckSink* ack_sink() const { return ack_sink_; }
  uint64_t ack_seq() const { return ack_seq_; }

 private:
  // The builder writes events whole; the encoders copy their members out.
  friend class EventTemplate;
  friend Status AppendEventJson(const Event& e, std::string* out);
  friend Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);
  friend class EventsReader;

  // The most bytes the offsets reach.
  static constexpr size_t kMaxBytes = UINT32_MAX;

  // Offsets into data_.
  struct Field {
    uint64_t prefix;  // KeyPrefix(key)
    uint32_t key;     // the key's own bytes
    uint32_t key_size;
    uint32_t member;  // "key":value; a later member of the same key lies further on
    uint32_t member_size;
  };

  // Stores text unconditionally (empty text included).
  void PutText(std::string_view key, std::string_view text);
  // Appends s as a JSON string.
  void AppendString(std::string_view s);
  // Appends "key": and returns where the member begins.
  size_t BeginMember(std::string_view key);
  // Indexes the member that begins at begin, its value at value, under key;
  // refuses it when the event has grown past what its offsets reach.
  void EndMember(std::string_view key, size_t begin, size_t value);
  // False when a member of key and at least value_size bytes of value could
  // not fit in the offsets.
  bool Fits(std::string_view key, size_t value_size) const;
  // Room for n more bytes at data_ + used_.
  char* Room(size_t n);
  void Grow(size_t capacity);
  std::string_view KeyAt(const Field& f) const;
  // True when a's key sorts before b's.
  bool KeyBefore(const Field& a, const Field& b) const;
  // The same, or the same key stored earlier.
  bool Before(const Field& a, const Field& b) const;
  // The index of an unindexed event, read off [0, end) of its bytes.
  static void ReadIndex(const char* data, size_t end, std::vector<Field>* out);
  // The members in key order, the last stored of each key: fields_ itself
  // when set in that order, otherwise sorted (or read) into *scratch.
  const std::vector<Field>& Ordered(std::vector<Field>* scratch) const;
  // The size of the encoded object of these members.
  static size_t JsonSize(const std::vector<Field>& members);
  // Writes the encoded object of these members at out; returns its end.
  char* WriteJson(const std::vector<Field>& members, char* out) const;

  // [0, used_) holds the members; the rest, up to capacity_, is spare room.
  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  // Ascending by key, no key twice, while in_order_; otherwise in the order
  // stored from the first member out of place on, to be ordered once, when
  // the event is encoded.
  std::vector<Field> fields_;
  bool in_order_ = true;
  // The members, in key order and none replaced, are the whole of
  // [0, used_), each with its comma: encoded by one copy.
  bool one_run_ = false;
  // One run whose keys are stored as they are between their quotes and
  // whose values are all strings, not yet indexed: fields_ is empty and is
  // read off the bytes when first needed, which an event that is only
  // encoded never needs.
  bool unindexed_ = false;
  // Why the event cannot be encoded; null while it can. Rare, so kept out
  // of the record that every move copies.
  std::unique_ptr<std::string> error_;
  AckSink* ack_sink_ = nullptr;
  uint64_t ack_seq_ = 0;
};

// In line, as the builder (event_template.cc) and the encoders
// (batch_encoding.cc) run them for every event or member.

inline char* Event::Room(size_t n) {
  if (capacity_ - used_ < n) Grow(std::max(capacity_ * 2, used_ + n));
  return data_.get() + used_;
}

inline void Event::Grow(size_t capacity) {
  // Uninitialised: every byte up to used_ is written before it is read.
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ > 0) std::memcpy(bigger.get(), data_.get(), used_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

inline std::string_view Event::KeyAt(const Field& f) const {
  return std::string_view(data_.get() + f.key, f.key_size);
}

inline bool Event::KeyBefore(const Field& a, const Field& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return KeyLess(KeyAt(a), KeyAt(b));
}

inline size_t Event::JsonSize(const std::vector<Field>& members) {
  size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
  for (const Field& f : members) n += f.member_size;
  return n;
}

}  // namespace agent
