#include "agents/common/base/key_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

const std::vector<std::string> kKeys = {
    "",         "a",         "b",          "ab",        "ba",         "abc",      "acb",     "abcd",
    "abdc",     "abcde",     "abcdf",      "abcdef",    "abcdeg",     "abcdefg",  "abcdefh", "abcdefgh",
    "abcdefgi", "abcdefghi", "\x7f",       "\x80",      "\xff\x01",   "a\xff",    "zz",      "Zz",
    "@timestamp", "AuditRaw", "agent.id",  "agent.os",  "a0",         "a1",       "a\x80xy", "a\x7fxy"};

// Prefixes order keys as their bytes do, unsigned, up to the eighth byte;
// equal prefixes of keys up to eight bytes mean equal keys.
TEST(KeyPrefixTest, OrdersAsTheFirstEightBytesDo) {
  for (const std::string& a : kKeys) {
    for (const std::string& b : kKeys) {
      const std::string a8 = a.substr(0, 8), b8 = b.substr(0, 8);
      EXPECT_EQ(KeyPrefix(a) < KeyPrefix(b), a8 < b8) << '"' << a << "\" \"" << b << '"';
      EXPECT_EQ(KeyPrefix(a) == KeyPrefix(b), a8 == b8) << '"' << a << "\" \"" << b << '"';
    }
  }
}

// The whole comparison orders as std::string does: unsigned bytes, a key
// that begins another first.
TEST(KeyLessTest, OrdersAsUnsignedBytes) {
  for (const std::string& a : kKeys) {
    for (const std::string& b : kKeys) {
      EXPECT_EQ(KeyLess(a, b), a < b) << '"' << a << "\" \"" << b << '"';
    }
  }
}

}  // namespace
}  // namespace agent
