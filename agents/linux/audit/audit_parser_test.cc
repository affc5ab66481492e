/*
 * Holds the audit line scanner to its two defining patterns, by a table of exact results and by
 * comparison with auditOracle. Comparisons go through parse, which copies the fields into a map
 * and on the way checks their order, prefixes and plain marks, so each compared line also tests
 * what the map cannot show. Input runs from hand-written edge cases and sample records to random
 * and mutated lines from fixed seeds. Some tests pass one AuditFields through many lines, because
 * storage and name orders kept from an earlier line must not show in a later result.
 */
#include "agents/linux/audit/audit_parser.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/common/base/key_prefix.h"
#include "tests/support/audit_parser_oracle.h"

namespace agent {
namespace {

using Fields = std::map<std::string, std::string>;

// The fields as a map; also checks that they come in ascending byte order
// of their names, each name once. With reused, parses into it (as the
// follower does, one object for every line).
Fields parse(std::string_view line, AuditFields* reused = nullptr) {
  // A fresh object per call keeps earlier lines from influencing the result; passing reused is
  // what puts the kept state to the test.
  AuditFields own;
  AuditFields& out = reused != nullptr ? *reused : own;
  parseAuditLine(line, &out);
  // A line said to be plain but for its quotes is one whose encoding only
  // escapes its quotes.
  if (out.line_plain_but_quotes()) {
    // For an empty line or one of line feeds only, find_last_not_of gives npos, and npos + 1 wraps
    // to 0, so raw is empty.
    std::string_view raw = line.substr(0, line.find_last_not_of('\n') + 1);
    std::string json;
    AppendJsonString(raw, &json);
    // Builds the expected encoding by hand: the surrounding quotes, and a backslash before each
    // inner quote. For a="b" that is "a=\"b\"". Any other escape that AppendJsonString makes shows
    // that the line was wrongly called plain.
    std::string want(1, '"');
    for (char c : raw) {
      if (c == '"') want.push_back('\\');
      want.push_back(c);
    }
    want.push_back('"');
    EXPECT_EQ(json, want) << "not plain but for quotes";
  }
  Fields m;
  std::span<const TextMember> fields = out.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    // A value said to be plain is one the encoding leaves as it is.
    if (fields[i].kind == TextKind::kPlain) {
      // Only the claim kPlain is checked here. kAny promises nothing, so a scanner that never said
      // kPlain would pass; ValuesAroundTheTranslationsByteArePlain covers that side.
      std::string json;
      AppendJsonString(fields[i].text, &json);
      std::string want(1, '"');
      want.append(fields[i].text).push_back('"');
      EXPECT_EQ(json, want) << "not plain: " << fields[i].key;
    }
    if (i > 0) {
      // Strictly less, so a repeated name fails as well as a misplaced one. The map could show
      // neither: it sorts by itself, and emplace silently drops a second value for a name.
      EXPECT_LT(fields[i - 1].key, fields[i].key) << "out of order or twice";
    }
    EXPECT_EQ(fields[i].prefix, KeyPrefix(fields[i].key)) << fields[i].key;
    // Copies name and value into strings, so the map stays valid after own is gone and after the
    // next parse into reused.
    m.emplace(fields[i].key, fields[i].text);
  }
  return m;
}

// One line with the fields it must give; what labels a failure. line is a std::string because one
// case holds a NUL byte, at which a plain literal would be cut off.
struct Case {
  const char* what;
  std::string line;
  Fields want;
};

// The table serves two tests: one holds the scanner to it, the other the oracle, so a new case
// must be right for both. One case worth tracing is msg=amsg=audit(1:2):udit(3:4): z=1. Cutting
// out msg=audit(1:2): leaves msg=audit(3:4): z=1, which looks like a header again; since headers
// are found before any cutting, it is read as an ordinary pair named msg.
const std::vector<Case>& edgeCases() {
  // In the case about 64-byte blocks, p= and its 58 bytes fill offsets 0 to 59 and the blank is at
  // 60, so the name abcdefgh covers 61 to 68 and crosses offset 64; its value, from 70 to 133,
  // crosses 128 in turn.
  static const std::vector<Case> cases = {
      {"the documented example",
       "type=SYSCALL msg=audit(1700000000.123:42): arch=c000003e syscall=59 success=yes "
       "exe=/usr/bin/env key=(null)\n",
       {{"audit_time", "1700000000.123"},
        {"audit_serial", "42"},
        {"type", "SYSCALL"},
        {"arch", "c000003e"},
        {"syscall", "59"},
        {"success", "yes"},
        {"exe", "/usr/bin/env"},
        {"key", "(null)"}}},
      {"no header still gives the pairs", "type=CWD cwd=\"/root\"\n",
       {{"type", "CWD"}, {"cwd", "/root"}}},
      {"a time stamp with a letter is no header", "type=X msg=audit(17a0:42): a=b",
       {{"type", "X"}, {"msg", "audit(17a0:42):"}, {"a", "b"}}},
      {"a header without its closing colon", "msg=audit(1.2:42) a=b",
       {{"msg", "audit(1.2:42)"}, {"a", "b"}}},
      {"a header without a serial", "msg=audit(1.2:): a=b", {{"msg", "audit(1.2:):"}, {"a", "b"}}},
      {"a header cut off at the end of the line", "a=b msg=audit(1.2:42)",
       {{"msg", "audit(1.2:42)"}, {"a", "b"}}},
      {"a time stamp of dots only is a header", "msg=audit(..:1): x=y",
       {{"audit_time", ".."}, {"audit_serial", "1"}, {"x", "y"}}},
      {"two headers: the first is taken, both are cut out",
       "msg=audit(1.5:7): a=1 msg=audit(2.5:8): b=2",
       {{"audit_time", "1.5"}, {"audit_serial", "7"}, {"a", "1"}, {"b", "2"}}},
      {"a pair may run across a cut-out header", "a=xmsg=audit(1.2:3):yz",
       {{"audit_time", "1.2"}, {"audit_serial", "3"}, {"a", "xyz"}}},
      {"a quoted value may run across a cut-out header after a blank", "a=\"x msg=audit(1.2:3): y\" b=1",
       {{"audit_time", "1.2"}, {"audit_serial", "3"}, {"a", "x  y"}, {"b", "1"}}},
      {"a quote left open before a header", "a=\"x msg=audit(1.2:3): y b=1",
       {{"audit_time", "1.2"}, {"audit_serial", "3"}, {"a", "x"}, {"b", "1"}}},
      {"cutting headers does not make a new one", "msg=amsg=audit(1:2):udit(3:4): z=1",
       {{"audit_time", "1"}, {"audit_serial", "2"}, {"msg", "audit(3:4):"}, {"z", "1"}}},
      {"pairs in the body replace the header's values",
       "msg=audit(1.5:7): audit_time=x audit_serial=y",
       {{"audit_time", "x"}, {"audit_serial", "y"}}},
      {"the later of two names wins", "a=1 b=2 a=3", {{"a", "3"}, {"b", "2"}}},
      {"a later empty value replaces an earlier one", "a=1 a=\"\"", {{"a", ""}}},
      {"an equals sign before whitespace or at the end starts no pair", "a= b=c d=",
       {{"b", "c"}}},
      {"the name is the word run right before the equals sign", "a.b=c x:y=z", {{"b", "c"}, {"y", "z"}}},
      {"an equals sign with no name before it starts no pair", "=x .=y (=z", {}},
      {"names may hold hyphens and underscores", "new-disk=x old_dev=y", {{"new-disk", "x"}, {"old_dev", "y"}}},
      {"a value may hold equals signs", "ab=cd=ef", {{"ab", "cd=ef"}}},
      {"an equals sign may start a value", "a==b", {{"a", "=b"}}},
      {"a quoted value keeps its blanks", "comm=\"my prog\" x=1", {{"comm", "my prog"}, {"x", "1"}}},
      {"a quoted value ends at its closing quote", "a=\"x\"y=z b=\"q\"rest",
       {{"a", "x"}, {"y", "z"}, {"b", "q"}}},
      {"an unclosed quote runs to the next quote in the line", "a=\"x b=1 c=\"y\" d=2",
       {{"a", "x b=1 c="}, {"d", "2"}}},
      {"an opening quote with no other quote later", "a=1 b=\"xyz c=2",
       {{"a", "1"}, {"b", "xyz"}, {"c", "2"}}},
      {"empty and all-quote values are empty", "a=\"\" b=\"\"\" c=\"\"\"\"",
       {{"a", ""}, {"b", ""}, {"c", ""}}},
      {"trailing quotes are all removed", "a=xy\"\" b=x\"y\"", {{"a", "xy"}, {"b", "x\"y"}}},
      {"single quotes are not a unit", "type=USER_LOGIN msg='op=login acct=root res=success'",
       {{"type", "USER_LOGIN"}, {"msg", "'op=login"}, {"acct", "root"}, {"res", "success'"}}},
      {"the line feed never joins a value", "a=b\n", {{"a", "b"}}},
      {"a carriage return ends a value", "a=b\r\n", {{"a", "b"}}},
      {"a quoted value may hold a line feed", "a=\"x\ny\"", {{"a", "x\ny"}}},
      {"a vertical tab is part of a value", "a=x\vy b=1", {{"a", "x\vy"}, {"b", "1"}}},
      {"form feed and tab separate", "a=x\fb=y\tc=z", {{"a", "x"}, {"b", "y"}, {"c", "z"}}},
      {"non-ASCII bytes are values but never names", "a=\xc3\xa9t\xe9 \xff" "b=1 \xc3\xa9=2",
       {{"a", "\xc3\xa9t\xe9"}, {"b", "1"}}},
      {"a NUL byte is part of a value", std::string("a=x\0y b=1", 9), {{"a", std::string("x\0y", 3)}, {"b", "1"}}},
      {"a header after a line feed leaves it at the end of what is left", "a=b\nmsg=audit(1.2:3):",
       {{"audit_time", "1.2"}, {"audit_serial", "3"}, {"a", "b"}}},
      {"names and values across the ends of 64-byte blocks",
       "p=" + std::string(58, 'x') + " abcdefgh=" + std::string(60, 'y') + "\"q\"z name_at_=" +
           std::string(64, '-') + " w=\"" + std::string(70, 'v') + "\"",
       {{"p", std::string(58, 'x')},
        {"abcdefgh", std::string(60, 'y') + "\"q\"z"},
        {"name_at_", std::string(64, '-')},
        {"w", std::string(70, 'v')}}},
      {"an empty line", "", {}},
      {"a line of only a line feed", "\n", {}},
      {"nothing recognisable", "hello world (x) = \"\n", {}},
      {"a node prefix is an ordinary pair",
       "node=web-1 type=EXECVE msg=audit(1700000001.5:99): argc=2 a0=\"ls\" a1=2D6C\n",
       {{"node", "web-1"},
        {"type", "EXECVE"},
        {"audit_time", "1700000001.5"},
        {"audit_serial", "99"},
        {"argc", "2"},
        {"a0", "ls"},
        {"a1", "2D6C"}}},
  };
  return cases;
}

TEST(AuditParserTest, EdgeCasesGiveExactFields) {
  for (const Case& c : edgeCases()) {
    // EXPECT rather than ASSERT, so one run reports every case that fails.
    EXPECT_EQ(parse(c.line), c.want) << c.what;
  }
}

TEST(AuditParserTest, OracleAgreesWithEdgeCaseTable) {
  // Guards the table itself: every expectation is what the patterns give.
  for (const Case& c : edgeCases()) {
    EXPECT_EQ(auditOracle(c.line), c.want) << c.what;
  }
}

// For a test that has parsed already and wants the contents only; unlike parse it checks neither
// order nor plain marks.
Fields toMap(const AuditFields& fields) {
  Fields m;
  for (const TextMember& f : fields.fields()) m.emplace(f.key, f.text);
  return m;
}

// The second line gives fewer fields than the first, so anything left behind in the reused arrays
// would show up as an extra field.
TEST(AuditParserTest, ReusedFieldsHoldOnlyTheLatestLine) {
  AuditFields out;
  parseAuditLine("type=SYSCALL msg=audit(1.0:1): a=1 b=2", &out);
  // The five are type, a, b and the header's audit_time and audit_serial.
  EXPECT_EQ(toMap(out).size(), 5u);
  parseAuditLine("c=3", &out);
  EXPECT_EQ(toMap(out), (Fields{{"c", "3"}}));
}

// Sample lines of many record types, enriched or not, with and without a line feed at the end.
// ValuesAroundTheTranslationsByteArePlain takes entries 0 and 3 by index, so new lines belong at
// the end.
const std::vector<std::string>& realLines() {
  // Where a hexadecimal digit follows \x1d, as the A of ARCH does, the literal is split in two,
  // because the escape would otherwise take that letter in. O and U are no such digits and need no
  // split.
  static const std::vector<std::string> lines = {
      "type=SYSCALL msg=audit(1700000000.123:42): arch=c000003e syscall=59 success=yes exit=0 "
      "a0=55d1c5e0a2b0 a1=55d1c5e0a310 a2=55d1c5e0a338 a3=8 items=2 ppid=1234 pid=1240 auid=1000 "
      "uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"sudo\" "
      "exe=\"/usr/bin/sudo\" subj=unconfined key=\"exec\"\x1d" "ARCH=x86_64 SYSCALL=execve AUID=\"alice\" "
      "UID=\"root\"\n",
      "type=EXECVE msg=audit(1700000000.123:42): argc=3 a0=\"ls\" a1=\"-la\" a2=\"/tmp/my dir\"\n",
      "type=EXECVE msg=audit(1700000000.125:43): argc=2 a0=\"echo\" a1=68656C6C6F20776F726C64\n",
      "type=PATH msg=audit(1700000000.123:42): item=0 name=\"/usr/bin/ls\" inode=131 dev=fd:01 "
      "mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 "
      "cap_frootid=0\x1dOUID=\"root\" OGID=\"root\"\n",
      "type=PATH msg=audit(1700000000.123:42): item=1 name=2F746D702F6D7920646972 inode=99 "
      "dev=fd:01 mode=040755 nametype=PARENT\n",
      "type=PROCTITLE msg=audit(1700000000.123:42): proctitle=6C73002D6C61002F746D702F6D7920646972\n",
      "type=CWD msg=audit(1700000000.123:42): cwd=\"/home/alice\"\n",
      "type=USER_LOGIN msg=audit(1700000100.001:77): pid=900 uid=0 auid=1000 ses=4 "
      "subj=unconfined msg='op=login id=1000 exe=\"/usr/sbin/sshd\" hostname=10.0.0.5 addr=10.0.0.5 "
      "terminal=/dev/pts/1 res=success'\x1dUID=\"root\" AUID=\"alice\" ID=\"alice\"\n",
      "type=USER_AUTH msg=audit(1700000100.000:76): pid=900 uid=0 auid=4294967295 ses=4294967295 "
      "msg='op=PAM:authentication grantors=pam_unix acct=\"alice\" exe=\"/usr/sbin/sshd\" "
      "hostname=? addr=10.0.0.5 terminal=ssh res=success'\n",
      "type=USER_CMD msg=audit(1700000200.5:80): pid=1240 uid=1000 auid=1000 ses=3 "
      "msg='cwd=\"/home/alice\" cmd=6C73202D6C61 exe=\"/usr/bin/sudo\" terminal=pts/0 res=success'\n",
      "type=AVC msg=audit(1700000300.250:90): avc:  denied  { read } for  pid=2222 comm=\"httpd\" "
      "name=\"index.html\" dev=\"sda1\" ino=12345 scontext=system_u:system_r:httpd_t:s0 "
      "tcontext=unconfined_u:object_r:user_home_t:s0 tclass=file permissive=0\n",
      "node=db-2.example.com type=SYSCALL msg=audit(1700000400.9:120): arch=c000003e syscall=2 "
      "success=no exit=-13 comm=\"cat\" exe=\"/usr/bin/cat\" key=(null)\n",
      "type=SERVICE_START msg=audit(1700000500.000:130): pid=1 uid=0 auid=4294967295 ses=4294967295 "
      "msg='unit=nginx comm=\"systemd\" exe=\"/usr/lib/systemd/systemd\" hostname=? addr=? "
      "terminal=? res=success'\r\n",
      "type=CONFIG_CHANGE msg=audit(1700000600.1:140): auid=1000 ses=3 op=add_rule key=\"watch etc\" "
      "list=4 res=1\n",
      "type=EOE msg=audit(1700000000.123:42): \n",
      "type=DAEMON_START msg=audit(1700000000.000:1): op=start ver=3.0.9 format=enriched kernel=6.1.0 "
      "auid=4294967295 pid=600 uid=0 ses=4294967295 res=success",
  };
  return lines;
}

TEST(AuditParserTest, AgreesWithPatternsOnRealRecordTypes) {
  for (const std::string& line : realLines()) {
    EXPECT_EQ(parse(line), auditOracle(line)) << line;
  }
}

// In an ENRICHED line the 0x1d before the translations is the one byte to
// escape: the values on either side of it are told plain, so that they are
// copied rather than escaped; only a value that takes the byte in is not.
TEST(AuditParserTest, ValuesAroundTheTranslationsByteArePlain) {
  // Each case lists the names whose values must not be marked plain, in ascending order, since
  // that is how fields() gives them. In entry 3 of realLines the unquoted value of cap_frootid
  // runs to the next blank, so it takes in 0x1d and OUID="root, and no OUID field comes out. In
  // entry 0 the closing quote of key ends the value before the byte, so every value there is
  // plain.
  const struct {
    std::string line;
    std::vector<std::string> not_plain;
  } cases[] = {
      {realLines()[0], {}},
      // The last value before the byte, unquoted, runs on into the
      // translations.
      {realLines()[3], {"cap_frootid"}},
      {"type=SYSCALL msg=audit(1.2:3): a=1 key=(null)\x1d" "ARCH=x86_64 b=<2>\n", {"b", "key"}},
      {"type=SYSCALL msg=audit(1.2:3): a=\"x\\y\" b=1\x1d" "E=3\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    AuditFields out;
    // Parses directly, because the map that parse returns no longer has each field's kind.
    parseAuditLine(c.line, &out);
    std::vector<std::string> not_plain;
    for (const TextMember& f : out.fields()) {
      // Stricter than the contract, by which kAny may stand for any value: a plain value marked
      // kAny would still be encoded correctly, but only by the slower path.
      if (f.kind != TextKind::kPlain) not_plain.emplace_back(f.key);
    }
    EXPECT_EQ(not_plain, c.not_plain) << c.line;
    // Holds for every case, as each line contains a 0x1d.
    EXPECT_FALSE(out.line_plain_but_quotes());
  }
}

// Lines of many pairs, where names repeat near and far apart: the last
// value of each name wins, the header's two included, whatever the count.
TEST(AuditParserTest, ManyPairsKeepTheLastValueOfEachName) {
  struct Case {
    const char* what;
    size_t pairs;
    size_t names;  // distinct names among the pairs
  };
  // names must not be a multiple of 7919 and must not exceed pairs; otherwise some names never
  // occur and the expected size below is wrong.
  const Case cases[] = {
      {"every name once", 20000, 20000},
      {"a few names over and over", 20000, 7},
      {"each name twice, far apart", 20000, 10000},
      {"names longer than eight bytes that share their start", 5000, 600},
  };
  for (const Case& c : cases) {
    std::string line = "type=T msg=audit(1.5:9): ";
    for (size_t i = 0; i < c.pairs; ++i) {
      // 7919 is prime and divides none of the counts, so each run of c.names pairs in a row meets
      // every name once, in a scattered order. With 7 names the numbers go 0, 2, 4, 6, 1, 3, 5 and
      // start again; with 10000, a name comes back exactly 10000 pairs later.
      size_t name = (i * 7919) % c.names;
      // The 600 names have their first 13 bytes in common, so their order has to be settled by the
      // whole name rather than by its start.
      line.append(c.names == 600 ? "shared_start_" : "n").append(std::to_string(name));
      line.append("=v").append(std::to_string(i)).append(i % 3 == 0 ? " " : "\t");
    }
    // Comes after the header and all other pairs, so it must replace the serial 9. The last pair
    // already ended in a blank or tab.
    line += "audit_serial=last\n";
    Fields got = parse(line);
    // The three more are type, audit_time and audit_serial; the last occurs in both header and
    // body but counts once.
    EXPECT_EQ(got.size(), c.names + 3) << c.what;
    EXPECT_EQ(got, auditOracle(line)) << c.what;
    // operator[] would add a missing name to got, so these lookups come after the comparisons of
    // size and contents.
    EXPECT_EQ(got["audit_serial"], "last") << c.what;
    EXPECT_EQ(got["audit_time"], "1.5") << c.what;
  }
}

// Pieces that matter to the patterns, so that random lines hit headers,
// quotes and separators often.
const std::vector<std::string>& pieces() {
  // The NUL piece is built by count, since a literal "\0" would convert to an empty string.
  static const std::vector<std::string> p = {
      "msg=audit(", "1700000000.123", "42", ":", "):", ")", "(", "=", "\"", "\"\"", " ", "\t",
      "\v", "\n", "\r", "\f", "'", "a", "key", "msg", "-", "_", ".", "x=y", "\x80", "\xc3\xa9",
      "\xff", std::string(1, '\0'), "type=SYSCALL", "audit_time", "9", "msg=audit(1.2:3):", "<", "&", "\\",
      "0123456789abcdef0123"};
  return p;
}

TEST(AuditParserTest, AgreesWithPatternsOnRandomLines) {
  // The fixed seed makes a failing line come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20260101);
  const auto& p = pieces();
  std::uniform_int_distribution<size_t> pick(0, p.size() - 1);
  // Zero pieces are allowed, so empty lines occur too.
  std::uniform_int_distribution<int> count(0, 24);
  AuditFields reused;
  for (int n = 0; n < 5000; ++n) {
    std::string line;
    for (int k = count(rng); k > 0; --k) line += p[pick(rng)];
    // ASSERT stops at the first mismatch instead of reporting thousands, and PrintToString makes
    // control and non-ASCII bytes readable.
    ASSERT_EQ(parse(line), auditOracle(line)) << "line: " << ::testing::PrintToString(line);
    // The same line again through the object that has seen all the lines before: if only this
    // check fails, the fault lies in state kept between lines.
    ASSERT_EQ(parse(line, &reused), auditOracle(line)) << "reused, line: " << ::testing::PrintToString(line);
  }
}

// One object for many lines, as the follower keeps it: lines of the same
// names in the same order reuse the order found before, and lines that
// differ in any way still come out right.
TEST(AuditParserTest, OneObjectForManyLinesAgreesWithPatterns) {
  AuditFields reused;
  std::vector<std::string> lines = realLines();
  for (const std::string& l : realLines()) {
    lines.push_back(l);
    // The same names in the same order, other values.
    std::string other = l;
    // This reaches names too: a0 becomes a7, which sorts after a1, so on such lines an order kept
    // for the original names does not fit.
    std::replace(other.begin(), other.end(), '0', '7');
    lines.push_back(other);
    // A name made longer, and two names swapped.
    if (size_t at = l.find("uid="); at != std::string::npos) {
      // The first match may lie inside a longer name: auid= becomes axuid=, while a uid= that
      // stands alone becomes xuid=.
      lines.push_back(l.substr(0, at).append("x").append(l.substr(at)));
    }
    std::string swapped = l;
    if (size_t a = swapped.find(" a0="), b = swapped.find(" a1="); a != std::string::npos && b != std::string::npos) {
      // a is the offset of the blank, so a + 2 is the digit. The values stay in place: a0="ls"
      // a1="-la" becomes a1="ls" a0="-la". A line without both names is added unchanged.
      swapped[a + 2] = '1';
      swapped[b + 2] = '0';
    }
    lines.push_back(swapped);
    lines.push_back(std::string(l).append(" ").append(l));  // every name twice
  }
  // In the second round the object has met every sequence of names before, so orders kept from the
  // first can be tried on all of these lines.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& line : lines) {
      ASSERT_EQ(parse(line, &reused), auditOracle(line)) << "line: " << ::testing::PrintToString(line);
    }
  }
}

// Small edits to realistic lines reach damaged headers, quotes and separators that lines put
// together from pieces seldom form.
TEST(AuditParserTest, AgreesWithPatternsOnMutatedRealLines) {
  std::mt19937 rng(7);
  const auto& lines = realLines();
  const auto& p = pieces();
  std::uniform_int_distribution<size_t> pick_line(0, lines.size() - 1);
  std::uniform_int_distribution<size_t> pick_piece(0, p.size() - 1);
  std::uniform_int_distribution<int> edits(1, 6);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int n = 0; n < 2000; ++n) {
    std::string line = lines[pick_line(rng)];
    for (int k = edits(rng); k > 0; --k) {
      // Made anew for each edit because the line's length changes. The end itself is included, so
      // an insertion can append, and an emptied line still gives the valid range 0 to 0.
      size_t at = std::uniform_int_distribution<size_t>(0, line.size())(rng);
      switch (kind(rng)) {
        case 0:  // insert a piece
          line.insert(at, p[pick_piece(rng)]);
          break;
        case 1:  // delete a few bytes
          // erase accepts at equal to the size, where it removes nothing, and stops at the end of
          // the line if fewer bytes are left.
          line.erase(at, std::uniform_int_distribution<size_t>(1, 8)(rng));
          break;
        case 2:  // overwrite one byte with any value
          // At the very end there is no byte to overwrite, so this edit does nothing.
          if (at < line.size()) line[at] = static_cast<char>(rng());
          break;
        default:  // duplicate a stretch
          // Copies up to 40 bytes from halfway before the insertion point, for example from 50 on
          // when at is 100, which repeats names and headers at a distance. substr returns a
          // separate string, so inserting into line is sound.
          line.insert(at, line.substr(at / 2, std::uniform_int_distribution<size_t>(0, 40)(rng)));
          break;
      }
    }
    ASSERT_EQ(parse(line), auditOracle(line)) << "line: " << ::testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace agent
