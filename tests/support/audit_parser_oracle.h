// auditOracle: the audit line parser's definition, run by a regular
// expression engine. The unit tests and the fuzz target compare the
// hand-written scanner with it; the agent itself never links RE2.
//
// RE2 in Latin-1 mode takes each byte as one character and matches
// leftmost-first; its \w, \d and \s are ASCII ([\t\n\f\r ] for \s, without
// the vertical tab), and [^"] includes the line feed, which is exactly the
// definition the scanner follows.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace agent {

inline std::map<std::string, std::string> auditOracle(std::string_view line) {
  static const RE2::Options* options = [] {
    auto* o = new RE2::Options;
    o->set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  static const RE2* header = new RE2(R"(msg=audit\(([0-9.]+):(\d+)\):)", *options);
  static const RE2* pair = new RE2(R"(([\w-]+)=("[^"]*"|\S+))", *options);

  std::map<std::string, std::string> fields;
  std::string text(line);
  std::string time, serial;
  if (RE2::PartialMatch(text, *header, &time, &serial)) {
    fields["audit_time"] = time;
    fields["audit_serial"] = serial;
    RE2::GlobalReplace(&text, *header, "");
  }
  re2::StringPiece input(text);
  std::string name, value;
  while (RE2::FindAndConsume(&input, *pair, &name, &value)) {
    size_t b = value.find_first_not_of('"');
    if (b == std::string::npos) {
      value.clear();
    } else {
      value = value.substr(b, value.find_last_not_of('"') - b + 1);
    }
    fields[name] = value;
  }
  return fields;
}

}  // namespace agent
