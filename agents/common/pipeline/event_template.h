// EventTemplate: how a collector builds its events. The members every event
// of the collector starts with ("Channel", "Provider", "agent.id",
// "agent.os", "Computer") are encoded once, at construction; each New adds
// "@timestamp" (now, or the record's time when given) and copies them in.
// From a record's members in key order, New writes the whole event in one
// pass, so that it is encoded by one copy. Members the collector's
// configuration leaves out of every event New passes over, and LeavesOut
// tells them to those that store members themselves.
//
// Constant after construction: any thread may call New. The events it
// returns belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/base/key_prefix.h"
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
  // left_out: the keys of members that no event holds; the template's own
  // and "@timestamp" are never among them.
  EventTemplate(std::string_view channel, std::string_view provider, std::string_view agent_id,
                std::string_view agent_os, std::string_view hostname,
                const std::vector<std::string>& left_out = {});
  // "@timestamp" and the template's members, with room for a record's own.
  // time: the record's own time for "@timestamp"; nullptr: now.
  Event New(const struct timespec* time = nullptr) const;
  // What New() followed by SetText (SetEncoded for kEncoded) of each
  // member in turn gives, for members whose keys ascend strictly in byte
  // order (members with an empty text are passed over, as SetText passes
  // them over): the event is written in key order into the thread's
  // scratch, then copied into a buffer of the size it needs. Members in any
  // other order are stored one by one, with the same result. Members whose
  // key LeavesOut are passed over.
  Event New(std::span<const TextMember> members, const struct timespec* time = nullptr) const;

  // Whether no event holds a member of this key.
  bool LeavesOut(std::string_view key) const { return !left_out_.empty() && LeftOut(KeyPrefix(key), key); }

 private:
  class Writer;

  // New() with room for about this many more members taking this many
  // bytes encoded (each with its comma): sized to the record, an event
  // holds little memory it does not use. More still fits.
  Event NewWithRoom(size_t members, size_t bytes, const struct timespec* time) const;
  // Stores each member in turn, as New(members) does for members out of
  // order (those left out already passed over).
  Event NewOneByOne(std::span<const TextMember> members, const struct timespec* time) const;
  bool LeftOut(uint64_t prefix, std::string_view key) const;
  // The members not left out, in the thread's own copy: valid until its
  // next call.
  std::span<const TextMember> Kept(std::span<const TextMember> members) const;

  Event members_;  // without "@timestamp"
  // Every key of members_ lies between its quotes as it is, so that events
  // made from it can be one run.
  bool keys_inside_ = true;
  // The keys left out, each with its KeyPrefix: most keys differ from them
  // in that alone.
  std::vector<std::pair<uint64_t, std::string>> left_out_;
};

}  // namespace agent
