#include "agents/linux/journal/journal_entry.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agents/common/base/key_prefix.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

constexpr char kCursor[] = "s=1266d903eb5a4ae4b91d798ac6598db6;i=156;b=d386a03ef6d14199b29f769ece79164e;m=15971b6c;"
                           "t=662bd3ee14f59;x=d4420b497c55a54d";
constexpr char kBoot[] = "d386a03ef6d14199b29f769ece79164e";

// The members as a JSON object, in the order they were handed over.
class ObjectSink : public JsonMemberSink {
 public:
  void Text(std::string_view key, std::string_view value) override {
    object.emplace_back(std::string(key), JsonValue(value));
  }
  void Value(std::string_view key, const JsonValue& value) override { object.emplace_back(std::string(key), value); }
  JsonValue::Object object;
};

// Parses the members journalctl would write besides the four header ones.
JsonValue::Object Own(const std::string& members_json) {
  JsonValue v;
  Status s = ParseJson("{" + members_json + "}", &v);
  EXPECT_TRUE(s.ok()) << s.message() << ": " << members_json;
  return v.is_object() ? v.as_object() : JsonValue::Object{};
}

std::string Header() {
  return std::string(R"("__CURSOR":")") + kCursor +
         R"(","__REALTIME_TIMESTAMP":"1797414803558233","__MONOTONIC_TIMESTAMP":"362224492","_BOOT_ID":")" + kBoot +
         "\"";
}

// The line journalctl writes: the header members, then members.
std::string JournalctlLine(const std::string& members) {
  std::string line = "{";
  line += Header();
  if (!members.empty()) {
    line += ',';
    line += members;
  }
  line += "}\n";
  return line;
}

void BeginTypical(JournalEntry* e) { e->Begin(kCursor, 1797414803558233, 362224492, kBoot); }

TEST(JournalPrintableTest, FollowsJournalctlsRuleForText) {
  struct Case {
    std::string value;
    bool text;
    size_t json_size;  // when text
  } cases[] = {
      {"", true, 2},
      {"hello", true, 7},
      {"a\tb\nc", true, 9},            // tab and line feed stay text, escaped
      {"say \"hi\" \\o/", true, 17},  // quote and backslash escaped
      {"\xc2\xa0", true, 4},           // U+00A0, the first after C1
      {"\xef\xb7\xaf", false, 0},      // U+FDEF, the last of the reserved run
      {"\xef\xb7\xb0", true, 5},       // U+FDF0
      {"\xf0\x9f\x98\x80", true, 6},   // U+1F600
      {"\xf4\x8f\xbf\xbd", true, 6},   // U+10FFFD
      {"a\rb", false, 0},              // other C0 controls
      {std::string("a\0b", 3), false, 0},
      {"\x1b[0m", false, 0},
      {"\x7f", false, 0},                      // DEL
      {"\xc2\x80", false, 0},                  // U+0080, C1
      {"\xc2\x9f", false, 0},                  // U+009F, C1
      {"\xc0\xaf", false, 0},                  // overlong '/'
      {"\xe0\x80\xaf", false, 0},              // overlong '/'
      {"\xed\xa0\x80", false, 0},              // a surrogate
      {"\xef\xb7\x90", false, 0},              // U+FDD0
      {"\xef\xbf\xbe", false, 0},              // U+FFFE
      {"\xf0\x9f\xbf\xbf", false, 0},          // U+1FFFF
      {"\xf4\x90\x80\x80", false, 0},          // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", false, 0},      // five-byte form
      {"\xe2\x82", false, 0},                  // cut short
      {"\xe2\x28\xa1", false, 0},              // bad continuation
      {"\x80", false, 0},                      // stray continuation
      {"\xff", false, 0},
      {"caf\xc3\xa9 ok", true, 10},
  };
  for (const Case& c : cases) {
    size_t size = 0;
    bool plain;
    EXPECT_EQ(JournalPrintable(c.value, &size, &plain), c.text) << ::testing::PrintToString(c.value);
    if (c.text) {
      EXPECT_EQ(size, c.json_size) << ::testing::PrintToString(c.value);
    }
  }
}

TEST(JournalEntryTest, MembersAndLineSizeAsJournalctlWritesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::string members;  // what journalctl writes after the header members, in data order
  } cases[] = {
      {"plain", {"MESSAGE=hello", "PRIORITY=6"}, R"("MESSAGE":"hello","PRIORITY":"6")"},
      {"empty value", {"EMPTY="}, R"("EMPTY":"")"},
      {"value holding =", {"A=b=c"}, R"("A":"b=c")"},
      {"escapes", {"TAB=a\tb\nc\"d\\"}, R"("TAB":"a\tb\nc\"d\\")"},
      {"bytes", {std::string("BIN=a\x01\xff\0", 8)}, R"("BIN":[97,1,255,0])"},
      {"invalid UTF-8", {"M=caf\xe9"}, R"("M":[99,97,102,233])"},
      {"repeated", {"REP=one", "X=1", "REP=two", "REP=three"}, R"("REP":["one","two","three"],"X":"1")"},
      {"repeated mixed", {"REP=one", "REP=\x01"}, R"("REP":["one",[1]])"},
      {"repeated empty", {"REP=", "REP="}, R"("REP":["",""])"},
      {"own boot id passed over", {std::string("_BOOT_ID=") + kBoot, "A=1"}, R"("A":"1")"},
      {"no name passed over", {"no equals sign", "A=1"}, R"("A":"1")"},
      {"name beyond 4096 bytes passed over", {std::string(4096, 'N') + "=v", "A=1"}, R"("A":"1")"},
      {"name just within 4096 bytes", {std::string(4095, 'N') + "=v"}, std::string(1, '"') + std::string(4095, 'N') + R"(":"v")"},
  };
  JournalEntry entry(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginTypical(&entry);
    for (const std::string& d : c.data) entry.AddData(d);
    EXPECT_EQ(entry.LineSize(), JournalctlLine(c.members).size());
    EXPECT_FALSE(entry.oversized());
    EXPECT_EQ(entry.cursor(), kCursor);

    ObjectSink sink;
    entry.Emit(&sink);
    JsonValue::Object want = {
        {"__CURSOR", JsonValue(kCursor)},
        {"__REALTIME_TIMESTAMP", JsonValue("1797414803558233")},
        {"__MONOTONIC_TIMESTAMP", JsonValue("362224492")},
        {"_BOOT_ID", JsonValue(kBoot)},
    };
    for (auto& m : Own(c.members)) want.push_back(std::move(m));
    EXPECT_EQ(JsonValue(sink.object), JsonValue(want));
  }
}

TEST(JournalEntryTest, HeaderMembersMergeWithDataOfTheSameName) {
  // journald never writes such names, but journalctl would merge them.
  JournalEntry entry(1 << 20);
  BeginTypical(&entry);
  entry.AddData("__REALTIME_TIMESTAMP=5");
  ObjectSink sink;
  entry.Emit(&sink);
  ASSERT_EQ(sink.object.size(), 4u);
  EXPECT_EQ(sink.object[1].first, "__REALTIME_TIMESTAMP");
  EXPECT_EQ(sink.object[1].second,
            JsonValue(JsonValue::Array{JsonValue("1797414803558233"), JsonValue("5")}));
  EXPECT_EQ(entry.LineSize(), JournalctlLine("").size() + std::string(R"([,"5"])").size());
}

TEST(JournalEntryTest, OversizedOnceTheLinePassesTheLimit) {
  const size_t header = JournalctlLine("").size();
  const std::string member_prefix = R"(,"M":")";  // then the value and a quote
  for (size_t extra : {0, 1}) {
    const size_t limit = header + 200;
    std::string value(limit - header - member_prefix.size() - 1 + extra, 'x');
    JournalEntry entry(limit);
    BeginTypical(&entry);
    entry.AddData("M=" + value);
    EXPECT_EQ(entry.LineSize(), limit + extra);
    EXPECT_EQ(entry.oversized(), extra == 1) << extra;
    entry.AddData("N=1");
    EXPECT_TRUE(entry.oversized());
  }
}

TEST(JournalEntryTest, SortedTextsWhenEveryMemberIsOneTextUnderAPlainName) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    bool sorted;
    std::vector<std::string> escaped;  // names whose texts need escaping in an event
  } cases[] = {
      {"typical", {"MESSAGE=hello", "PRIORITY=6", "_PID=1", "SYSLOG_IDENTIFIER=x", "EMPTY="}, true, {}},
      {"names alike in their first eight bytes",
       {"_SYSTEMD_UNIT=a", "_SYSTEMD_CGROUP=b", "_SYSTEMD_SLICE=c", "_SYSTEMD_U=d", "_SYSTEMD=e", "lower=f"}, true, {}},
      {"texts to escape",
       {"A=a<b", "B=x&y", "C=t\tu", "D=n\nl", "E=q\"", "F=b\\", "G=caf\xc3\xa9", "H=a\xe2\x80\xa8", "I=plain"},
       true, {"A", "B", "C", "D", "E", "F", "G", "H"}},
      {"long text, escaped past its first sixteen bytes", {"M=" + std::string(40, 'v') + ">"}, true, {"M"}},
      {"bytes", {"A=1", "BIN=\x01"}, false, {}},
      {"repeated", {"A=1", "A=2"}, false, {}},
      {"a header member again", {"__CURSOR=x"}, false, {}},
      {"a name with a quote", {"A\"B=x"}, false, {}},
      {"a name with <", {"A<B=x"}, false, {}},
      {"a name beyond ASCII", {"\xc3\x89=x"}, false, {}},
      {"typical again", {"MESSAGE=again"}, true, {}},
  };
  JournalEntry entry(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginTypical(&entry);
    for (const std::string& d : c.data) entry.AddData(d);
    std::vector<TextMember> texts = {TextMember{"untouched", ""}};
    ASSERT_EQ(entry.SortedTexts(&texts), c.sorted);
    if (!c.sorted) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].key, "untouched");
      continue;
    }
    // The members Emit hands over, in name order.
    ObjectSink sink;
    entry.Emit(&sink);
    std::sort(sink.object.begin(), sink.object.end(),
              [](const JsonValue::Member& a, const JsonValue::Member& b) { return a.first < b.first; });
    ASSERT_EQ(texts.size(), sink.object.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const TextMember& t = texts[i];
      EXPECT_EQ(t.key, sink.object[i].first);
      EXPECT_EQ(JsonValue(t.text), sink.object[i].second) << t.key;
      EXPECT_EQ(t.prefix, KeyPrefix(t.key)) << t.key;
      const bool escaped = std::find(c.escaped.begin(), c.escaped.end(), t.key) != c.escaped.end();
      EXPECT_EQ(t.kind, escaped ? TextKind::kAny : TextKind::kPlain) << t.key;
    }
  }
}

TEST(JournalEntryTest, BuffersAreReusedAcrossEntries) {
  JournalEntry entry(1 << 20);
  BeginTypical(&entry);
  entry.AddData("A=1");
  entry.AddData("A=2");
  BeginTypical(&entry);
  entry.AddData("A=3");
  ObjectSink sink;
  entry.Emit(&sink);
  ASSERT_EQ(sink.object.size(), 5u);
  EXPECT_EQ(sink.object[4].first, "A");
  EXPECT_EQ(sink.object[4].second, JsonValue("3"));
}

}  // namespace
}  // namespace agent
