/*
 * Runs JsonSyntaxError over a table of good and broken texts and compares verdict, line, column
 * and description exactly, so a change in the wording nlohmann's parser uses makes these rows
 * fail.
 */
#include "agents/common/base/json_position.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(JsonSyntaxErrorTest, SaysWhereAndWhyWithoutQuotingTheText) {
  const struct {
    std::string text;
    int64_t line, column;  // 0: the text parses
    std::string what;
  } cases[] = {
      {R"({"a": 1})", 0, 0, ""},
      {"[1, 2]\n", 0, 0, ""},
      {"{\"a\": 1,}", 1, 9, "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", 3, 5,
       "syntax error while parsing object - unexpected string literal; expected '}'"},
      {"{\n  \"key\": tru\n}", 2, 13, "syntax error while parsing value - invalid literal"},
      {"{\"key\": \"secret}", 1, 17, "syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"a\": 1} secret", 1, 10, "syntax error while parsing value - invalid literal; expected end of input"},
      {"", 1, 1, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{\n\"a\":\n  [1,\n  2,,]}", 4, 5,
       "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    // Zeros and an empty string stand in the outputs beforehand, so rows that parse also prove
    // that accepted text leaves them untouched.
    int64_t line = 0, column = 0;
    std::string what;
    EXPECT_EQ(JsonSyntaxError(c.text, &line, &column, &what), c.line != 0) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(column, c.column) << c.text;
    EXPECT_EQ(what, c.what) << c.text;
  }
}

}  // namespace
}  // namespace agent
