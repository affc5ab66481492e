// The agent's command line: -check, -config, -state and -version.
//
// An option takes one or two leading dashes; its value follows as the next
// word or after "=". A switch (-check, -version) takes no value word: alone
// it means true, and "=" may give it one of 1, 0, t, f, T, F, true, false,
// TRUE, FALSE, True, False. Parsing stops at the first word that does not
// begin with a dash, at a lone dash, or after "--" (consumed); what is left
// is ignored. A repeated option keeps its last value. -h and -help (one or
// two dashes) ask for the usage listing.
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Flags {
  std::string config_path = "agent.json";
  std::string state_path = "state.json";
  bool check = false;    // check the configuration and the server, start nothing
  bool version = false;  // print the version and exit
};

enum class FlagsResult {
  kOk,
  kHelp,   // print Usage(), exit 0
  kError,  // print the error line and Usage(), exit 2
};

// args are the words after the program's name. On kError, *error is a
// one-line description of the fault.
FlagsResult ParseFlags(const std::vector<std::string>& args, Flags* flags, std::string* error);

// The usage listing, naming the program as invoked.
std::string Usage(const std::string& program);

}  // namespace agent
