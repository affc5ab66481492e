/*
 * Builds events through NewEvent, SetAgent, Set, SetText and SetEncoded, then checks them by their
 * encoded JSON, their key list, their size or what Find returns. Members come out sorted by the
 * bytes of their keys, whatever order they were set in, so expected strings and key lists are
 * written in that order. Since a fresh timestamp differs from run to run, tests that use NewEvent
 * compare single members or an encoding taken earlier from the same event. Storing reports no
 * failure to its caller here: a refused member is simply absent, and a value that JSON cannot hold
 * shows up only when the event is encoded.
 */
#include "agents/common/pipeline/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/event_testing.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::EncodeOne;
using testing::Keys;
using testing::NewEvent;
using testing::SetAgent;
using testing::Size;

TEST(NewEventTest, HoldsExactlyTimestampChannelAndProvider) {
  Event e = NewEvent("journald", "");
  EXPECT_THAT(Keys(e), ElementsAre("@timestamp", "Channel", "Provider"));
  EXPECT_EQ(*e.Find("Channel"), JsonValue("journald"));
  // The empty provider is stored as a member, although Set and SetText pass over empty text.
  EXPECT_EQ(*e.Find("Provider"), JsonValue(""));
  EXPECT_EQ(e.ack_sink(), nullptr);
}

TEST(EventSetTest, NullAndEmptyTextLeaveTheEventUnchanged) {
  Event e = NewEvent("journald", "sshd");
  e.Set("Provider", JsonValue());
  e.Set("Provider", JsonValue(""));
  e.SetText("Provider", "");
  EXPECT_EQ(*e.Find("Provider"), JsonValue("sshd"));
  e.Set("NEW", JsonValue());
  e.Set("NEW", JsonValue(""));
  e.SetText("NEW", "");
  EXPECT_FALSE(e.Find("NEW").has_value());
  // Still the three members NewEvent made: neither the replacements nor the new key took effect.
  EXPECT_EQ(Size(e), 3u);
}

TEST(EventSetTest, StoresEveryOtherValue) {
  struct Case {
    const char* key;
    JsonValue value;
  };
  // Values close to null or empty text that must still be stored: only null itself and the
  // zero-length string are passed over.
  const Case cases[] = {
      {"zero", JsonValue(0.0)},
      {"false", JsonValue(false)},
      {"empty_array", JsonValue(JsonValue::Array{})},
      {"empty_object", JsonValue(JsonValue::Object{})},
      {"array_with_null", JsonValue(JsonValue::Array{JsonValue()})},
      {"space", JsonValue(" ")},
  };
  for (const Case& c : cases) {
    Event e;
    e.Set(c.key, c.value);
    std::string value;
    // The expected text comes from EncodeJson, so this checks that the value is stored whole, not
    // how a number is spelled.
    ASSERT_TRUE(EncodeJson(c.value, &value).ok());
    EXPECT_EQ(EncodeOne(e), "{\"" + std::string(c.key) + "\":" + value + "}");
  }
}

TEST(EventSetTest, LaterValueReplacesEarlier) {
  Event e = NewEvent("auditd", "auditd");
  SetAgent(&e, "a1", "linux", "host");
  e.SetText("AuditRaw", "type=X msg=audit(1.0:1): a=b");
  e.SetText("Computer", "other");
  // A replacement may change the type, here from text to an integer.
  e.Set("Channel", JsonValue(JsonValue::Integer(5)));
  e.SetText("zz", "1");
  e.SetText("a", "2");
  // Replaces "zz" after "a" has been put in before it, so the member must be found by key and not
  // as the last one set.
  e.SetText("zz", "3");
  EXPECT_THAT(Keys(e), ElementsAre("@timestamp", "AuditRaw", "Channel", "Computer", "Provider", "a", "agent.id",
                                   "agent.os", "zz"));
  EXPECT_EQ(*e.Find("Computer"), JsonValue("other"));
  EXPECT_EQ(*e.Find("Channel"), JsonValue::Integer(5));
  EXPECT_EQ(*e.Find("zz"), JsonValue("3"));
  // "z" is a prefix of "zz" and "zzz" extends it: a lookup must match the whole key.
  EXPECT_FALSE(e.Find("z").has_value());
  EXPECT_FALSE(e.Find("zzz").has_value());
}

TEST(EventSetTest, ReplacedValuesLeaveOneMemberEach) {
  Event e;
  e.SetText("b", "1");
  e.SetText("a", "2");
  // By now "a" sorts ahead of "b", so this replaces a member that is not the first.
  e.Set("b", JsonValue::Integer(3));
  e.SetText("a", std::string(5000, 'y'));  // past the short-text path
  EXPECT_EQ(EncodeOne(e), "{\"a\":\"" + std::string(5000, 'y') + "\",\"b\":3}");
  EXPECT_THAT(Keys(e), ElementsAre("a", "b"));
  EXPECT_EQ(Size(e), 2u);
}

// Keys are ordered by their own bytes, not by their escaped form, and are
// found again by them.
TEST(EventSetTest, KeysThatNeedEscapingSortAndReplaceByTheirOwnBytes) {
  Event e;
  for (const char* k : {"a<", "\xFF", "a", "\x01", "a\"", "a\\"}) e.SetText(k, "v");
  e.SetText("a<", "w");
  EXPECT_EQ(EncodeOne(e),
            "{\"\\u0001\":\"v\",\"a\":\"v\",\"a\\\"\":\"v\",\"a\\u003c\":\"w\",\"a\\\\\":\"v\","
            "\"\xEF\xBF\xBD\":\"v\"}");
  EXPECT_EQ(*e.Find("a<"), JsonValue("w"));
  EXPECT_EQ(*e.Find("a\\"), JsonValue("v"));
  EXPECT_EQ(Size(e), 6u);
}

TEST(EventTest, CopiesAndMovesKeepTheEncodingAndAMovedFromEventIsEmpty) {
  Event e = NewEvent("auditd", "auditd");
  e.SetText("AuditRaw", std::string(3000, 'r'));  // past the first room
  e.set_origin(nullptr, 7);
  const std::string want = EncodeOne(e);
  Event copy = e;
  EXPECT_EQ(EncodeOne(copy), want);
  EXPECT_EQ(copy.ack_seq(), 7u);
  Event assigned;
  assigned = copy;
  Event moved = std::move(e);
  EXPECT_EQ(EncodeOne(assigned), want);
  EXPECT_EQ(EncodeOne(moved), want);
  EXPECT_EQ(EncodeOne(e), "{}");  // NOLINT(bugprone-use-after-move): it is the point
  e.SetText("a", "b");
  EXPECT_EQ(EncodeOne(e), "{\"a\":\"b\"}");
  copy.SetText("x", "y");  // a copy has no spare room and grows
  // The closing brace is cut off and the new member appended, which works because "x" sorts after
  // the keys already there.
  EXPECT_EQ(EncodeOne(copy), want.substr(0, want.size() - 1) + ",\"x\":\"y\"}");
}

TEST(EventSetTest, EncodedMembersAsSetTextStoresThem) {
  // Keys in order, out of it, and set again either way.
  const std::pair<const char*, const char*> members[] = {{"M", "plain"},
                                                         {"B", "q\"b\\n\nt\t"},
                                                         {"Z", "x"},
                                                         {"A", "y"},
                                                         {"M", "again"},
                                                         {"long_key_past_eight", "v"},
                                                         {"long_key_past_eighs", "w"}};
  Event encoded, set;
  for (const auto& [key, text] : members) {
    std::string member;
    AppendJsonString(key, &member);
    member += ':';
    AppendJsonString(text, &member);
    // SetEncoded takes the key as it is, plus the whole member as JSON, such as "M":"plain" with
    // its quotes and colon.
    encoded.SetEncoded(key, member);
    set.SetText(key, text);
  }
  encoded.SetText("Z", "later");
  set.SetText("Z", "later");
  EXPECT_EQ(EncodeOne(encoded), EncodeOne(set));
  // The two long keys share their first eight bytes and differ only in the last, so "eighs"
  // precedes "eight" only if the comparison goes on to the end.
  EXPECT_EQ(EncodeOne(encoded), R"({"A":"y","B":"q\"b\\n\nt\t","M":"again","Z":"later","long_key_past_eighs":"w",)"
                                R"("long_key_past_eight":"v"})");
  EXPECT_EQ(encoded.Find("B")->as_string(), "q\"b\\n\nt\t");
}

// Offsets into an event are 32-bit: a member that would take it past
// 4 GiB is refused without its text being read, and the event keeps the
// rest. The text lies in address space that is reserved and never touched.
TEST(EventTest, RefusesAMemberPastWhatItsOffsetsReach) {
  const size_t huge = (size_t{1} << 32) + 16;
  // PROT_NONE makes any read of the text fault, so the test would crash if a refused member's
  // bytes were looked at.
  void* map = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::string_view text(static_cast<const char*>(map), huge);
  Event e;
  e.SetText("a", "1");
  e.SetText("big", text);
  e.Set("big", JsonValue(std::string(10, 'x')));  // an ordinary one still fits
  // This length, 4294967295, fits in 32 bits by itself; with the key, the quotes and the members
  // already stored it no longer does.
  e.SetText("z", text.substr(0, (size_t{1} << 32) - 1));
  EXPECT_EQ(EncodeOne(e), "{\"a\":\"1\",\"big\":\"xxxxxxxxxx\"}");
  munmap(map, huge);
}

TEST(EventTest, JsonSizeBoundIsExactUnlessAMemberWasReplacedOrAKeyEscaped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sets;
    bool exact;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"one member", {{"a", "1"}}, true},
      {"out of order and escaped values", {{"b", "x<y"}, {"a", "\n"}, {"zz", "1"}}, true},
      {"a member replaced", {{"a", "1"}, {"a", "22"}}, false},
      {"a key escaped", {{"a<", "1"}}, false},
  };
  for (const Case& c : cases) {
    Event e;
    for (const auto& [key, value] : c.sets) e.SetText(key, value);
    const size_t size = EncodeOne(e).size();
    EXPECT_GE(e.json_size_bound(), size) << c.name;
    // Together with the check above, an inexact case must have a bound strictly larger than the
    // size. With "a" set to "1" and then "22", the JSON is {"a":"22"}, 10 bytes, and the bound
    // must exceed 10.
    EXPECT_EQ(e.json_size_bound() == size, c.exact) << c.name;
  }
}

TEST(EventSetAgentTest, StoresAllThreeEvenWhenEmpty) {
  Event e = NewEvent("journald", "kernel");
  SetAgent(&e, "a1", "linux", "");
  EXPECT_EQ(*e.Find("agent.id"), JsonValue("a1"));
  EXPECT_EQ(*e.Find("agent.os"), JsonValue("linux"));
  // Unlike SetText, SetAgent stores an empty host.
  EXPECT_EQ(*e.Find("Computer"), JsonValue(""));
  EXPECT_EQ(Size(e), 6u);
}

TEST(EventTest, AnEventThatCannotBeEncodedStaysSoThroughCopiesAndMoves) {
  struct Case {
    const char* how;
    // Takes the event by reference, so that the loop can look at the original after it was copied
    // or moved from.
    std::function<Event(Event&)> pass;
  };
  const std::vector<Case> cases = {
      {"copied", [](Event& e) { return Event(e); }},
      {"copy-assigned", [](Event& e) {
         Event to = NewEvent("journald", "systemd");
         to = e;
         return to;
       }},
      {"moved", [](Event& e) { return Event(std::move(e)); }},
      {"move-assigned over an event with members", [](Event& e) {
         Event to = NewEvent("journald", "systemd");
         // Gives the target a large member of its own, which the assignment must discard along
         // with the rest.
         to.SetText("AuditRaw", std::string(3000, 'r'));
         to = std::move(e);
         return to;
       }},
  };
  for (const Case& c : cases) {
    Event e = NewEvent("auditd", "auditd");
    // JSON has no NaN; Set returns normally, and the fault stays with the event until
    // AppendEventJson reports it.
    e.Set("x", JsonValue(std::nan("")));
    e.set_origin(nullptr, 9);
    Event passed = c.pass(e);
    std::string out;
    Status s = AppendEventJson(passed, &out);
    EXPECT_EQ(s.message(), "json: unsupported value: NaN") << c.how;
    EXPECT_EQ(passed.ack_seq(), 9u) << c.how;
    // The original keeps its fault unless it was moved from.
    out.clear();
    // The case's name decides what is expected of the original, so a case that moves must have a
    // name starting with "move".
    const bool moved = std::string_view(c.how).starts_with("move");
    EXPECT_EQ(AppendEventJson(e, &out).ok(), moved) << c.how;
    if (moved) {
      EXPECT_EQ(out, "{}") << c.how;
    }
  }
}

}  // namespace
}  // namespace agent
