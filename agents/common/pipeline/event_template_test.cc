#include "agents/common/pipeline/event_template.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/key_prefix.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using testing::EncodeEvents;
using testing::EncodeOne;
using testing::FormatTimestamp;
using testing::Keys;
using testing::NewEvent;
using testing::SetAgent;
using testing::Size;

// Each event's timestamp is its own, the moment it was made, in UTC.
TEST(EventTemplateTest, TimestampIsNowInUtc) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "host");
  const TextMember one[] = {{"a", "1", TextKind::kPlain}};
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const Event events[] = {t.New(), t.New(one)};
  clock_gettime(CLOCK_REALTIME, &after);
  for (const Event& e : events) {
    std::string ts = e.Find("@timestamp")->as_string();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))) << ts;
    // Whole seconds are enough to place it between the two readings.
    std::string lo = FormatTimestamp({before.tv_sec, 0});
    std::string hi = FormatTimestamp({after.tv_sec + 1, 0});
    EXPECT_LE(lo.substr(0, 19), ts.substr(0, 19));
    EXPECT_GE(hi.substr(0, 19), ts.substr(0, 19));
  }
}

// A template's event is what NewEvent and SetAgent make, and fields set
// afterwards replace its members as they would theirs.
// The record's own time, when given, in the same form; the clock's for the
// next event still.
TEST(EventTemplateTest, TimestampIsTheRecordsWhenGiven) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "host");
  const TextMember one[] = {{"a", "1", TextKind::kPlain}};
  const struct timespec at[] = {{1700000000, 123000000}, {1700000000, 0}, {1700000001, 1}};
  const char* want[] = {"2023-11-14T22:13:20.123Z", "2023-11-14T22:13:20Z", "2023-11-14T22:13:21.000000001Z"};
  for (size_t i = 0; i < std::size(at); ++i) {
    EXPECT_EQ(t.New(&at[i]).Find("@timestamp")->as_string(), want[i]);
    EXPECT_EQ(t.New(one, &at[i]).Find("@timestamp")->as_string(), want[i]);
  }
  EXPECT_NE(t.New(one).Find("@timestamp")->as_string().substr(0, 4), "2023");
}

// Keys left out are passed over by New, in key order or not, and told by
// LeavesOut; others, and keys that differ only in case or length, stay.
TEST(EventTemplateTest, LeavesOutTheKeysItIsGiven) {
  const EventTemplate t("journald", "", "a1", "linux", "host", {"_CMDLINE", "AuditRaw", "x"});
  EXPECT_TRUE(t.LeavesOut("_CMDLINE"));
  EXPECT_TRUE(t.LeavesOut("x"));
  EXPECT_FALSE(t.LeavesOut("_CMDLINE_"));
  EXPECT_FALSE(t.LeavesOut("auditraw"));
  EXPECT_FALSE(t.LeavesOut(""));
  const TextMember in_order[] = {{"AuditRaw", "raw", TextKind::kPlain},
                                 {"MESSAGE", "m", TextKind::kPlain},
                                 {"_CMDLINE", "c", TextKind::kAny},
                                 {"_CMDLINE_", "d", TextKind::kPlain},
                                 {"x", "1", TextKind::kPlain}};
  const TextMember out_of_order[] = {{"x", "1", TextKind::kPlain},
                                     {"MESSAGE", "m", TextKind::kPlain},
                                     {"_CMDLINE_", "d", TextKind::kPlain},
                                     {"_CMDLINE", "c", TextKind::kAny},
                                     {"AuditRaw", "raw", TextKind::kPlain}};
  for (const Event& e : {t.New(in_order), t.New(out_of_order)}) {
    EXPECT_EQ(Keys(e), (std::vector<std::string>{"@timestamp", "Channel", "Computer", "MESSAGE", "Provider",
                                                 "_CMDLINE_", "agent.id", "agent.os"}));
  }
  const EventTemplate none("journald", "", "a1", "linux", "host");
  EXPECT_FALSE(none.LeavesOut("x"));
  EXPECT_EQ(Size(none.New(in_order)), 11u);
}

TEST(EventTemplateTest, MakesWhatNewEventAndSetAgentMake) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "");
  Event a = t.New();
  Event b = NewEvent("auditd", "auditd");
  SetAgent(&b, "a1", "linux", "");
  for (Event* e : {&a, &b}) {
    e->SetText("@timestamp", "fixed");
    e->SetText("Computer", "other");
    e->SetText("AuditRaw", "x");
    e->SetText("Provider", "");
  }
  EXPECT_EQ(EncodeOne(a), EncodeOne(b));
  EXPECT_EQ(EncodeOne(a),
            "{\"@timestamp\":\"fixed\",\"AuditRaw\":\"x\",\"Channel\":\"auditd\",\"Computer\":\"other\","
            "\"Provider\":\"auditd\",\"agent.id\":\"a1\",\"agent.os\":\"linux\"}");
  // Room asked for up front, for members stored one by one (given out of
  // order, as many as they are, most of them empty and passed over),
  // changes nothing but where the bytes lie.
  for (size_t count : {2, 3, 64}) {
    std::vector<TextMember> members = {{"Computer", "other"}, {"AuditRaw", "x"}};
    members.resize(count, TextMember{"z", ""});
    Event c = t.New(members);
    c.SetText("@timestamp", "fixed");
    EXPECT_EQ(EncodeOne(c), EncodeOne(a)) << count;
  }
  // The timestamp is its own for each event.
  std::string ts = t.New().Find("@timestamp")->as_string();
  EXPECT_EQ(ts.back(), 'Z');
}

// The event's JSON with its timestamp's value replaced by T: two events
// made one after the other differ only there.
std::string WithoutTimestamp(const std::string& json) {
  return std::regex_replace(json, std::regex(R"("@timestamp":"[^"]*")"), R"("@timestamp":"T")");
}

// Texts handed over already encoded make what SetText of the texts makes,
// in one pass (keys in order) or member by member (keys out of order).
TEST(EventTemplateTest, NewFromEncodedMembersMakesWhatSetTextOfTheirTextsMakes) {
  const std::pair<std::string, std::string> texts[] = {
      {"A", "plain"}, {"B", "q\"b\\n\nt\t<&>"}, {"C", ""}, {"Provider", "mine"}, {"Z", "\xc3\xa9"}};
  for (bool in_order : {true, false}) {
    std::vector<std::string> encoded;
    for (const auto& [key, text] : texts) {
      std::string json;
      AppendJsonString(text, &json);
      encoded.push_back(json.substr(1, json.size() - 2));
    }
    std::vector<TextMember> members;
    for (size_t i = 0; i < std::size(texts); ++i) members.push_back({texts[i].first, encoded[i], TextKind::kEncoded});
    if (!in_order) std::swap(members[0], members[1]);
    const EventTemplate t("journald", "", "a1", "linux", "host");
    Event built = t.New(members);
    Event set = t.New();
    for (const auto& [key, text] : texts) set.SetText(key, text);
    EXPECT_EQ(WithoutTimestamp(EncodeOne(built)), WithoutTimestamp(EncodeOne(set))) << in_order;
    EXPECT_EQ(built.Find("B"), set.Find("B")) << in_order;
  }
}

// An event built from sorted members in one pass encodes as one built by
// SetText member by member, also once more members are set, copied or
// moved, and whatever the members' keys (the template's own among them,
// keys sorting before "@timestamp", keys that need escaping) and texts.
TEST(EventTemplateTest, NewFromMembersMakesWhatSetTextMakes) {
  using K = TextKind;
  const std::string long_quoted = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += i % 7 == 0 ? "\"q\" " : "abcdefgh ";
    return s;
  }();
  const std::string long_plain(5000, 'p'), long_escaped(5000, '<'), outsized(200000, '\x01');
  struct Case {
    const char* what;
    std::vector<TextMember> members;
  };
  const Case cases[] = {
      {"none", {}},
      {"an audit line",
       {{"AuditRaw", "type=SYSCALL msg=audit(1.2:3): comm=\"ls\" exe=\"/bin/ls\" key=\"x\"", K::kQuotes},
        {"a0", "7ffd", K::kPlain},
        {"arch", "c000003e", K::kPlain},
        {"audit_serial", "3", K::kPlain},
        {"audit_time", "1.2", K::kPlain},
        {"comm", "ls", K::kPlain},
        {"exe", "/bin/ls", K::kPlain},
        {"key", "x", K::kPlain},
        {"type", "SYSCALL", K::kPlain}}},
      {"the template's keys replaced, unless the text is empty",
       {{"Channel", "mine", K::kPlain},
        {"Computer", "", K::kPlain},
        {"Provider", "p<&>", K::kAny},
        {"agent.id", "other", K::kAny}}},
      {"keys before the timestamp's and beside the template's",
       {{"-x", "1", K::kPlain},
        {"0", "2", K::kPlain},
        {"9z", "3", K::kPlain},
        {"@", "4", K::kPlain},
        {"@timestampz", "5", K::kPlain},
        {"Channe", "6", K::kPlain},
        {"Computers", "7", K::kPlain},
        {"agent.i", "8", K::kPlain},
        {"agent.idx", "9", K::kPlain},
        {"zzzzzzzzz", "10", K::kPlain}}},
      {"texts that need escaping",
       {{"a", "q\"b\\c<>&\x01\n", K::kAny},
        {"b", "\xc3\xa9t\xc3\xa9", K::kAny},
        {"c", "\xff\xfe", K::kAny},
        {"d", "\xe2\x80\xa8", K::kAny},
        {"e", "\"\"", K::kQuotes},
        {"f", "0123456789abcde\"", K::kQuotes},
        {"g", "\"123456789abcdef\"x", K::kQuotes},
        {"h", long_quoted, K::kQuotes},
        {"i", long_plain, K::kPlain},
        {"j", long_escaped, K::kAny}}},
      {"an event far larger than most, before and after others", {{"a", outsized, K::kAny}, {"b", "1", K::kPlain}}},
      {"keys that need escaping",
       {{"a", "1", K::kPlain}, {"k\"q", "2", K::kAny}, {"k\xc3\xa9", "3", K::kAny}, {"l", "4", K::kPlain}}},
      {"keys out of order, and a key twice",
       {{"b", "1", K::kPlain}, {"a", "2", K::kPlain}, {"b", "3", K::kPlain}, {"Channel", "", K::kPlain}}},
      {"a key twice in order", {{"a", "1", K::kPlain}, {"a", "2", K::kPlain}}},
  };
  const EventTemplate t("auditd", "auditd", "a1", "linux", "host");
  for (const Case& c : cases) {
    Event built = t.New(c.members);
    Event set = t.New();
    for (const TextMember& m : c.members) set.SetText(m.key, m.text);
    const std::string want = WithoutTimestamp(EncodeOne(set));
    EXPECT_EQ(WithoutTimestamp(EncodeOne(built)), want) << c.what;
    std::vector<TextMember> prefixed = c.members;
    for (TextMember& m : prefixed) m.prefix = KeyPrefix(m.key);
    EXPECT_EQ(WithoutTimestamp(EncodeOne(t.New(prefixed))), want) << c.what << ", prefixes given";
    EXPECT_EQ(Keys(built), Keys(set)) << c.what;
    EXPECT_EQ(Size(built), Size(set)) << c.what;
    for (const TextMember& m : c.members) EXPECT_EQ(built.Find(m.key), set.Find(m.key)) << c.what << " " << m.key;
    EXPECT_EQ(built.Find("Channel"), set.Find("Channel")) << c.what;
    std::vector<Event> both;
    both.push_back(Event(built));
    both.push_back(std::move(set));
    std::string array;
    ASSERT_TRUE(EncodeEvents(both, &array).ok());
    EXPECT_EQ(WithoutTimestamp(array), "[" + want + "," + want + "]") << c.what;
    // Exact, unless a key needed escaping or a member was replaced.
    EXPECT_GE(built.json_size_bound(), EncodeOne(built).size()) << c.what;
    Event moved = std::move(built);
    for (Event* e : {&moved, &both[1]}) {
      e->SetText("b", "later");
      e->SetText("zz", "last");
    }
    EXPECT_EQ(WithoutTimestamp(EncodeOne(moved)), WithoutTimestamp(EncodeOne(both[1]))) << c.what;
  }
  // Sorted members without replacements: the bound is the size.
  Event e = t.New(cases[1].members);
  EXPECT_EQ(e.json_size_bound(), EncodeOne(e).size());
}

// Plain members, written straight without a look at their bytes, encode as
// SetText would encode them, replacing and being replaced alike.
TEST(EventTemplateTest, NewFromPlainMembersMakesWhatSetTextMakes) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "host");
  const TextMember members[] = {{"Computer", "other", TextKind::kPlain},
                                {"a", "1", TextKind::kPlain},
                                {"b", "plain text ~ 0123456789 abcdefghijklmnopqrstuvwxyz", TextKind::kPlain},
                                {"c", "", TextKind::kPlain}};
  Event built = t.New(members);
  Event set = t.New();
  for (const TextMember& m : members) set.SetText(m.key, m.text);
  for (Event* e : {&built, &set}) e->SetText("a", "2");
  EXPECT_EQ(WithoutTimestamp(EncodeOne(built)), WithoutTimestamp(EncodeOne(set)));
  EXPECT_EQ(WithoutTimestamp(EncodeOne(built)),
            R"({"@timestamp":"T","Channel":"auditd","Computer":"other","Provider":"auditd","a":"2",)"
            R"("agent.id":"a1","agent.os":"linux","b":"plain text ~ 0123456789 abcdefghijklmnopqrstuvwxyz"})");
  // Keys and texts of every length up to well past the short ones.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (size_t n = 1; n <= 40; ++n) {
    const std::string key = letters.substr(0, n), text = letters.substr(n, n);
    const TextMember plain[] = {{key, text, TextKind::kPlain}};
    Event escaped = t.New();
    escaped.SetText(key, text);
    EXPECT_EQ(WithoutTimestamp(EncodeOne(t.New(plain))), WithoutTimestamp(EncodeOne(escaped))) << n;
  }
}

}  // namespace
}  // namespace agent
