#include "agents/common/base/control_characters.h"

#include <string>

#include "gtest/gtest.h"

namespace agent {
namespace {

TEST(HasControlCharacterTest, FindsC0C1AndTheUnicodeSeparators) {
  const struct {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain host-01.example", false},
      {std::string("a\0b", 3), true},
      {"a\nb", true},
      {"\x1b[31m", true},
      {"\x1f", true},
      {"\x7f", true},
      {" ~", false},
      // C1: U+0080, U+0085 (next line), U+009B (CSI), U+009F.
      {"a\xc2\x80", true},
      {"a\xc2\x85" "b", true},
      {"\xc2\x9b" "31m", true},
      {"\xc2\x9f", true},
      // Their neighbours are letters and signs: U+00A0, U+00E9, U+007E.
      {"\xc2\xa0", false},
      {"caf\xc3\xa9", false},
      // U+2028, U+2029; U+2027 and U+202A are not separators.
      {"a\xe2\x80\xa8" "b", true},
      {"a\xe2\x80\xa9", true},
      {"\xe2\x80\xa7\xe2\x80\xaa", false},
      // The sequences are matched whole, not a byte of them.
      {"\x85\x9b", false},
      {"\xc2", false},
      {"\xe2\x80", false},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(HasControlCharacter(c.text), c.control);
  }
}

}  // namespace
}  // namespace agent
