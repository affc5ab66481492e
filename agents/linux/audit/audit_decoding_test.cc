/*
 * Checks the audit decoders against tables of encoded texts and the values they stand for,
 * including texts that must be refused or kept as written. Expected hexadecimal is either spelled
 * out or made by a small encoder, so the decoder is not tested against itself.
 */
#include "agents/linux/audit/audit_decoding.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char shifted right would index before the digits.
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The refused texts fail for different reasons: none at all, an odd number of digits, and an even
// length with a character that is no digit, as in "(null)" and "0x12". On refusal the output is
// unspecified, so its bytes are compared on success alone.
TEST(AuditDecodingTest, DecodeHex) {
  const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"2F746D702F6D7920646972", true, "/tmp/my dir"},
      {"2f746d70", true, "/tmp"},
      {"00FF", true, std::string("\0\xff", 2)},
      {"", false, ""},
      {"ABC", false, ""},
      {"(null)", false, ""},
      {"0x12", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(DecodeHex(c.text, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(AuditDecodingTest, EncodedFieldsAreThoseOfTheDaemonsTables) {
  for (const char* name : {"name", "cwd", "exe", "comm", "path", "key", "acct", "data", "cmd", "new-disk"}) {
    EXPECT_TRUE(IsEncodedField(name)) << name;
  }
  // "NAME" and "names" are near misses: the lookup compares the whole name and its case, not just
  // the slot it falls into.
  for (const char* name : {"a0", "inode", "proctitle", "saddr", "msg", "NAME", "names"}) {
    EXPECT_FALSE(IsEncodedField(name)) << name;
  }
}

TEST(AuditDecodingTest, ExecveArguments) {
  const std::string big(9000, 'x');
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> argv;
  } cases[] = {
      {"quoted and hex",
       {"type=EXECVE msg=audit(1.2:3): argc=3 a0=\"ls\" a1=" + hex("my file") + " a2=\"-l\"\n"},
       {"ls", "my file", "-l"}},
      {"a long argument in pieces",
       {"type=EXECVE msg=audit(1.2:3): argc=2 a0=\"cat\" a1_len=9000 a1[0]=\"" + big.substr(0, 7000) + "\" a1[1]=\"" +
        big.substr(7000) + "\"\n"},
       {"cat", big}},
      {"hex pieces, and an argument over two records",
       {"type=EXECVE msg=audit(1.2:3): argc=3 a0=\"echo\" a1_len=10 a1[0]=" + hex("\"quo") + "\n",
        "type=EXECVE msg=audit(1.2:3): a1[1]=" + hex("ted\" ok") + " a2=\"z\"\n"},
       {"echo", "\"quoted\" ok", "z"}},
      {"non-ASCII", {"type=EXECVE msg=audit(1.2:3): argc=1 a0=" + hex("gr\xc3\xbc\xc3\x9f") + "\n"}, {"gr\xc3\xbc\xc3\x9f"}},
      {"names that merely start with a", {"type=EXECVE msg=audit(1.2:3): argc=1 arch=x a0=\"y\" aa0=\"z\"\n"}, {"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // The records of one case share args, which lets a1[1] of the second record continue the a1[0]
    // of the first. The aN_len words are passed over, so their numbers do not affect the result.
    for (const std::string& line : c.lines) AppendExecveArgs(line, &args);
    EXPECT_THAT(args, ElementsAreArray(c.argv));
  }
}

TEST(AuditDecodingTest, ProctitleArgv) {
  EXPECT_THAT(ProctitleArgv(hex(std::string("ls\0-la\0/tmp/a b", 15)), false), ElementsAre("ls", "-la", "/tmp/a b"));
  // The length 6 takes in the closing NUL, which must not yield an empty second argument.
  EXPECT_THAT(ProctitleArgv(hex(std::string("sleep\0", 6)), false), ElementsAre("sleep"));
  EXPECT_THAT(ProctitleArgv("bash", true), ElementsAre("bash"));
  EXPECT_THAT(ProctitleArgv("(null)", false), ElementsAre("(null)"));
}

TEST(AuditDecodingTest, SocketAddress) {
  const struct {
    const char* saddr;
    SocketAddress want;
  } cases[] = {
      {"020000357F0000010000000000000000", {"inet", "127.0.0.1", "53", ""}},
      {"0A0001BB000000000000000000000000000000000000000100000000", {"inet6", "::1", "443", ""}},
      {"01002F72756E2F73797374656D642F6A6F75726E616C2F736F636B657400", {"local", "", "", "/run/systemd/journal/socket"}},
      {"0100006162630000", {"local", "", "", "@abc"}},
      {"100000000000000000000000", {"netlink", "", "", ""}},
      {"2A00", {"42", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saddr);
    SocketAddress a;
    // A failed decode ends the test here, so fields that were not filled in are not compared.
    ASSERT_TRUE(DecodeSocketAddress(c.saddr, &a));
    EXPECT_EQ(a.family, c.want.family);
    EXPECT_EQ(a.addr, c.want.addr);
    EXPECT_EQ(a.port, c.want.port);
    EXPECT_EQ(a.path, c.want.path);
  }
  SocketAddress a;
  EXPECT_FALSE(DecodeSocketAddress("0200", &a));  // too short for inet
  EXPECT_FALSE(DecodeSocketAddress("zz", &a));
}

}  // namespace
}  // namespace agent
