// Event: one record bound for the event server, a flat mapping from text
// keys to JSON values. Keys are never split: "agent.id" is one key.
//
// An event holds its members already encoded: each Set appends
// "key":value to one buffer of the event's own and notes where it went in
// a small index kept in key order (unsigned bytes). A key set again
// appends again; the later member replaces the earlier one, whose bytes
// stay unused in the buffer. Members set in key order, or out of it by a
// few places, cost an append each; when they come in a different order the
// index is ordered once, when the event is encoded, by the thread that
// encodes it. Building an event costs no allocation per field, and
// encoding it a copy per member.
// Offsets in the buffer are 32-bit: a member that would take the event
// past 4 GiB is refused (left out, the rest unchanged). Collectors bound
// their records far below that.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/status.h"

namespace agent {

class AckSink;
class EncodedEvents;

// What a caller knows of a text's bytes, so that they are looked at no more
// than they must be.
enum class TextKind : uint8_t {
  kAny,     // anything: escaped as JSON needs
  kQuotes,  // printable ASCII other than \ < > &: only double quotes need escaping
  kPlain,   // printable ASCII other than " \ < > &: written as it is
  // Already encoded: the inside of a JSON string exactly as this encoding
  // writes the text (from JSON written the same way), written as it is.
  kEncoded,
};

// A member for EventTemplate::New. Unless kind is kAny, the key too holds
// only printable ASCII other than " \ < > &.
struct TextMember {
  std::string_view key;
  std::string_view text;
  TextKind kind = TextKind::kAny;
  // KeyPrefix(key) (key_prefix.h) when the caller has it already, which
  // spares New working it out; 0 when not known.
  uint64_t prefix = 0;
};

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
  // encode.
  void Set(std::string_view key, const JsonValue& value);
  // The same for a text value (skipped when empty), without building a
  // JsonValue first.
  void SetText(std::string_view key, std::string_view text);

  // SetText for a key and a text that hold only printable ASCII other than
  // " \ < > &, which the encoding writes as they are: stored without a
  // look at their bytes. Given anything else, the event's JSON is invalid.
  void SetPlainText(std::string_view key, std::string_view text);

  // Stores a member that arrives already encoded: member is exactly what
  // SetText or Set would store for key ("key":value, the key's quotes
  // included), as in JSON written the way this encoding writes it. Nothing
  // is checked.
  void SetEncoded(std::string_view key, std::string_view member);

  // Stores "agent.id", "agent.os" and "Computer" unconditionally.
  void SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname);

  // The value stored under key, read back from its encoding; nullopt when
  // absent.
  std::optional<JsonValue> Find(std::string_view key) const;
  // The keys in byte order.
  std::vector<std::string> Keys() const;
  // The number of distinct keys.
  size_t size() const;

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
  friend Event NewEvent(std::string_view channel, std::string_view provider);
  friend class EventTemplate;
  friend Status AppendEventJson(const Event& e, std::string* out);
  friend Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);
  friend class EventsReader;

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
  // stored from the first member out of place on.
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

// A new event holding exactly "@timestamp" (now), "Channel" and "Provider".
Event NewEvent(std::string_view channel, std::string_view provider);

// The members that every event of one collector starts with, encoded once:
// New() gives what NewEvent(channel, provider) followed by
// SetAgent(agent_id, agent_os, hostname) gives, by one copy. Constant after
// construction, so any thread may call New.
class EventTemplate {
 public:
  EventTemplate(std::string_view channel, std::string_view provider, std::string_view agent_id,
                std::string_view agent_os, std::string_view hostname);
  Event New() const;
  // The same, with room for about this many more members taking this many
  // bytes encoded (each with its comma): sized to the record, an event
  // holds little memory it does not use. More still fits.
  Event New(size_t members, size_t bytes) const;
  // What New() followed by SetText (SetEncoded for kEncoded) of each
  // member in turn gives, for members whose keys ascend strictly in byte
  // order (members with an empty text are passed over, as SetText passes
  // them over): the event is built in one pass, its members written in
  // key order (into the thread's scratch, then copied into a buffer of the
  // size they need), so that it is encoded by one copy. Members in any
  // other order are stored one by one, with the same result.
  Event New(std::span<const TextMember> members) const;

 private:
  // Stores each member in turn, as New(members) does for members out of
  // order.
  Event NewOneByOne(std::span<const TextMember> members) const;

  Event members_;  // without "@timestamp"
  // Every key of members_ lies between its quotes as it is, so that events
  // made from it can be one run.
  bool keys_inside_ = true;
};

// RFC 3339 in UTC with the nanoseconds' trailing zeros removed and no
// fraction on a whole second: 2031-04-05T06:07:08.12Z.
std::string FormatTimestamp(const struct timespec& ts);

// A batch's JSON array, in one allocation of its own: the body a client
// sends.
class EncodedEvents {
 public:
  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  friend Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// A batch's JSON array read piece by piece, so that a client can send it as
// it goes instead of encoding it into a body of its own first: the same
// bytes EncodeEvents gives. Only for batches whose every event was built in
// one run (EventTemplate::New from members, nothing set since), which are
// copied out as they lie. The events must outlive the reader unchanged.
// One thread at a time.
class EventsReader {
 public:
  // Whether every event of the batch can be read so.
  static bool Readable(const std::vector<Event>& events);
  // events: a batch that is Readable.
  explicit EventsReader(const std::vector<Event>* events);
  // The size of the whole array.
  size_t size() const { return size_; }
  // Copies up to n bytes of the array, from where the last read ended, to
  // out; returns how many (0 once all were read).
  size_t Read(char* out, size_t n);
  // Starts again from the first byte.
  void Rewind() {
    next_ = 0;
    at_ = 0;
  }

 private:
  const std::vector<Event>* const events_;
  size_t size_ = 0;
  // Each event is read as its separator ('[' or ','), '{', its members and
  // '}'; after the last comes ']'. next_: the event being read (the size of
  // the batch for the ']'); at_: how far into it.
  size_t next_ = 0;
  size_t at_ = 0;
};

// Appends one event as a JSON object.
Status AppendEventJson(const Event& e, std::string* out);
// The events as one JSON array.
Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);
// Appends the events as one JSON array.
Status EncodeEvents(const std::vector<Event>& events, std::string* out);

}  // namespace agent
