#include "agents/common/base/key_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// Prefixes order keys as their bytes do, unsigned, up to the eighth byte;
// equal prefixes of keys up to eight bytes mean equal keys.
TEST(KeyPrefixTest, OrdersAsTheFirstEightBytesDo) {
  const std::vector<std::string> keys = {
      "",         "a",         "b",          "ab",        "ba",         "abc",      "acb",     "abcd",
      "abdc",     "abcde",     "abcdf",      "abcdef",    "abcdeg",     "abcdefg",  "abcdefh", "abcdefgh",
      "abcdefgi", "abcdefghi", "\x7f",       "\x80",      "\xff\x01",   "a\xff",    "zz",      "Zz",
      "@timestamp", "AuditRaw", "agent.id",  "agent.os",  "a0",         "a1",       "a\x80xy", "a\x7fxy"};
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const std::string a8 = a.substr(0, 8), b8 = b.substr(0, 8);
      EXPECT_EQ(KeyPrefix(a) < KeyPrefix(b), a8 < b8) << '"' << a << "\" \"" << b << '"';
      EXPECT_EQ(KeyPrefix(a) == KeyPrefix(b), a8 == b8) << '"' << a << "\" \"" << b << '"';
    }
  }
}

}  // namespace
}  // namespace agent
