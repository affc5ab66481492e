/*
 * Turns a journal entry into an event while the parser is still reading it. Begin resets the
 * builder, Text and Value store each member and let Note remember what bears on the whole entry,
 * and Finish settles "Provider" and moves event and cursor out, so the next entry needs a new
 * Begin. stringField makes the same choice from an entry already parsed.
 */
#include "agents/linux/journal_event.h"

#include <utility>

namespace agent {

// The order of names decides, not the order in the entry. A last duplicate without text hides an
// earlier one: with {"A":"x","A":null} nothing is found for A and the next name is tried.
std::string stringField(const JsonValue& entry, std::initializer_list<std::string_view> names) {
  if (!entry.is_object()) return "";
  for (std::string_view name : names) {
    // Of duplicate members the last one counts, as it does for the event.
    const JsonValue* value = nullptr;
    for (const JsonValue::Member& m : entry.as_object()) {
      if (m.first == name) value = &m.second;
    }
    if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  }
  return "";
}

void JournalEventBuilder::Begin() {
  // "Provider" comes from the whole entry, so it is put in at the end,
  // unless the entry has one of its own.
  event_ = NewEvent("journald", "");
  // Put in before any member arrives, so that an entry's member of the same name replaces the
  // agent's.
  event_.SetAgent(agent_id_, "linux", hostname_);
  identifier_ = Last{};
  transport_ = Last{};
  own_provider_ = false;
  cursor_.reset();
}

void JournalEventBuilder::Text(std::string_view key, std::string_view value) {
  event_.SetText(key, value);
  Note(key, value.empty() ? Kind::kNothing : Kind::kText, value);
}

void JournalEventBuilder::Value(std::string_view key, const JsonValue& value) {
  event_.Set(key, value);
  Note(key, value.is_null() ? Kind::kNothing : Kind::kOther, {});
}

void JournalEventBuilder::Note(std::string_view key, Kind kind, std::string_view text) {
  if (key == "SYSLOG_IDENTIFIER") {
    identifier_ = Last{kind, std::string(text)};
  } else if (key == "_TRANSPORT") {
    transport_ = Last{kind, std::string(text)};
  } else if (key == "Provider") {
    // Stays true once set, unlike the two above: after "Provider":"x" a later null leaves x in the
    // event.
    own_provider_ = own_provider_ || kind != Kind::kNothing;
  } else if (key == "__CURSOR") {
    // A null or empty one leaves the event's value as it was.
    if (kind == Kind::kText) cursor_ = std::string(text);
    if (kind == Kind::kOther) cursor_.reset();
  }
}

void JournalEventBuilder::Finish(Event* event, std::optional<std::string>* cursor) {
  if (!own_provider_) {
    std::string_view provider;
    if (identifier_.kind == Kind::kText) {
      provider = identifier_.text;
    } else if (transport_.kind == Kind::kText) {
      provider = transport_.text;
    }
    event_.SetText("Provider", provider);
  }
  *event = std::move(event_);
  *cursor = std::move(cursor_);
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  cursor_.reset();
}

bool journalEvent(JsonParser* parser, std::string_view line, std::string_view agent_id,
                  std::string_view hostname, Event* event, std::optional<std::string>* cursor) {
  JournalEventBuilder builder(agent_id, hostname);
  builder.Begin();
  JsonValue::Kind kind;
  if (!parser->ParseMembers(line, &kind, &builder).ok()) return false;
  // A bare null passes as an entry without members. Finish runs only after both checks, so a
  // refused line leaves *event and *cursor as they were.
  if (kind != JsonValue::Kind::kObject && kind != JsonValue::Kind::kNull) return false;
  std::optional<std::string> found;
  builder.Finish(event, &found);
  if (cursor != nullptr) *cursor = std::move(found);
  return true;
}

}  // namespace agent
