/*
 * Decides which audit records and events the configuration leaves out. The one-line EventRule
 * parses a line only if it may name a key or executable, then asks Named; the event-wide one runs
 * it over the lines and falls back to the types. LeftOutEvents keeps recent event ids in a ring.
 * fields_ and decoded_ are scratch space that later calls overwrite.
 */
#include "agents/linux/audit/audit_selection.h"

#include <functional>

#include "agents/linux/audit/audit_decoding.h"

namespace agent {
namespace {

// The byte between the keys of a rule that has several.
constexpr char kKeySeparator = '\x01';

const TextMember* Find(std::span<const TextMember> fields, std::string_view key) {
  for (const TextMember& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// A cheap filter: a match inside a longer name, such as monkey=, only costs a parse.
bool MayName(std::string_view line) {
  return line.find("key=") != std::string_view::npos || line.find("exe=") != std::string_view::npos;
}

}  // namespace

AuditSelection::AuditSelection(const LinuxConfig& cfg)
    : types_(cfg.AuditdExcludeTypes.begin(), cfg.AuditdExcludeTypes.end()),
      keys_(cfg.AuditdExcludeKeys.begin(), cfg.AuditdExcludeKeys.end()),
      executables_(cfg.AuditdExcludeExecutables.begin(), cfg.AuditdExcludeExecutables.end()) {}

bool AuditSelection::Named(std::string_view text, bool quoted, bool split,
                           const std::set<std::string, std::less<>>& names) {
  // The line parser takes the byte before translations into the value.
  text = text.substr(0, text.find(kTranslationsSeparator));
  // Decoding follows the cut, as the separator is no hexadecimal digit, and precedes the split, as
  // the decoded text may hold key separators.
  if (!quoted && DecodeHex(text, &decoded_)) text = decoded_;
  if (!split) return names.contains(text);
  for (size_t at = 0;;) {
    const size_t end = text.find(kKeySeparator, at);
    // For "a\x01b" the pieces are a and, with end at npos, the rest from 2, as substr clamps the
    // length.
    if (names.contains(text.substr(at, end - at))) return true;
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
}

AuditSelection::Rule AuditSelection::EventRule(std::string_view line, AuditFields* fields, bool* parsed) {
  // Leaves *parsed untouched, so the caller sets it to false beforehand.
  if (!by_event() || !MayName(line)) return Rule::kNone;
  parseAuditLine(line, fields);
  *parsed = true;
  if (!keys_.empty()) {
    const TextMember* key = Find(fields->fields(), "key");
    // The check for empty comes first because WrittenUnquoted is meaningful only for a non-empty
    // value.
    if (key != nullptr && !key->text.empty() && Named(key->text, !WrittenUnquoted(*key), true, keys_)) return Rule::kKey;
  }
  if (!executables_.empty()) {
    const TextMember* exe = Find(fields->fields(), "exe");
    if (exe != nullptr && !exe->text.empty() && Named(exe->text, !WrittenUnquoted(*exe), false, executables_)) return Rule::kExecutable;
  }
  return Rule::kNone;
}

AuditSelection::Rule AuditSelection::EventRule(const AuditEventLines& lines, size_t* types_left_out) {
  size_t typed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines.line(i);
    bool parsed = false;
    // A later line's key outranks types, so those are judged after the loop; this return leaves
    // *types_left_out unwritten.
    if (const Rule rule = EventRule(line, &fields_, &parsed); rule != Rule::kNone) return rule;
    if (by_type() && LeavesOutType(ScanAuditHeader(line).type)) ++typed;
  }
  *types_left_out = typed;
  return typed == lines.size() && typed > 0 ? Rule::kType : Rule::kNone;
}

uint64_t LeftOutEvents::Id(const AuditHeader& header) {
  if (!header.found) return 0;
  const std::hash<std::string_view> hash;
  const uint64_t id = hash(header.stamp) ^ (header.node.empty() ? 0 : hash(header.node) * 0x9E3779B97F4A7C15ULL);
  // 0 stands for no event, so a hash of 0 becomes 1.
  return id != 0 ? id : 1;
}

void LeftOutEvents::Add(uint64_t id, AuditSelection::Rule rule) {
  if (id == 0) return;
  ids_[next_] = id;
  rules_[next_] = rule;
  // Once the ring is full, the oldest entry is overwritten.
  next_ = (next_ + 1) % kRemembered;
  if (size_ < kRemembered) ++size_;
}

AuditSelection::Rule LeftOutEvents::Find(uint64_t id) const {
  if (size_ == 0 || id == 0) return AuditSelection::Rule::kNone;
  // The newest first: most lines belong to the event last left out.
  for (size_t n = 0, i = (next_ + kRemembered - 1) % kRemembered; n < size_;
       ++n, i = (i + kRemembered - 1) % kRemembered) {
    if (ids_[i] == id) return rules_[i];
  }
  return AuditSelection::Rule::kNone;
}

}  // namespace agent
