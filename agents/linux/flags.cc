/*
 * Reads the command line in one pass from left to right and builds the usage text. For each word
 * ParseFlags strips the dashes, splits off a value at "=", and uses the name to pick the string or
 * the switch that the value goes to. Options are stored as they are met, so after kError or kHelp
 * *flags may already hold the values of earlier words.
 */
#include "agents/linux/flags.h"

#include <string_view>

namespace agent {
namespace {

// The words a switch's "=" value may be, as the usual flag parsers take them.
bool ParseSwitch(std::string_view text, bool* out) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) {
      *out = true;
      return true;
    }
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) {
      *out = false;
      return true;
    }
  }
  // *out is untouched here, so "-version=yes" is an error that leaves the switch as it was.
  return false;
}

}  // namespace

FlagsResult ParseFlags(const std::vector<std::string>& args, Flags* flags, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    // The size test comes first: it stops at an empty word or a lone "-" and makes word[1] below a
    // valid read.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = "bad flag syntax: " + std::string(word);
      return FlagsResult::kError;
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // Cut at the first "=" only: "--state=x=y" gives name "state" and value "x=y". The value
      // must be taken before name is shortened.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    std::string* target = nullptr;
    bool* switch_target = nullptr;
    if (name == "config") {
      target = &flags->config_path;
    } else if (name == "state") {
      target = &flags->state_path;
    } else if (name == "check") {
      switch_target = &flags->check;
    } else if (name == "version") {
      switch_target = &flags->version;
    } else if (name == "h" || name == "help") {
      return FlagsResult::kHelp;
    } else {
      *error = "flag provided but not defined: -" + std::string(name);
      return FlagsResult::kError;
    }
    if (switch_target != nullptr) {
      if (!has_value) {
        *switch_target = true;
      } else if (!ParseSwitch(value, switch_target)) {
        *error = "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                 ": parse error";
        return FlagsResult::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "flag needs an argument: -" + std::string(name);
        return FlagsResult::kError;
      }
      // Stepping i past the value keeps the loop from parsing it as an option: "-config -state"
      // sets config_path to "-state".
      value = args[++i];
    }
    *target = std::string(value);
  }
  return FlagsResult::kOk;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check\n"
         "    \tload the configuration and the state, send one heartbeat, report each step, and exit\n"
         "  -config string\n"
         "    \tpath to agent config JSON (default \"agent.json\")\n"
         "  -state string\n"
         "    \tpath to resume-state JSON (default \"state.json\")\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

}  // namespace agent
