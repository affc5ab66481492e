// libFuzzer target: the audit line scanner must give exactly what the two
// defining patterns give, for any bytes, in name order, and call a value
// plain only when JSON writes it as it is. Built by scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "agents/linux/audit/audit_parser.h"
#include "tests/support/audit_parser_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  agent::AuditFields got;
  agent::parseAuditLine(line, &got);
  std::map<std::string, std::string> want = agent::auditOracle(line);
  auto special = [](unsigned char b) {
    return b < 0x20 || b >= 0x80 || b == '\\' || b == '<' || b == '>' || b == '&';
  };
  if (got.line_plain_but_quotes()) {
    for (char c : line.substr(0, line.find_last_not_of('\n') + 1)) {
      if (special(static_cast<unsigned char>(c))) std::abort();
    }
  }
  if (got.fields().size() != want.size()) std::abort();
  std::string_view last;
  for (const agent::TextMember& f : got.fields()) {
    auto it = want.find(std::string(f.key));
    if (it == want.end() || it->second != f.text) std::abort();
    if (!last.empty() && !(last < f.key)) std::abort();
    last = f.key;
    for (char c : f.kind == agent::TextKind::kPlain ? f.text : std::string_view()) {
      if (c == '"' || special(static_cast<unsigned char>(c))) std::abort();
    }
  }
  return 0;
}
