/*
 * Checks the JSON that AuditEventJson builds from whole audit events. Each test hands raw log
 * lines to linesOf, lets Build turn them into one Event, and reads the result through encoded,
 * which gives each member's value as JSON text. Because text is compared, array order, escaping
 * and whether a value is a string or a bare literal are checked too. A test with several events
 * puts them all through one AuditEventJson, so scratch left over from an earlier event would show
 * up in a later one.
 */
#include "agents/linux/audit/audit_event_json.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using ::testing::ElementsAre;

// The lines go in as the log holds them, line feed included. The incomplete mark is set by hand,
// so a test need not run the assembler to get an event closed early.
AuditEventLines linesOf(const std::vector<std::string>& lines, bool incomplete = false) {
  AuditEventLines e;
  for (const std::string& l : lines) e.Add(l);
  e.incomplete = incomplete;
  return e;
}

// Each member's value as JSON text, by key.
std::map<std::string, std::string> encoded(const Event& e) {
  // A sorted map, so the keys come out in byte order whatever order the event holds them in.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : testing::Members(e)) {
    std::string text;
    // A value that does not encode fails the test without ending it, so the remaining members are
    // still collected.
    EXPECT_TRUE(EncodeJson(value, &text).ok());
    out[key] = text;
  }
  return out;
}

// An execve as auditd 3.0.9 writes it with log_format = ENRICHED: its
// translations follow a 0x1d byte.
const std::vector<std::string> kExecve = {
    "type=SYSCALL msg=audit(1767436000.123:4242): arch=c000003e syscall=59 success=yes exit=0 a0=55d0c0a1b2c0 "
    "a1=55d0c0a1b3d0 a2=55d0c0a1b4e0 a3=8 items=2 ppid=100 pid=200 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 "
    "egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"printf\" exe=\"/usr/bin/printf\" subj=unconfined key=\"e2e\"\x1d"
    "ARCH=x86_64 SYSCALL=execve AUID=\"alice\" UID=\"root\" GID=\"root\" EUID=\"root\" SUID=\"root\" "
    "FSUID=\"root\" EGID=\"root\" SGID=\"root\" FSGID=\"root\"\n",
    "type=EXECVE msg=audit(1767436000.123:4242): argc=3 a0=\"printf\" a1=68656C6C6F20776F726C64 a2=22686922\n",
    "type=CWD msg=audit(1767436000.123:4242): cwd=2F746D702F6D7920646972\n",
    "type=PATH msg=audit(1767436000.123:4242): item=0 name=\"/usr/bin/printf\" inode=1234 dev=fd:01 mode=0100755 "
    "ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\x1dOUID=\"root\" "
    "OGID=\"root\"\n",
    "type=PATH msg=audit(1767436000.123:4242): item=1 name=2F6C696236342F6C642D6C696E75782078 inode=99 "
    "nametype=NORMAL\n",
    "type=PROCTITLE msg=audit(1767436000.123:4242): proctitle=7072696E74660068656C6C6F20776F726C64\n",
};

TEST(AuditEventJsonTest, AnExecveEvent) {
  EventTemplate tmpl("auditd", "auditd", "agent-7", "linux", "host-1");
  AuditEventJson json(&tmpl);
  const auto m = encoded(json.Build(linesOf(kExecve)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Byte order puts capitals before small letters, so CWD comes before Channel ('W' is 0x57, 'h'
  // is 0x68). The six lines give five record members, as the two PATH records share one.
  EXPECT_THAT(keys, ElementsAre("@timestamp", "AuditRaw", "CWD", "Channel", "Computer", "EXECVE", "PATH",
                                "PROCTITLE", "Provider", "SYSCALL", "agent.id", "agent.os", "audit_serial",
                                "audit_time"));
  EXPECT_EQ(m.at("audit_time"), R"("1767436000.123")");
  EXPECT_EQ(m.at("audit_serial"), R"("4242")");
  EXPECT_EQ(m.at("Channel"), R"("auditd")");
  std::string raw = "[";
  // AuditRaw holds each line as logged but for its line feed, which substr cuts off. Encoded
  // fields stay encoded in it, and the 0x1d byte stays too, escaped by AppendJsonString.
  for (const std::string& l : kExecve) {
    if (raw.size() > 1) raw += ",";
    AppendJsonString(l.substr(0, l.size() - 1), &raw);
  }
  EXPECT_EQ(m.at("AuditRaw"), raw + "]");
  // Names are case-sensitive, so the translation SYSCALL=execve and the number syscall=59 stand
  // side by side in one object. a0 to a3 consist of hex digits yet stay as written, being call
  // arguments here and not encoded text.
  EXPECT_EQ(m.at("SYSCALL"),
            R"({"ARCH":"x86_64","AUID":"alice","EGID":"root","EUID":"root","FSGID":"root","FSUID":"root",)"
            R"("GID":"root","SGID":"root","SUID":"root","SYSCALL":"execve","UID":"root","a0":"55d0c0a1b2c0",)"
            R"("a1":"55d0c0a1b3d0","a2":"55d0c0a1b4e0","a3":"8","arch":"c000003e","auid":"1000","comm":"printf",)"
            R"("egid":"0","euid":"0","exe":"/usr/bin/printf","exit":"0","fsgid":"0","fsuid":"0","gid":"0",)"
            R"("items":"2","key":"e2e","pid":"200","ppid":"100","ses":"3","sgid":"0","subj":"unconfined",)"
            R"("success":"yes","suid":"0","syscall":"59","tty":"pts0","uid":"0"})");
  EXPECT_THAT(m.at("SYSCALL"), ::testing::HasSubstr(R"("ARCH":"x86_64")"));
  EXPECT_THAT(m.at("SYSCALL"), ::testing::HasSubstr(R"("SYSCALL":"execve")"));
  EXPECT_THAT(m.at("SYSCALL"), ::testing::HasSubstr(R"("a0":"55d0c0a1b2c0")"));
  // The record's type is the member's key and is not repeated inside the object.
  EXPECT_THAT(m.at("SYSCALL"), ::testing::Not(::testing::HasSubstr(R"("type")")));
  // The numbered arguments become one argv array while argc stays a field. a0 is quoted and taken
  // as it is, a1 is hex for hello world, and a2 is 22 68 69 22, that is "hi" with quotes of its
  // own, which JSON then escapes.
  EXPECT_EQ(m.at("EXECVE"), R"({"argc":"3","argv":["printf","hello world","\"hi\""]})");
  EXPECT_EQ(m.at("CWD"), R"({"cwd":"/tmp/my dir"})");
  // A type seen twice gives an array with its objects in the order of the lines: item 0, then item
  // 1. Only item 1's name was written in hex.
  EXPECT_EQ(m.at("PATH"),
            R"([{"OGID":"root","OUID":"root","cap_fe":"0","cap_fi":"0","cap_fp":"0","cap_frootid":"0",)"
            R"("cap_fver":"0","dev":"fd:01","inode":"1234","item":"0","mode":"0100755","name":"/usr/bin/printf",)"
            R"("nametype":"NORMAL","ogid":"0","ouid":"0","rdev":"00:00"},)"
            R"({"inode":"99","item":"1","name":"/lib64/ld-linux x","nametype":"NORMAL"}])");
  // The 00 byte after 7072696E7466 (printf) separates two arguments, so the title comes out as an
  // array of two.
  EXPECT_EQ(m.at("PROCTITLE"), R"({"argv":["printf","hello world"]})");
}

TEST(AuditEventJsonTest, DecodedFieldsAndTheirLimits) {
  EventTemplate tmpl("auditd", "auditd", "a", "linux", "h");
  AuditEventJson json(&tmpl);
  const struct {
    const char* name;
    std::string line;
    // The member to compare; want is its whole JSON text, so a field too many fails as well as a
    // missing one.
    std::string type;
    std::string want;
  } cases[] = {
      {"an encoded comm, exe and key; a0 and inode untouched",
       "type=SYSCALL msg=audit(1.2:3): a0=DEADBEEF comm=6D7920636D64 exe=2F746D702F6120622F78 key=6B2031 "
       "inode=ABCD\n",
       "SYSCALL", R"({"a0":"DEADBEEF","comm":"my cmd","exe":"/tmp/a b/x","inode":"ABCD","key":"k 1"})"},
      {"a quoted value that looks like hex stays", "type=PATH msg=audit(1.2:3): name=\"CAFE\"\n", "PATH",
       R"({"name":"CAFE"})"},
      {"(null) and ? stay", "type=SYSCALL msg=audit(1.2:3): key=(null) exe=?\n", "SYSCALL",
       R"j({"exe":"?","key":"(null)"})j"},
      // Written as the encoder writes any text that is not UTF-8.
      {"text that is not UTF-8", "type=CWD msg=audit(1.2:3): cwd=2FFF\n", "CWD", "{\"cwd\":\"/\xEF\xBF\xBD\"}"},
      {"an inet socket address", "type=SOCKADDR msg=audit(1.2:3): saddr=020000357F0000010000000000000000\n",
       "SOCKADDR",
       R"({"laddr":"127.0.0.1","lport":"53","saddr":"020000357F0000010000000000000000","saddr_fam":"inet"})"},
      {"a translated socket address is not decoded again",
       "type=SOCKADDR msg=audit(1.2:3): saddr=020000357F0000010000000000000000\x1dSADDR={ saddr_fam=inet "
       "laddr=127.0.0.1 lport=53 }\n",
       "SOCKADDR",
       R"({"SADDR":"{","laddr":"127.0.0.1","lport":"53","saddr":"020000357F0000010000000000000000",)"
       R"("saddr_fam":"inet"})"},
      // Written without translations (RAW), a record gets ENRICHED's.
      {"a RAW record", "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=2 uid=0\n", "SYSCALL",
       R"({"ARCH":"x86_64","SYSCALL":"open","UID":"root","arch":"c000003e","syscall":"2","uid":"0"})"},
      {"an ENRICHED record gets none added",
       "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=2 uid=0\x1d" "ARCH=x86_64\n", "SYSCALL",
       R"({"ARCH":"x86_64","arch":"c000003e","syscall":"2","uid":"0"})"},
      {"an encoded name in an ENRICHED record",
       "type=PATH msg=audit(1.2:3): item=0 name=2F746D702F6120622E747874 ouid=0\x1dOUID=\"root\"\n", "PATH",
       R"({"OUID":"root","item":"0","name":"/tmp/a b.txt","ouid":"0"})"},
      // The parts of msg='...' are the line parser's.
      {"a USER_ record's message", "type=USER_CMD msg=audit(1.2:3): pid=5 msg='cwd=\"/root\" cmd=6C73 res=success'\n",
       "USER_CMD", R"({"cmd":"ls","msg":"'cwd=\"/root","pid":"5","res":"success'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = encoded(json.Build(linesOf({c.line})));
    // at() throws on a missing key, so the member's presence is asserted first.
    ASSERT_TRUE(m.count(c.type));
    EXPECT_EQ(m.at(c.type), c.want);
  }
}

TEST(AuditEventJsonTest, IncompleteEventsAndNodesSaySo) {
  EventTemplate tmpl("auditd", "auditd", "a", "linux", "h");
  AuditEventJson json(&tmpl);
  auto m = encoded(json.Build(linesOf({"node=web1 type=SYSCALL msg=audit(1.2:3): x=1\n"}, true)));
  // A JSON true, not the string "true"; the node and the record's fields are strings.
  EXPECT_EQ(m.at("audit_incomplete"), "true");
  EXPECT_EQ(m.at("node"), R"("web1")");
  EXPECT_EQ(m.at("SYSCALL"), R"({"x":"1"})");
  // The same builder now gets a complete event, so the mark of the one before must be gone. The
  // EOE record gets no member, yet its line stays in AuditRaw, trailing blank included.
  m = encoded(json.Build(linesOf({"type=SYSCALL msg=audit(1.2:3): x=1\n", "type=EOE msg=audit(1.2:3): \n"})));
  EXPECT_EQ(m.count("audit_incomplete"), 0u);
  EXPECT_EQ(m.count("EOE"), 0u);
  EXPECT_EQ(m.at("AuditRaw"), R"(["type=SYSCALL msg=audit(1.2:3): x=1","type=EOE msg=audit(1.2:3): "])");
}

}  // namespace
}  // namespace agent
