// Events for tests, made and read through the events' own interface:
// NewEvent and SetAgent store what every collector's event starts with
// (which the collectors get from an EventTemplate), piece by piece; Keys
// and Size read an event back from its encoding; FormatTimestamp and
// EncodeEvents and EncodeOne give text where the product writes into
// buffers.
//
// Header only, so that any test may include it whatever it links. Pure
// functions; any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/status.h"
#include "agents/common/base/timestamp.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/event.h"
#include "gtest/gtest.h"

namespace agent::testing {

// Stores text under key even when empty, which SetText passes over. key
// needs no escaping.
inline void PutText(Event* e, std::string_view key, std::string_view text) {
  std::string member;
  AppendJsonString(key, &member);
  member += ':';
  AppendJsonString(text, &member);
  e->SetEncoded(key, member);
}

// A new event holding exactly "@timestamp" (now), "Channel" and "Provider".
inline Event NewEvent(std::string_view channel, std::string_view provider) {
  char ts[kMaxTimestampSize];
  Event e;
  PutText(&e, "@timestamp", std::string_view(ts, static_cast<size_t>(WriteTimestampNow(ts) - ts)));
  PutText(&e, "Channel", channel);
  PutText(&e, "Provider", provider);
  return e;
}

// Stores "agent.id", "agent.os" and "Computer", each even when empty.
inline void SetAgent(Event* e, std::string_view agent_id, std::string_view agent_os, std::string_view hostname) {
  PutText(e, "agent.id", agent_id);
  PutText(e, "agent.os", agent_os);
  PutText(e, "Computer", hostname);
}

// The members of e's JSON object, in order; none when e cannot be encoded.
inline JsonValue::Object Members(const Event& e) {
  std::string json;
  JsonValue object;
  if (!AppendEventJson(e, &json).ok() || !ParseJson(json, &object).ok()) return {};
  return object.as_object();
}

// The keys in byte order (as their encoding gives them: valid UTF-8).
inline std::vector<std::string> Keys(const Event& e) {
  std::vector<std::string> keys;
  for (const JsonValue::Member& m : Members(e)) keys.push_back(m.first);
  return keys;
}

// The number of distinct keys.
inline size_t Size(const Event& e) { return Members(e).size(); }

// RFC 3339 in UTC with the nanoseconds' trailing zeros removed and no
// fraction on a whole second: 2031-04-05T06:07:08.12Z.
inline std::string FormatTimestamp(const struct timespec& ts) {
  char buf[kMaxTimestampSize];
  TimestampWriter writer;
  return std::string(buf, writer.Write(ts, buf));
}

// Appends the events as one JSON array.
inline Status EncodeEvents(const std::vector<Event>& events, std::string* out) {
  EncodedEvents encoded;
  if (Status s = agent::EncodeEvents(events, &encoded); !s.ok()) return s;
  out->append(encoded.view());
  return Status();
}

// The event's JSON object; an event that cannot be encoded fails the test.
inline std::string EncodeOne(const Event& e) {
  std::string out;
  Status s = AppendEventJson(e, &out);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

}  // namespace agent::testing
