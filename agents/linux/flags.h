// The agent's command line: -config and -state.
//
// An option takes one or two leading dashes; its value follows as the next
// word or after "=". Parsing stops at the first word that does not begin
// with a dash, at a lone dash, or after "--" (consumed); what is left is
// ignored. A repeated option keeps its last value. -h and -help (one or two
// dashes) ask for the usage listing.
#pragma once

#include <string>
#include <vector>

namespace agent {

struct Flags {
  std::string config_path = "agent.json";
  std::string state_path = "state.json";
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
