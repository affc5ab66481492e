#include "agents/common/pipeline/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <string_view>

#include "agents/common/base/key_prefix.h"

namespace agent {
namespace {

using ::testing::ElementsAre;

std::string EncodeOne(const Event& e) {
  std::string out;
  Status s = AppendEventJson(e, &out);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

TEST(NewEventTest, HoldsExactlyTimestampChannelAndProvider) {
  Event e = NewEvent("journald", "");
  EXPECT_THAT(e.Keys(), ElementsAre("@timestamp", "Channel", "Provider"));
  EXPECT_EQ(*e.Find("Channel"), JsonValue("journald"));
  EXPECT_EQ(*e.Find("Provider"), JsonValue(""));
  EXPECT_EQ(e.ack_sink(), nullptr);
}

TEST(NewEventTest, TimestampIsNowInUtc) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  Event e = NewEvent("auditd", "auditd");
  clock_gettime(CLOCK_REALTIME, &after);
  std::string ts = e.Find("@timestamp")->as_string();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))) << ts;
  // Whole seconds are enough to place it between the two readings.
  std::string lo = FormatTimestamp({before.tv_sec, 0});
  std::string hi = FormatTimestamp({after.tv_sec + 1, 0});
  EXPECT_LE(lo.substr(0, 19), ts.substr(0, 19));
  EXPECT_GE(hi.substr(0, 19), ts.substr(0, 19));
}

TEST(FormatTimestampTest, Rfc3339WithTrimmedNanoseconds) {
  struct Case {
    time_t sec;
    long nsec;
    const char* want;
  };
  const time_t k20310405 = 1933135628;  // 2031-04-05T06:07:08Z
  const Case cases[] = {
      {k20310405, 0, "2031-04-05T06:07:08Z"},
      {k20310405, 120000000, "2031-04-05T06:07:08.12Z"},
      {k20310405, 1, "2031-04-05T06:07:08.000000001Z"},
      {k20310405, 999999999, "2031-04-05T06:07:08.999999999Z"},
      {k20310405, 500000000, "2031-04-05T06:07:08.5Z"},
      {k20310405, 10, "2031-04-05T06:07:08.00000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {946684799, 0, "1999-12-31T23:59:59Z"},
      {946684800, 0, "2000-01-01T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {1709164800, 0, "2024-02-29T00:00:00Z"},
      {4107542399, 0, "2100-02-28T23:59:59Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {2147483647, 0, "2038-01-19T03:14:07Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimestamp({c.sec, c.nsec}), c.want) << c.sec << "." << c.nsec;
  }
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
  EXPECT_EQ(e.size(), 3u);
}

TEST(EventSetTest, StoresEveryOtherValue) {
  struct Case {
    const char* key;
    JsonValue value;
  };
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
    ASSERT_TRUE(EncodeJson(c.value, &value).ok());
    EXPECT_EQ(EncodeOne(e), "{\"" + std::string(c.key) + "\":" + value + "}");
  }
}

TEST(EventSetTest, LaterValueReplacesEarlier) {
  Event e = NewEvent("auditd", "auditd");
  e.SetAgent("a1", "linux", "host");
  e.SetText("AuditRaw", "type=X msg=audit(1.0:1): a=b");
  e.SetText("Computer", "other");
  e.Set("Channel", JsonValue(JsonValue::Integer(5)));
  e.SetText("zz", "1");
  e.SetText("a", "2");
  e.SetText("zz", "3");
  EXPECT_THAT(e.Keys(), ElementsAre("@timestamp", "AuditRaw", "Channel", "Computer", "Provider", "a", "agent.id",
                                   "agent.os", "zz"));
  EXPECT_EQ(*e.Find("Computer"), JsonValue("other"));
  EXPECT_EQ(*e.Find("Channel"), JsonValue::Integer(5));
  EXPECT_EQ(*e.Find("zz"), JsonValue("3"));
  EXPECT_FALSE(e.Find("z").has_value());
  EXPECT_FALSE(e.Find("zzz").has_value());
}

TEST(EventSetTest, ReplacedValuesLeaveOneMemberEach) {
  Event e;
  e.SetText("b", "1");
  e.SetText("a", "2");
  e.Set("b", JsonValue::Integer(3));
  e.SetText("a", std::string(5000, 'y'));  // past the short-text path
  EXPECT_EQ(EncodeOne(e), "{\"a\":\"" + std::string(5000, 'y') + "\",\"b\":3}");
  EXPECT_THAT(e.Keys(), ElementsAre("a", "b"));
  EXPECT_EQ(e.size(), 2u);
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
  EXPECT_EQ(e.size(), 6u);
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
  EXPECT_EQ(EncodeOne(copy), want.substr(0, want.size() - 1) + ",\"x\":\"y\"}");
}

TEST(AppendEventJsonTest, MembersInByteOrderWhateverOrderTheyWereSetIn) {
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
    EXPECT_EQ(order.size(), e.size());
  }
}

// Past the size where members are ordered by insertion, the order and the
// rule "the last value set wins" hold all the same.
TEST(AppendEventJsonTest, ManyMembersOutOfOrderWithRepeatsKeepTheLastOfEach) {
  for (size_t count : {10, 48, 49, 500}) {
    Event e;
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < 3 * count; ++i) {
      std::string key = std::string("k").append(std::to_string((i * 7919) % count));
      std::string value = std::string("v").append(std::to_string(i));
      e.SetText(key, value);
      want[key] = value;
    }
    std::string json = "{";
    for (const auto& [key, value] : want) {
      json.append(json.size() > 1 ? ",\"" : "\"").append(key).append("\":\"").append(value).append("\"");
    }
    EXPECT_EQ(EncodeOne(e), json + "}") << count;
    EXPECT_EQ(e.size(), count);
  }
}

// A template's event is what NewEvent and SetAgent make, and fields set
// afterwards replace its members as they would theirs.
TEST(EventTemplateTest, MakesWhatNewEventAndSetAgentMake) {
  const EventTemplate t("auditd", "auditd", "a1", "linux", "");
  Event a = t.New();
  Event b = NewEvent("auditd", "auditd");
  b.SetAgent("a1", "linux", "");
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
  // Room asked for up front changes nothing but where the bytes lie.
  for (auto [members, bytes] : {std::pair<size_t, size_t>{0, 0}, {1, 3}, {64, 100000}}) {
    Event c = t.New(members, bytes);
    c.SetText("@timestamp", "fixed");
    c.SetText("Computer", "other");
    c.SetText("AuditRaw", "x");
    EXPECT_EQ(EncodeOne(c), EncodeOne(a)) << members << " " << bytes;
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
    EXPECT_EQ(built.Keys(), set.Keys()) << c.what;
    EXPECT_EQ(built.size(), set.size()) << c.what;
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

// Plain text stored without a look at its bytes encodes as SetText would
// encode it, replacing and being replaced alike.
TEST(EventSetTest, PlainTextAsSetTextStoresIt) {
  Event a, b;
  for (Event* e : {&a, &b}) e->SetText("b", "x<y");
  a.SetPlainText("a", "1");
  b.SetText("a", "1");
  a.SetPlainText("b", "plain text ~ 0123456789 abcdefghijklmnopqrstuvwxyz");
  b.SetText("b", "plain text ~ 0123456789 abcdefghijklmnopqrstuvwxyz");
  a.SetPlainText("c", "");
  b.SetText("c", "");
  for (Event* e : {&a, &b}) e->SetText("a", "2");
  EXPECT_EQ(EncodeOne(a), EncodeOne(b));
  EXPECT_EQ(EncodeOne(a), "{\"a\":\"2\",\"b\":\"plain text ~ 0123456789 abcdefghijklmnopqrstuvwxyz\"}");
  // Keys and texts of every length up to well past the short ones.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (size_t n = 1; n <= 40; ++n) {
    Event plain, escaped;
    plain.SetPlainText(letters.substr(0, n), letters.substr(n, n));
    escaped.SetText(letters.substr(0, n), letters.substr(n, n));
    EXPECT_EQ(EncodeOne(plain), EncodeOne(escaped)) << n;
  }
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
    encoded.SetEncoded(key, member);
    set.SetText(key, text);
  }
  encoded.SetText("Z", "later");
  set.SetText("Z", "later");
  EXPECT_EQ(EncodeOne(encoded), EncodeOne(set));
  EXPECT_EQ(EncodeOne(encoded), R"({"A":"y","B":"q\"b\\n\nt\t","M":"again","Z":"later","long_key_past_eighs":"w",)"
                                R"("long_key_past_eight":"v"})");
  EXPECT_EQ(encoded.Find("B")->as_string(), "q\"b\\n\nt\t");
}

// Offsets into an event are 32-bit: a member that would take it past
// 4 GiB is refused without its text being read, and the event keeps the
// rest. The text lies in address space that is reserved and never touched.
TEST(EventTest, RefusesAMemberPastWhatItsOffsetsReach) {
  const size_t huge = (size_t{1} << 32) + 16;
  void* map = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::string_view text(static_cast<const char*>(map), huge);
  Event e;
  e.SetText("a", "1");
  e.SetText("big", text);
  e.Set("big", JsonValue(std::string(10, 'x')));  // an ordinary one still fits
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
    EXPECT_EQ(e.json_size_bound() == size, c.exact) << c.name;
  }
}

TEST(EventSetAgentTest, StoresAllThreeEvenWhenEmpty) {
  Event e = NewEvent("journald", "kernel");
  e.SetAgent("a1", "linux", "");
  EXPECT_EQ(*e.Find("agent.id"), JsonValue("a1"));
  EXPECT_EQ(*e.Find("agent.os"), JsonValue("linux"));
  EXPECT_EQ(*e.Find("Computer"), JsonValue(""));
  EXPECT_EQ(e.size(), 6u);
}

Event JournalEvent() {
  Event e = NewEvent("journald", "sshd");
  e.SetAgent("a1", "linux", "web-1");
  e.SetText("__CURSOR", "s=1;i=2");
  e.SetText("_TRANSPORT", "syslog");
  e.SetText("SYSLOG_IDENTIFIER", "sshd");
  return e;
}

TEST(AppendEventJsonTest, MembersInByteOrderWithDottedKeysWhole) {
  Event e = JournalEvent();
  std::string ts = e.Find("@timestamp")->as_string();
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
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      EventsReader reader(&batch);
      EXPECT_EQ(reader.size(), want.size());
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
  events[1].Set("x", JsonValue(std::nan("")));
  std::string out;
  Status s = EncodeEvents(events, &out);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "json: unsupported value: NaN");
}

TEST(EventTest, AnEventThatCannotBeEncodedStaysSoThroughCopiesAndMoves) {
  struct Case {
    const char* how;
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
         to.SetText("AuditRaw", std::string(3000, 'r'));
         to = std::move(e);
         return to;
       }},
  };
  for (const Case& c : cases) {
    Event e = NewEvent("auditd", "auditd");
    e.Set("x", JsonValue(std::nan("")));
    e.set_origin(nullptr, 9);
    Event passed = c.pass(e);
    std::string out;
    Status s = AppendEventJson(passed, &out);
    EXPECT_EQ(s.message(), "json: unsupported value: NaN") << c.how;
    EXPECT_EQ(passed.ack_seq(), 9u) << c.how;
    // The original keeps its fault unless it was moved from.
    out.clear();
    const bool moved = std::string_view(c.how).starts_with("move");
    EXPECT_EQ(AppendEventJson(e, &out).ok(), moved) << c.how;
    if (moved) {
      EXPECT_EQ(out, "{}") << c.how;
    }
  }
}

}  // namespace
}  // namespace agent
