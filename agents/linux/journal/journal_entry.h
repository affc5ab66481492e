// JournalEntry: one journal entry's members exactly as `journalctl -o json
// --all` writes them, built from what sd-journal hands out, so that the
// native reader and the journalctl reader make the same events (the rules
// are journalctl's, listed in journal_entry.cc). LineSize() is the length of
// journalctl's line for the entry, on which the 1 MiB limit is measured;
// past limit() the values are no longer kept and the entry is only counted.
// An entry whose members are all single texts under plain names (as
// journald writes nearly every one) also gives them in name order, ready
// for the event to be written in one pass (SortedTexts).
//
// One thread at a time; the buffers are kept from entry to entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/pipeline/event_template.h"

namespace agent {

class JournalEntry {
 public:
  // limit: the longest line worth keeping, line feed included.
  explicit JournalEntry(size_t limit) : limit_(limit) {}

  // Starts an entry with the members taken from its header.
  void Begin(std::string_view cursor, uint64_t realtime_usec, uint64_t monotonic_usec, std::string_view boot_id);
  // One data field as sd_journal_enumerate_data gives it: "NAME=value". The
  // bytes are copied.
  void AddData(std::string_view data);

  // The entry's "__CURSOR", which Begin stores first.
  std::string_view cursor() const {
    return fields_.empty() ? std::string_view() : std::string_view(arena_.get() + fields_[0].value, fields_[0].value_size);
  }
  size_t LineSize() const { return line_size_; }
  bool oversized() const { return line_size_ > limit_; }
  size_t limit() const { return limit_; }

  // Whether one of the entry's fields named name holds exactly value (its
  // bytes as journald stored them). Only for an entry that is not
  // oversized().
  bool Holds(std::string_view name, std::string_view value) const;

  // Hands every member to sink: one text value through Text, everything
  // else (a byte array, an array of repeated values) through Value. Only
  // for an entry that is not oversized().
  void Emit(JsonMemberSink* sink) const;
  // When every member is one text under a name that needs no escaping:
  // the members in ascending order of name into *out (each with its
  // KeyPrefix, and kPlain when its text needs no escaping either), and
  // true. False, *out unchanged, for any other entry. Only for an entry
  // that is not oversized(); *out points into the entry until the next
  // Begin.
  bool SortedTexts(std::vector<TextMember>* out);

 private:
  struct Field {
    uint64_t prefix;             // the name's first 8 bytes, for ordering
    uint32_t name, name_size;    // in arena_
    uint32_t value, value_size;  // in arena_
    uint32_t hash;               // of the name
    uint32_t next_value;         // the next field of the same name, or kNone
    uint32_t values;             // on a name's first field: how many it has
    bool first;                  // the first field of its name
    bool text;                   // the value is printable
    bool plain;                  // the value needs no escaping in an event
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  // A slot of the table of names: the index of a name's first field, valid
  // while its generation is the entry's.
  struct Slot {
    uint32_t generation;
    uint32_t field;
  };

  void Add(std::string_view name, std::string_view value);
  // The first field named name (whose hash is hash), or nullptr; then *slot
  // is where it would go.
  Field* Find(std::string_view name, uint32_t hash, Slot** slot);
  void GrowTable();
  // Room for n bytes after the fields in the arena.
  char* Room(size_t n);
  JsonValue ValueOf(const Field& f) const;

  const size_t limit_;
  // The fields' "NAME=value" one after the other, and spare room.
  std::unique_ptr<char[]> arena_;
  size_t arena_used_ = 0, arena_capacity_ = 0;
  std::vector<Field> fields_;
  size_t line_size_ = 0;
  // Open addressing over the names of the entry; a new entry only moves to
  // the next generation instead of clearing the table.
  std::vector<Slot> table_ = std::vector<Slot>(64, Slot{0, 0});
  uint32_t generation_ = 0;
  size_t names_ = 0;
  // Every field so far is a single text with a plain name and value
  // (SortedTexts).
  bool texts_only_ = true;
  struct Ordered {
    uint64_t prefix;
    uint32_t field;
  };
  std::vector<Ordered> order_;  // SortedTexts' order of the last entry
};

// Whether journalctl writes value as text (see above), and the length of
// that text in its JSON form, quotes included, in *json_size; in *plain
// whether value is printable ASCII without " \ < > or &, which an event
// writes as it is.
bool JournalPrintable(std::string_view value, size_t* json_size, bool* plain);

}  // namespace agent
