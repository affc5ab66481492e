// EventTemplate: how a collector builds its events. The members every event
// of the collector starts with ("Channel", "Provider", "agent.id",
// "agent.os", "Computer") are encoded once, at construction; each New adds
// "@timestamp" (now) and copies them in. From a record's members in key
// order, New writes the whole event in one pass, so that it is encoded by
// one copy.
//
// Constant after construction: any thread may call New. The events it
// returns belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "agents/common/pipeline/event.h"

namespace agent {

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

class EventTemplate {
 public:
  EventTemplate(std::string_view channel, std::string_view provider, std::string_view agent_id,
                std::string_view agent_os, std::string_view hostname);
  // "@timestamp" and the template's members, with room for a record's own.
  Event New() const;
  // What New() followed by SetText (SetEncoded for kEncoded) of each
  // member in turn gives, for members whose keys ascend strictly in byte
  // order (members with an empty text are passed over, as SetText passes
  // them over): the event is written in key order into the thread's
  // scratch, then copied into a buffer of the size it needs. Members in any
  // other order are stored one by one, with the same result.
  Event New(std::span<const TextMember> members) const;

 private:
  class Writer;

  // New() with room for about this many more members taking this many
  // bytes encoded (each with its comma): sized to the record, an event
  // holds little memory it does not use. More still fits.
  Event NewWithRoom(size_t members, size_t bytes) const;
  // Stores each member in turn, as New(members) does for members out of
  // order.
  Event NewOneByOne(std::span<const TextMember> members) const;

  Event members_;  // without "@timestamp"
  // Every key of members_ lies between its quotes as it is, so that events
  // made from it can be one run.
  bool keys_inside_ = true;
};

}  // namespace agent
