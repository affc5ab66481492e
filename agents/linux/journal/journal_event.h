// The journal's event rules, shared by both journal readers: an entry
// becomes an event with "Channel" "journald", "Provider" the entry's
// syslog identifier or else its transport (the last member of each name
// that is non-empty text; empty text when neither is), the agent's own
// keys, then every member of the entry that is neither null nor empty text,
// in its JSON kind. The entry's members come after the agent's keys, so a
// member named like one of them replaces it. Members the configuration
// leaves out are not copied (they still count for "Provider" and the
// cursor); with record_time "@timestamp" is the entry's
// "__REALTIME_TIMESTAMP" where it has one.
//
// JournalEventBuilder receives an entry's members one by one, from
// journalctl's parsed JSON or from sd-journal, and makes the event. Most
// entries it takes whole instead, their members in name order, and writes
// the event in one pass: journalctl's lines (FromLine), whose members it
// copies as they are, and sd-journal's entries of texts only (FromTexts).
// One thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/event_template.h"
#include "agents/common/base/json.h"

namespace agent {

class JournalEventBuilder : public JsonMemberSink {
 public:
  // agent_id and hostname must outlive the builder. left_out: the members
  // no event holds; record_time: "@timestamp" from the entry.
  JournalEventBuilder(std::string_view agent_id, std::string_view hostname,
                      const std::vector<std::string>& left_out = {}, bool record_time = false);

  // Starts an event, dropping one begun and not finished.
  void Begin();
  void Text(std::string_view key, std::string_view value) override;
  void Value(std::string_view key, const JsonValue& value) override;
  // The event of the members received since Begin, and the entry's
  // "__CURSOR" when it is text (of several, the last), else nullopt.
  void Finish(Event* event, std::optional<std::string>* cursor);

  // The event of one line of journalctl's output, made at once, as
  // Begin, the members of the line and Finish would make it, when the line
  // is in the shape journalctl writes most entries in: a flat object on
  // one line, its names journald's own (capitals, digits, underscores),
  // each once, its values text in printable ASCII or valid UTF-8 beyond it
  // (other than U+2028 and U+2029), escaped with \" \\ \b \f \n \r \t
  // only, as the event's encoding escapes them too. Those
  // members are copied as they are (< > and & escaped on the way), put in
  // order by their names first. False, with nothing changed, for any other
  // line.
  bool FromLine(std::string_view line, Event* event, std::optional<std::string>* cursor);

  // The event of an entry whose members are all text, given in ascending
  // order of their names (no name twice), as Begin, Text of each and
  // Finish would make it. False, with nothing changed, when a member's
  // name begins with the eight bytes "Provider" (which only the members
  // one by one sort out). Else "Provider" may have been put in among
  // *members, which are not copied.
  bool FromTexts(std::vector<TextMember>* members, Event* event, std::optional<std::string>* cursor);

 private:
  // What the last member of a name held: nothing (null or empty text), text,
  // or another kind.
  enum class Kind { kAbsent, kNothing, kText, kOther };
  struct Last {
    Kind kind = Kind::kAbsent;
    std::string text;
  };

  void Note(std::string_view key, Kind kind, std::string_view text);

  // A member of a line that FromLine takes: offsets into the line.
  struct LineMember {
    uint32_t key, key_size;        // the name, without its quotes
    uint32_t value, value_size;    // the inside of its quotes
    bool escape;                   // holds < > or &, which the event escapes
  };
  // Splits line into members_; false when it is not in the shape FromLine
  // takes.
  bool ScanLine(std::string_view line);
  // Puts into order_ the members of line, ascending by name; false when a
  // name comes twice.
  bool Order(std::string_view line);
  // The event of *texts, the entry's members in order of their names, none
  // of which begins with "Provider"'s eight bytes, with "Provider" put in
  // among them unless it is empty; realtime: the entry's
  // "__REALTIME_TIMESTAMP", for "@timestamp" with record_time.
  Event Build(std::vector<TextMember>* texts, std::string_view provider, std::string_view realtime);

  // The members every event starts with.
  const EventTemplate template_;
  const bool record_time_;
  std::vector<LineMember> members_;
  struct Item {
    uint64_t prefix;  // KeyPrefix of the name
    uint32_t member;  // in members_
  };
  std::vector<Item> order_;
  std::vector<TextMember> texts_;  // the event's members, in order
  // In members_, the last "SYSLOG_IDENTIFIER", "_TRANSPORT" and "__CURSOR";
  // -1 when none.
  int32_t identifier_at_ = -1, transport_at_ = -1, cursor_at_ = -1, realtime_at_ = -1;
  std::string escaped_;  // the values with < > & escaped
  Event event_;
  Last identifier_, transport_;
  bool own_provider_ = false;
  std::optional<std::string> cursor_;
  std::string realtime_;  // the last "__REALTIME_TIMESTAMP" as text
};

// Makes the event for one line of journalctl output (without its line
// feed). False, and *event untouched, when the line is not a JSON object or
// null. When cursor is given it receives the entry's cursor, as Finish
// gives it.
bool journalEvent(JsonParser* parser, std::string_view line, std::string_view agent_id,
                  std::string_view hostname, Event* event, std::optional<std::string>* cursor = nullptr);

// The first of names whose member in entry is non-empty text; empty text
// when none is (or entry is not an object).
std::string stringField(const JsonValue& entry, std::initializer_list<std::string_view> names);

}  // namespace agent
