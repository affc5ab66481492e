/*
 * Checks ParseFlags against a table of command lines and Usage against its full text. Each row
 * gives the argument words and the expected outcome, and one loop runs them all, comparing the
 * stored options or the error line according to the result.
 */
#include "agents/linux/flags.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Rows fill these fields by position, so a new field belongs at the end, with a default, or the
// rows must change. config and state are compared only for kOk and error only for kError; rows
// with another result leave them empty.
struct FlagsCase {
  std::vector<std::string> args;
  FlagsResult result;
  std::string config;
  std::string state;
  std::string error;
  bool check = false;
  bool version = false;
};

// Several rows for the stopping rules put "-bogus" behind the stop: were it still parsed, the
// result would be kError. In {"-version", "false"} the second word is no value but a non-option
// word, so parsing ends there and version stays true.
TEST(ParseFlagsTest, FollowsTheOptionRules) {
  const FlagsCase cases[] = {
      {{}, FlagsResult::kOk, "agent.json", "state.json", ""},
      {{"-config", "a.json"}, FlagsResult::kOk, "a.json", "state.json", ""},
      {{"--config", "a.json", "-state=s.json"}, FlagsResult::kOk, "a.json", "s.json", ""},
      {{"--state=x=y"}, FlagsResult::kOk, "agent.json", "x=y", ""},
      {{"-config=", "-state", ""}, FlagsResult::kOk, "", "", ""},
      {{"-config", "a", "-config", "b"}, FlagsResult::kOk, "b", "state.json", ""},
      // The value of an option is taken whatever it looks like.
      {{"-config", "-state"}, FlagsResult::kOk, "-state", "state.json", ""},
      // Parsing stops at a non-option word, a lone dash or "--".
      {{"-config", "a", "extra", "-bogus"}, FlagsResult::kOk, "a", "state.json", ""},
      {{"-", "-bogus"}, FlagsResult::kOk, "agent.json", "state.json", ""},
      {{"--", "-bogus"}, FlagsResult::kOk, "agent.json", "state.json", ""},
      {{"-state", "s", "--", "-config", "c"}, FlagsResult::kOk, "agent.json", "s", ""},
      {{"-h"}, FlagsResult::kHelp, "", "", ""},
      {{"--help"}, FlagsResult::kHelp, "", "", ""},
      {{"-config", "a", "-help"}, FlagsResult::kHelp, "", "", ""},
      {{"-bogus"}, FlagsResult::kError, "", "", "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, FlagsResult::kError, "", "", "flag provided but not defined: -bogus"},
      {{"-config"}, FlagsResult::kError, "", "", "flag needs an argument: -config"},
      {{"---config", "a"}, FlagsResult::kError, "", "", "bad flag syntax: ---config"},
      {{"-=a"}, FlagsResult::kError, "", "", "bad flag syntax: -=a"},
      // A switch takes no value word: the word after it is parsed on its own.
      {{"--version"}, FlagsResult::kOk, "agent.json", "state.json", "", false, true},
      {{"-version", "-config", "a"}, FlagsResult::kOk, "a", "state.json", "", false, true},
      {{"-version", "false"}, FlagsResult::kOk, "agent.json", "state.json", "", false, true},
      {{"-version", "-config"}, FlagsResult::kError, "", "", "flag needs an argument: -config"},
      {{"-version=true"}, FlagsResult::kOk, "agent.json", "state.json", "", false, true},
      {{"-version", "-version=False"}, FlagsResult::kOk, "agent.json", "state.json", "", false, false},
      {{"-version=0"}, FlagsResult::kOk, "agent.json", "state.json", "", false, false},
      {{"-version="}, FlagsResult::kError, "", "", "invalid boolean value \"\" for -version: parse error"},
      {{"--version=yes"}, FlagsResult::kError, "", "", "invalid boolean value \"yes\" for -version: parse error"},
      {{"-versions"}, FlagsResult::kError, "", "", "flag provided but not defined: -versions"},
      {{"-check"}, FlagsResult::kOk, "agent.json", "state.json", "", true, false},
      {{"-config", "a", "--check", "-state=s"}, FlagsResult::kOk, "a", "s", "", true, false},
      {{"-check=T", "-version"}, FlagsResult::kOk, "agent.json", "state.json", "", true, true},
      {{"-check", "-check=0"}, FlagsResult::kOk, "agent.json", "state.json", "", false, false},
      {{"-check=on"}, FlagsResult::kError, "", "", "invalid boolean value \"on\" for -check: parse error"},
  };
  for (const FlagsCase& c : cases) {
    std::string joined;
    // The brackets show word borders and empty words in a failure message: the row ending in ""
    // reads [-config=][-state][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Fresh for each row, since ParseFlags writes only the options it meets and the rows count on
    // the defaults for the rest.
    Flags flags;
    std::string error;
    FlagsResult r = ParseFlags(c.args, &flags, &error);
    EXPECT_EQ(r, c.result);
    // After kHelp the options may be half filled: "-config a -help" has stored "a" by then, while
    // its row holds an empty config.
    if (r == FlagsResult::kOk) {
      EXPECT_EQ(flags.config_path, c.config);
      EXPECT_EQ(flags.state_path, c.state);
      EXPECT_EQ(flags.check, c.check);
      EXPECT_EQ(flags.version, c.version);
    }
    if (r == FlagsResult::kError) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(UsageTest, ListsEveryOptionInAlphabeticalOrderWithItsDefault) {
  // The defaults in this text are typed out in Usage, not taken from Flags, so a changed default
  // has to be edited in flags.h, in Usage and in both tests here.
  EXPECT_EQ(Usage("./linux-agent"),
            "Usage of ./linux-agent:\n"
            "  -check\n"
            "    \tload the configuration and the state, send one heartbeat, report each step, and exit\n"
            "  -config string\n"
            "    \tpath to agent config JSON (default \"agent.json\")\n"
            "  -state string\n"
            "    \tpath to resume-state JSON (default \"state.json\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

}  // namespace
}  // namespace agent
