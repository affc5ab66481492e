/*
 * Checks the exact bytes that events become as JSON, singly, as a batch and read in pieces.
 * Helpers build events and encode them into strings, which are compared with literal text or with
 * a second way of producing the same array. Output of EncodeEvents is first pinned against
 * literals, then serves as the reference for EventsReader, so a change to the encoding shows up in
 * the literal tests first.
 */
#include "agents/common/pipeline/batch_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agents/common/pipeline/event_template.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using testing::EncodeEvents;
using testing::EncodeOne;
using testing::NewEvent;
using testing::SetAgent;
using testing::Size;

TEST(AppendEventJsonTest, MembersInByteOrderWhateverOrderTheyWereSetIn) {
  // The last set holds seven keys but six distinct ones, since "x" comes twice. Byte order puts
  // "@" first, then "X", "_x", "x", "xy", and the two-byte non-ASCII key last, as its bytes
  // compare as unsigned.
  const std::vector<std::string> sets[] = {
      {"b", "a", "c"}, {"c", "b", "a"}, {"a", "b", "c"}, {"_x", "X", "x", "@", "\xC3\xA9", "xy", "x"}};
  for (const auto& keys : sets) {
    Event e;
    for (const std::string& k : keys) e.SetText(k, "v");
    JsonValue back;
    ASSERT_TRUE(ParseJson(EncodeOne(e), &back).ok());
    std::vector<std::string> order;
    for (const auto& m : back.as_object()) order.push_back(m.first);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << EncodeOne(e);
    EXPECT_EQ(order.size(), std::set<std::string>(keys.begin(), keys.end()).size()) << EncodeOne(e);
  }
}

// Past the size where members are ordered by insertion, the order and the
// rule "the last value set wins" hold all the same.
TEST(AppendEventJsonTest, ManyMembersOutOfOrderWithRepeatsKeepTheLastOfEach) {
  for (size_t count : {10, 48, 49, 500}) {
    Event e;
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < 3 * count; ++i) {
      // 7919 is prime and divides none of the counts, so each run of count steps visits every key
      // once, and three runs set each key three times. With count 10, k9 is set at i = 1, 11 and
      // 21, and v21 must win.
      std::string key = std::string("k").append(std::to_string((i * 7919) % count));
      std::string value = std::string("v").append(std::to_string(i));
      e.SetText(key, value);
      want[key] = value;
    }
    std::string json = "{";
    // The map iterates in byte order too, so k10 comes before k2, as in the encoder.
    for (const auto& [key, value] : want) {
      json.append(json.size() > 1 ? ",\"" : "\"").append(key).append("\":\"").append(value).append("\"");
    }
    EXPECT_EQ(EncodeOne(e), json + "}") << count;
    EXPECT_EQ(Size(e), count);
  }
}

// The Computer, agent.id and agent.os members come from SetAgent. __CURSOR is set before
// _TRANSPORT, against byte order, so the encoder has to reorder them.
Event JournalEvent() {
  Event e = NewEvent("journald", "sshd");
  SetAgent(&e, "a1", "linux", "web-1");
  e.SetText("__CURSOR", "s=1;i=2");
  e.SetText("_TRANSPORT", "syslog");
  e.SetText("SYSLOG_IDENTIFIER", "sshd");
  return e;
}

TEST(AppendEventJsonTest, MembersInByteOrderWithDottedKeysWhole) {
  Event e = JournalEvent();
  std::string ts = e.Find("@timestamp")->as_string();
  // Uppercase sorts before "_" and "_" before lowercase, which is why _TRANSPORT precedes
  // __CURSOR: "T" is below the second "_".
  EXPECT_EQ(EncodeOne(e),
            "{\"@timestamp\":\"" + ts +
                "\",\"Channel\":\"journald\",\"Computer\":\"web-1\",\"Provider\":\"sshd\","
                "\"SYSLOG_IDENTIFIER\":\"sshd\",\"_TRANSPORT\":\"syslog\",\"__CURSOR\":\"s=1;i=2\","
                "\"agent.id\":\"a1\",\"agent.os\":\"linux\"}");
}

TEST(AppendEventJsonTest, ValuesKeepTheirKind) {
  Event e;
  e.SetText("MESSAGE", "a<b & c>d\tx\x7f");
  e.Set("BIN", JsonValue(JsonValue::Array{JsonValue::Integer(104), JsonValue(0.5), JsonValue(1e21),
                                          JsonValue(0.0000001)}));
  e.Set("OBJ", JsonValue(JsonValue::Object{{"b", JsonValue(true)}, {"a", JsonValue()}}));
  EXPECT_EQ(EncodeOne(e),
            "{\"BIN\":[104,0.5,1e+21,1e-7],\"MESSAGE\":\"a\\u003cb \\u0026 c\\u003ed\\tx\x7f\","
            "\"OBJ\":{\"a\":null,\"b\":true}}");
}

TEST(EncodeEventsTest, ArrayOfObjects) {
  struct Case {
    size_t count;
    const char* want;
  };
  const Case cases[] = {
      {0, "[]"}, {1, "[{\"k\":\"v\"}]"}, {3, "[{\"k\":\"v\"},{\"k\":\"v\"},{\"k\":\"v\"}]"}};
  for (const Case& c : cases) {
    std::vector<Event> events(c.count);
    for (Event& e : events) e.SetText("k", "v");
    std::string out;
    ASSERT_TRUE(EncodeEvents(events, &out).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeEventsTest, SameBatchGivesSameBytes) {
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) {
    Event e = JournalEvent();
    e.Set("N", JsonValue(i * 0.1));
    // Neither the key nor the value is valid UTF-8. The literal is split because "bad" consists of
    // hex digits, which the \xFF escape would otherwise swallow.
    e.SetText(
        "\xFF"
        "bad",
        "\xE2\x82");
    e.set_origin(nullptr, static_cast<uint64_t>(i));
    events.push_back(std::move(e));
  }
  std::string first, second;
  ASSERT_TRUE(EncodeEvents(events, &first).ok());
  ASSERT_TRUE(EncodeEvents(events, &second).ok());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.find("ack"), std::string::npos);
}

// A batch read piece by piece, in pieces of any size and again from its
// start, gives the bytes EncodeEvents gives.
TEST(EventsReaderTest, ReadsWhatEncodeEventsWrites) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "host");
  const std::string long_text(5000, 'x');
  const TextMember one[] = {{"a", "q\"<", TextKind::kAny}};
  const TextMember other[] = {{"AuditRaw", long_text, TextKind::kQuotes}, {"b", "1", TextKind::kPlain}};
  std::vector<std::vector<Event>> batches(3);
  batches[1].push_back(t.New(one));
  for (int i = 0; i < 50; ++i) batches[2].push_back(t.New(i % 2 == 0 ? std::span<const TextMember>(one) : other));
  for (const std::vector<Event>& batch : batches) {
    ASSERT_TRUE(EventsReader::Readable(batch));
    std::string want;
    ASSERT_TRUE(EncodeEvents(batch, &want).ok());
    // Pieces of 1 and 7 bytes are smaller than any event here, so Read goes through its
    // byte-by-byte states. At 4096 the event with the 5000-byte value must be split, and the
    // largest piece takes a whole batch through the path that copies entire events.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      EventsReader reader(&batch);
      EXPECT_EQ(reader.size(), want.size());
      // The spare byte keeps the last request above zero, so the loop ends because the reader is
      // exhausted, and a byte too many would show in the comparison.
      std::string got(want.size() + 1, '?');
      // Half, then from the start again, then all of it.
      size_t n = reader.Read(got.data(), std::min(piece, want.size() / 2));
      EXPECT_EQ(got.substr(0, n), want.substr(0, n));
      reader.Rewind();
      size_t at = 0;
      for (size_t k; (k = reader.Read(got.data() + at, std::min(piece, got.size() - at))) > 0;) at += k;
      EXPECT_EQ(got.substr(0, at), want) << piece;
    }
  }
  // Only events built in one run, with nothing set since.
  std::vector<Event> mixed;
  mixed.push_back(t.New(one));
  mixed.push_back(t.New());
  EXPECT_FALSE(EventsReader::Readable(mixed));
  mixed.pop_back();
  mixed.back().SetText("z", "1");
  EXPECT_FALSE(EventsReader::Readable(mixed));
}

TEST(EncodeEventsTest, NonFiniteNumberFails) {
  std::vector<Event> events(2);
  // Only the second event is bad, so a check of the first alone would miss it. The event itself
  // carries the error, which encoding returns before it allocates any output.
  events[1].Set("x", JsonValue(std::nan("")));
  std::string out;
  Status s = EncodeEvents(events, &out);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace agent
