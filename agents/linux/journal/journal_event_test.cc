#include "agents/linux/journal/journal_event.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/key_prefix.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/linux/journal/journal_entry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using testing::Size;

TEST(JournalEventTest, ProviderIsTheSyslogIdentifierOrTheTransport) {
  struct Case {
    const char* entry;
    const char* provider;
  } cases[] = {
      {R"({"SYSLOG_IDENTIFIER":"sshd","_TRANSPORT":"syslog"})", "sshd"},
      {R"({"SYSLOG_IDENTIFIER":"","_TRANSPORT":"syslog"})", "syslog"},
      {R"({"SYSLOG_IDENTIFIER":null,"_TRANSPORT":"journal"})", "journal"},
      {R"({"SYSLOG_IDENTIFIER":[115,115],"_TRANSPORT":"stdout"})", "stdout"},
      {R"({"SYSLOG_IDENTIFIER":5,"_TRANSPORT":"kernel"})", "kernel"},
      {R"({"_TRANSPORT":"audit"})", "audit"},
      {R"({"SYSLOG_IDENTIFIER":"a","SYSLOG_IDENTIFIER":"b"})", "b"},
      {R"({"_TRANSPORT":7})", ""},
      {R"({"MESSAGE":"x"})", ""},
      {R"({})", ""},
  };
  JsonParser parser;
  for (const Case& c : cases) {
    Event e;
    ASSERT_TRUE(journalEvent(&parser, c.entry, "id", "host", &e)) << c.entry;
    EXPECT_EQ(e.Find("Provider")->as_string(), c.provider) << c.entry;
    JsonValue raw;
    ASSERT_TRUE(ParseJson(c.entry, &raw).ok());
    EXPECT_EQ(stringField(raw, {"SYSLOG_IDENTIFIER", "_TRANSPORT"}), c.provider) << c.entry;
  }
  EXPECT_EQ(stringField(JsonValue(), {"SYSLOG_IDENTIFIER"}), "");
}

TEST(JournalEventTest, MembersKeepTheirKindsAndEmptyOnesAreLeftOut) {
  JsonParser parser;
  Event e;
  ASSERT_TRUE(journalEvent(&parser,
                           R"({"MESSAGE":"m","NUL":null,"EMPTY":"","ZERO":0,)"
                           R"("F":-1.5e3,"BIN":[0,255],"OBJ":{"k":[]},"T":true,"Computer":"from-journal"})",
                           "id", "host", &e));
  std::string json;
  ASSERT_TRUE(AppendEventJson(e, &json).ok());
  EXPECT_THAT(json, HasSubstr(R"("BIN":[0,255],"Channel":"journald",)"
                              R"("Computer":"from-journal","F":-1500,"MESSAGE":"m","OBJ":{"k":[]},)"
                              R"("Provider":"","T":true,"ZERO":0,"agent.id":"id","agent.os":"linux"})"));
  EXPECT_FALSE(e.Find("NUL").has_value());
  EXPECT_FALSE(e.Find("EMPTY").has_value());

  for (const char* skipped : {"", "nope", "[1]", "\"s\"", "3", "true", "{\"a\":", "{} {}"}) {
    Event untouched;
    EXPECT_FALSE(journalEvent(&parser, skipped, "id", "host", &untouched)) << skipped;
    EXPECT_EQ(Size(untouched), 0u);
  }
}

// An event's JSON without its "@timestamp", which is the time it was made.
std::string WithoutTimestamp(const Event& e) {
  std::string json;
  EXPECT_TRUE(AppendEventJson(e, &json).ok());
  size_t end = json.find("\",", json.find("\"@timestamp\":\""));
  if (end != std::string::npos) json.erase(1, end + 1);
  return json;
}

// What FromLine makes of each line, against the members handed over one by
// one; lines one after the other, so that they meet the sets of names
// seen before.
struct LineCase {
  std::string line;
  bool whole;  // FromLine takes it
};

void ExpectSameAsMemberByMember(const std::vector<LineCase>& cases) {
  JsonParser parser;
  JournalEventBuilder builder("agent-\"7\"", "host<1>");
  for (const LineCase& c : cases) {
    Event whole, by_member;
    std::optional<std::string> whole_cursor = "untouched", by_member_cursor;
    ASSERT_EQ(builder.FromLine(c.line, &whole, &whole_cursor), c.whole) << c.line;
    bool parsed = journalEvent(&parser, c.line, "agent-\"7\"", "host<1>", &by_member, &by_member_cursor);
    if (!c.whole) {
      EXPECT_EQ(whole_cursor, "untouched") << c.line;
      continue;
    }
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(WithoutTimestamp(whole), WithoutTimestamp(by_member)) << c.line;
    EXPECT_EQ(whole_cursor, by_member_cursor) << c.line;
  }
}

TEST(JournalEventTest, LinesTakenWholeMakeTheEventsOfTheirMembers) {
  ExpectSameAsMemberByMember({
      {R"({"__CURSOR":"s=1;i=2","PRIORITY":"6","SYSLOG_IDENTIFIER":"sshd","_TRANSPORT":"syslog","MESSAGE":"hi"})",
       true},
      // The same names in another order, and the first set again.
      {R"({"MESSAGE":"ho","_TRANSPORT":"syslog","SYSLOG_IDENTIFIER":"cron","PRIORITY":"5","__CURSOR":"s=1;i=3"})",
       true},
      {R"({"__CURSOR":"s=1;i=4","PRIORITY":"6","SYSLOG_IDENTIFIER":"sshd","_TRANSPORT":"syslog","MESSAGE":"again"})",
       true},
      // Escapes written alike by both, every printable byte that needs none,
      // empty text left out, names around the agent's own.
      {R"({"MESSAGE":"a\"b\\c\nd\te\rf\bg\fh","ALL":" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~","EMPTY":"",)"
       R"("A":"1","Z":"2","_A":"3","__Z":"4","_TRANSPORT":"kernel"})",
       true},
      // Provider from the transport when the identifier is empty; neither.
      {R"({"SYSLOG_IDENTIFIER":"","_TRANSPORT":"stdout","MESSAGE":"m"})", true},
      {R"({"MESSAGE":"m","__CURSOR":""})", true},
      {R"({"M":"x"})", true},
      // What the event escapes and journalctl does not.
      {R"({"MESSAGE":"a<b>c&d","SYSLOG_IDENTIFIER":"x&y","__CURSOR":"s<1>"})", true},
      {R"({"MESSAGE":"<&>\"<\\>&"})", true},
      // Text beyond ASCII, from two bytes to four, and around the ones the
      // event escapes.
      {"{\"MESSAGE\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa7\xe2\x80\xaa\",\"SYSLOG_IDENTIFIER\":\"\xc3\xa9\"}",
       true},
      // Left to the members one by one: text beyond printable ASCII,
      // names not journald's, a name twice, other kinds, other spacing.
      {R"({"MESSAGE":"caf\u00e9"})", false},
      {"{\"MESSAGE\":\"a\xe2\x80\xa8\"}", false},
      {"{\"MESSAGE\":\"a\xe2\x80\xa9\"}", false},
      {R"({"MESSAGE":"a\/b"})", false},
      {R"({"MESSAGE":"a\u2028b"})", false},
      // Not UTF-8: the line is no JSON.
      {"{\"MESSAGE\":\"\xff\"}", false},
      {"{\"MESSAGE\":\"\xc3\"}", false},
      {"{\"MESSAGE\":\"\xc0\xaf\"}", false},
      {"{\"MESSAGE\":\"\xed\xa0\x80\"}", false},
      {"{\"MESSAGE\":\"\xf4\x90\x80\x80\"}", false},
      {"{\"MESSAGE\":\"\xe2\x82\"}", false},
      {R"({"message":"x"})", false},
      {"{\"M\xc3\x89SSAGE\":\"x\"}", false},
      {R"({"SYSLOG_IDENTIFIER_LONGER":"x","SYSLOG_IDENTIFIER_LONGEr":"y"})", false},
      {R"({"Provider":"x"})", false},
      {R"({"A":"x","A":"y"})", false},
      {R"({"SYSLOG_IDENTIFIER":"a","SYSLOG_IDENTIFIER":"b"})", false},
      {R"({"B":"x","A":"y","B":"z"})", false},
      {R"({"MESSAGE":[104,105]})", false},
      {R"({"MESSAGE":null})", false},
      {R"({"N":3})", false},
      {R"({"A":"x", "B":"y"})", false},
      {R"({ "A":"x"})", false},
      {R"({"A" :"x"})", false},
      {R"({"SYSLOG_IDENTIFIER":"a\"b"})", false},
      {R"({"__CURSOR":"c\\1"})", false},
      {"{}", false},
      {"null", false},
      // Not JSON objects at all.
      {R"({"A":"x")", false},
      {R"({"A":"x"}})", false},
      {R"({"A":"x",})", false},
      {R"({"A":"x"} )", false},
      {R"({"A":"x\"})", false},
      {R"({"A":"x\})", false},
      {R"({"A":)", false},
      {R"({"A"})", false},
      {R"({""})", false},
      {R"({"A:"x"})", false},
      {R"({,"A":"x"})", false},
      {"{\"A\":\"x\ty\"}", false},
      {std::string("{\"A\":\"x\0y\"}", 12), false},
  });
}

TEST(JournalEventTest, LinesTakenWholeStayRightForAnyNamesAndLongValues) {
  // Names that sort before, among and after the agent's own, some alike in
  // their first eight bytes or more.
  std::vector<LineCase> cases;
  const char* names[] = {"A", "CO", "COMPUTER", "D", "PR", "PROVIDER", "Q", "SYSLOG_IDENTIFIER_", "SYSLOG_IDENTIFIES",
                         "_", "__Z", "0"};
  for (int i = 0; i < 48; ++i) {
    std::string n = std::to_string(i);
    cases.push_back({R"({"__CURSOR":"c)" + n + R"(",")" + names[i % 12] + n + R"(":"v","MESSAGE":"m)" + n + R"(",")" +
                         names[(i + 5) % 12] + R"(":"w","_TRANSPORT":"t"})",
                     true});
  }
  // Many members, in reverse order.
  std::string many = "{";
  for (int i = 99; i >= 0; --i)
    many += "\"F" + std::to_string(i) + "\":\"" + std::to_string(i) + (i > 0 ? "\"," : "\"}");
  cases.push_back({many, true});
  // Long values, past the sixteen bytes looked at in one step, with an
  // escape, a byte escaped on the way and one not taken at every place.
  for (size_t at = 0; at < 40; ++at) {
    std::string value(40, 'v');
    value.insert(at, "\\n");
    cases.push_back({R"({"MESSAGE":")" + value + R"(","SYSLOG_IDENTIFIER":"x"})", true});
    for (std::string c : {"&", "\xc3\xa9", "\x01", "\x80"}) {
      std::string other(40, 'v');
      other.replace(at, 1, c);
      cases.push_back({R"({"MESSAGE":")" + other + R"("})", c == "&" || c == "\xc3\xa9"});
    }
  }
  ExpectSameAsMemberByMember(cases);
}

// Members left out, whichever way the entry is read, still give the
// provider and the cursor; the entry's own time, when asked for, is
// "@timestamp" as the agent writes it.
TEST(JournalEventTest, MembersLeftOutAndTheEntrysTime) {
  const std::vector<std::string> left_out = {"_CMDLINE", "SYSLOG_IDENTIFIER", "__CURSOR", "__REALTIME_TIMESTAMP"};
  JournalEventBuilder builder("id", "host", left_out, /*record_time=*/true);
  JsonParser parser;
  const std::string line =
      R"({"__CURSOR":"s=1;i=2","__REALTIME_TIMESTAMP":"1700000000123456","SYSLOG_IDENTIFIER":"sshd",)"
      R"("_CMDLINE":"sshd -D","MESSAGE":"hi"})";
  Event whole, by_member;
  std::optional<std::string> whole_cursor, by_member_cursor;
  ASSERT_TRUE(builder.FromLine(line, &whole, &whole_cursor));
  builder.Begin();
  JsonValue::Kind kind;
  ASSERT_TRUE(parser.ParseMembers(line, &kind, &builder).ok());
  builder.Finish(&by_member, &by_member_cursor);
  // As sd-journal's entries of texts only come, in name order.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"MESSAGE", "hi"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_CMDLINE", "sshd -D"},
      {"__CURSOR", "s=1;i=2"}, {"__REALTIME_TIMESTAMP", "1700000000123456"}};
  std::vector<TextMember> members;
  for (const auto& [name, text] : texts) members.push_back(TextMember{name, text, TextKind::kPlain, KeyPrefix(name)});
  Event from_texts;
  std::optional<std::string> from_texts_cursor;
  ASSERT_TRUE(builder.FromTexts(&members, &from_texts, &from_texts_cursor));
  for (const Event* e : {&whole, &by_member, &from_texts}) {
    EXPECT_EQ(testing::Keys(*e), (std::vector<std::string>{"@timestamp", "Channel", "Computer", "MESSAGE", "Provider",
                                                           "agent.id", "agent.os"}));
    EXPECT_EQ(e->Find("@timestamp")->as_string(), "2023-11-14T22:13:20.123456Z");
    EXPECT_EQ(e->Find("Provider")->as_string(), "sshd");
  }
  EXPECT_EQ(whole_cursor, "s=1;i=2");
  EXPECT_EQ(by_member_cursor, "s=1;i=2");
  EXPECT_EQ(from_texts_cursor, "s=1;i=2");

  // Without a time the entry's event has the moment it was made; without
  // record_time, always.
  const std::string untimed = R"({"__REALTIME_TIMESTAMP":"not a number","MESSAGE":"hi"})";
  JournalEventBuilder plain("id", "host");
  for (JournalEventBuilder* b : {&builder, &plain}) {
    ASSERT_TRUE(b->FromLine(untimed, &whole, &whole_cursor));
    EXPECT_NE(whole.Find("@timestamp")->as_string().substr(0, 4), "2023");
    ASSERT_TRUE(b->FromLine(line, &whole, &whole_cursor));
    EXPECT_EQ(whole.Find("@timestamp")->as_string().substr(0, 4) == "2023", b == &builder);
  }
}

// What FromTexts makes of an entry's texts, against the same members
// handed over one by one.
TEST(JournalEventTest, TextsTakenWholeMakeTheEventsOfTheirMembers) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Members members;
    bool whole;  // FromTexts takes them
  } cases[] = {
      {{{"__CURSOR", "s=1;i=2"}, {"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_TRANSPORT", "syslog"},
        {"MESSAGE", "hi"}},
       true},
      // Provider from the transport when the identifier is empty; neither;
      // an empty cursor.
      {{{"SYSLOG_IDENTIFIER", ""}, {"_TRANSPORT", "stdout"}, {"MESSAGE", "m"}}, true},
      {{{"MESSAGE", "m"}, {"__CURSOR", ""}}, true},
      {{}, true},
      // Texts the event escapes, and names around the agent's own, which
      // they replace.
      {{{"MESSAGE", "a<b>c&d \"q\" \\ t\tn\n caf\xc3\xa9 \xe2\x80\xa8"}, {"SYSLOG_IDENTIFIER", "x&y"},
        {"__CURSOR", "s<1>"}, {"Channel", "own"}, {"Computer", "own"}, {"agent.id", "own"}, {"Provide", "p"},
        {"Q", "after"}, {"A", "before"}, {"_A", "3"}, {"__Z", "4"}, {"zzz", "last"}, {"EMPTY", ""}},
       true},
      {{{"M", std::string(100, 'v') + "<"}, {"N", std::string(100, 'w')}}, true},
      // A name that "Provider" begins, or that begins with it.
      {{{"Provider", "x"}, {"SYSLOG_IDENTIFIER", "s"}}, false},
      {{{"ProviderX", "x"}}, false},
  };
  JournalEventBuilder whole_builder("agent-\"7\"", "host<1>"), member_builder("agent-\"7\"", "host<1>");
  for (Case& c : cases) {
    std::sort(c.members.begin(), c.members.end());
    const std::string trace = ::testing::PrintToString(c.members);
    std::vector<TextMember> texts;
    for (const auto& [name, text] : c.members) {
      size_t size;
      bool plain;
      ASSERT_TRUE(JournalPrintable(text, &size, &plain)) << trace;
      texts.push_back(TextMember{name, text, plain ? TextKind::kPlain : TextKind::kAny, KeyPrefix(name)});
    }
    Event whole, by_member;
    std::optional<std::string> whole_cursor = "untouched", by_member_cursor;
    ASSERT_EQ(whole_builder.FromTexts(&texts, &whole, &whole_cursor), c.whole) << trace;
    if (!c.whole) {
      EXPECT_EQ(whole_cursor, "untouched") << trace;
      continue;
    }
    member_builder.Begin();
    for (const auto& [name, text] : c.members) member_builder.Text(name, text);
    member_builder.Finish(&by_member, &by_member_cursor);
    EXPECT_EQ(WithoutTimestamp(whole), WithoutTimestamp(by_member)) << trace;
    EXPECT_EQ(whole_cursor, by_member_cursor) << trace;
  }
}

}  // namespace
}  // namespace agent
