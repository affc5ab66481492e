/*
 * Checks a configured choice of journal entries and puts it in the forms the readers use.
 * CheckJournalSelection comes first, as it completes unit names in place as well as refusing bad
 * items, and the other methods take the fields as they find them. JournalctlOptions and Matches
 * then express the same conditions twice, as journalctl arguments and as sd-journal matches, so a
 * change to one needs the same change in the other. Exclusions appear in neither: JournalExclusion
 * tests them against entries already read.
 */
#include "agents/linux/journal/journal_selection.h"

#include <cstdint>
#include <utility>

#include "agents/common/base/control_characters.h"

namespace agent {
namespace {

// The index is the level's number, 0 the most severe: ParseJournalPriority returns it and Describe
// looks names up by it, so the order must stay.
constexpr const char* kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// The suffixes of systemd's unit types; a name without one is a service.
constexpr std::string_view kUnitSuffixes[] = {".service", ".socket", ".target", ".device",
                                              ".mount",   ".automount", ".swap", ".timer",
                                              ".path",    ".slice",  ".scope"};

// As journald's own rule: capitals, digits and underscores, not starting
// with a digit, at most 64 bytes.
bool FieldNameValid(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A namespace names a directory ("<machine-id>.NAME") and a journald
// instance: no path separators, nothing that could leave the directory.
bool NamespaceValid(std::string_view name) {
  // The test for empty text comes first because name[0] needs a byte to look at. Refusing a
  // leading dot rules out "." and "..".
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The checks every list shares.
Status CheckList(const char* key, const std::vector<std::string>& items) {
  // Items are counted from 1 in the messages, and sizes are in bytes, not characters.
  if (items.size() > kMaxSelectionItems) {
    return Status::Error(std::string(key) + " holds " + std::to_string(items.size()) + " items; at most " +
                         std::to_string(kMaxSelectionItems) + " are allowed");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string at = std::string(key) + ": item " + std::to_string(i + 1);
    if (items[i].empty()) return Status::Error(at + " is empty");
    if (items[i].size() > kMaxSelectionItemBytes) {
      return Status::Error(at + " is longer than " + std::to_string(kMaxSelectionItemBytes) + " bytes");
    }
    if (HasControlCharacter(items[i])) return Status::Error(at + " holds a control character");
  }
  return Status();
}

// Splits at the first '=', so a value may itself hold one: "MESSAGE=a=b" is the field MESSAGE with
// the value "a=b". The value may also be empty, but "=x" fails because its name is empty.
Status CheckMatches(const char* key, const std::vector<std::string>& matches) {
  for (size_t i = 0; i < matches.size(); ++i) {
    const size_t eq = matches[i].find('=');
    if (eq == std::string::npos || !FieldNameValid(std::string_view(matches[i]).substr(0, eq))) {
      return Status::Error(std::string(key) + ": item " + std::to_string(i + 1) + " (\"" + matches[i] +
                           "\") must be FIELD=VALUE with FIELD a journal field name (capitals, digits and "
                           "underscores, not starting with a digit, at most 64)");
    }
  }
  return Status();
}

// JSON value v, a member of journalctl's output, as raw bytes when it is
// one value (text or a byte array).
bool RawValue(const JsonValue& v, std::string* out) {
  if (v.is_string()) {
    *out = v.as_string();
    return true;
  }
  if (v.kind() != JsonValue::Kind::kArray) return false;
  // An empty array gives empty text and counts as a value. When a later item is no byte, *out is
  // left with the bytes before it, so callers may use it only after true.
  out->clear();
  for (const JsonValue& b : v.as_array()) {
    int64_t n;
    if (!b.as_int64(&n) || n < 0 || n > 255) return false;
    out->push_back(static_cast<char>(n));
  }
  return true;
}

}  // namespace

// A negative priority means none was set, while 0 is a real level. The namespace and the
// exclusions do not count here.
bool JournalSelection::Narrows() const {
  return !units.empty() || !identifiers.empty() || priority >= 0 || !include_matches.empty();
}

std::vector<std::string> JournalSelection::JournalctlOptions() const {
  std::vector<std::string> args;
  if (!journal_namespace.empty()) args.push_back("--namespace=" + journal_namespace);
  for (const std::string& unit : units) args.insert(args.end(), {"-u", unit});
  for (const std::string& id : identifiers) args.insert(args.end(), {"-t", id});
  // journalctl reads a single level as that level and all more severe ones, which Matches has to
  // spell out.
  if (priority >= 0) args.insert(args.end(), {"-p", std::to_string(priority)});
  // Plain matches come last: journalctl takes every word after its options
  // as one (a field's values as alternatives, fields all required).
  args.insert(args.end(), include_matches.begin(), include_matches.end());
  return args;
}

// Each group stands for one kind of option, and journalctl requires the kinds together: a unit, an
// identifier and a priority must all fit. Within a group one alternative is enough, and an
// alternative holds matches for sd-journal, which takes values of the same field as alternatives
// and requires different fields together.
std::vector<JournalSelection::Group> JournalSelection::Matches() const {
  std::vector<Group> groups;
  if (!units.empty()) {
    // journalctl -u's alternatives for each unit.
    Group g;
    for (const std::string& unit : units) {
      g.push_back({"_SYSTEMD_UNIT=" + unit});
      // Fields without a leading underscore come from the sender, so this and the next two
      // alternatives also require _UID or _PID, which journald sets itself.
      g.push_back({"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "_UID=0", "COREDUMP_UNIT=" + unit});
      g.push_back({"_PID=1", "UNIT=" + unit});
      g.push_back({"_UID=0", "OBJECT_SYSTEMD_UNIT=" + unit});
      // A slice also takes in the entries of the units running inside it.
      if (unit.ends_with(".slice")) g.push_back({"_SYSTEMD_SLICE=" + unit});
    }
    groups.push_back(std::move(g));
  }
  if (!identifiers.empty()) {
    Alternative a;
    for (const std::string& id : identifiers) a.push_back("SYSLOG_IDENTIFIER=" + id);
    groups.push_back({std::move(a)});
  }
  if (priority >= 0) {
    Alternative a;
    // Priority 3 gives PRIORITY=0 to PRIORITY=3 in one alternative; being one field, any of them
    // fits.
    for (int level = 0; level <= priority; ++level) a.push_back("PRIORITY=" + std::to_string(level));
    groups.push_back({std::move(a)});
  }
  if (!include_matches.empty()) groups.push_back({include_matches});
  return groups;
}

std::string JournalSelection::Describe() const {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  if (!journal_namespace.empty()) add("namespace " + journal_namespace);
  if (!units.empty()) add("units " + Joined(units));
  if (!identifiers.empty()) add("identifiers " + Joined(identifiers));
  // Needs a priority of at most 7, the range ParseJournalPriority keeps to.
  if (priority >= 0) add("priority " + std::string(kLevels[priority]) + " and more severe");
  if (!include_matches.empty()) add("matching " + Joined(include_matches));
  if (!exclude_matches.empty()) add("leaving out " + Joined(exclude_matches));
  return out.empty() ? "every entry" : out;
}

// Gathers the values by field: "A=x", "B=z", "A=y" become A with x and y, and B with z. The field
// is looked up afresh for each match, so no pointer into fields_ is used after the list has grown.
JournalExclusion::JournalExclusion(const std::vector<std::string>& matches) {
  for (const std::string& m : matches) {
    const size_t eq = m.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(m).substr(0, eq);
    Field* field = nullptr;
    for (Field& f : fields_) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) field = &fields_.emplace_back(Field{std::string(name), {}});
    field->values.push_back(m.substr(eq + 1));
  }
}

bool JournalExclusion::ExcludesJson(const JsonValue& entry) const {
  if (!entry.is_object()) return false;
  std::string raw;
  return Excludes([&](const std::string& name, const std::string& value) {
    // Goes on after a value that differs, since a name may come more than once. Byte arrays are
    // compared as text, so the value "hi" also fits [104,105].
    for (const auto& [key, v] : entry.as_object()) {
      if (key != name) continue;
      if (RawValue(v, &raw)) {
        if (raw == value) return true;
        continue;
      }
      // A field given more than once: an array of its values.
      if (v.kind() != JsonValue::Kind::kArray) continue;
      for (const JsonValue& one : v.as_array()) {
        if (RawValue(one, &raw) && raw == value) return true;
      }
    }
    return false;
  });
}

// Takes a JSON number, a one-digit text or a level's exact name: 3, "3" and "err" all give 3,
// while "03", "ERR" and -1 are refused. *level is written only on success.
Status ParseJournalPriority(const JsonValue& value, int* level) {
  const Status wrong = Status::Error(
      "journal_priority must be a level from \"emerg\" (0) to \"debug\" (7): emerg, alert, crit, err, warning, "
      "notice, info, debug, or its number");
  int64_t n;
  if (value.as_int64(&n)) {
    if (n < 0 || n > 7) return wrong;
    *level = static_cast<int>(n);
    return Status();
  }
  if (!value.is_string()) return wrong;
  const std::string& text = value.as_string();
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
    *level = text[0] - '0';
    return Status();
  }
  for (int i = 0; i < 8; ++i) {
    if (text == kLevels[i]) {
      *level = i;
      return Status();
    }
  }
  return wrong;
}

Status CheckJournalSelection(JournalSelection* selection) {
  for (const auto& [key, list] : {std::pair{"journal_units", &selection->units},
                                  std::pair{"journal_identifiers", &selection->identifiers},
                                  std::pair{"journal_include_matches", &selection->include_matches},
                                  std::pair{"journal_exclude_matches", &selection->exclude_matches}}) {
    // All four lists pass this before the checks below, whose messages quote the item, so no
    // control character gets into those.
    if (Status s = CheckList(key, *list); !s.ok()) return s;
  }
  if (Status s = CheckMatches("journal_include_matches", selection->include_matches); !s.ok()) return s;
  if (Status s = CheckMatches("journal_exclude_matches", selection->exclude_matches); !s.ok()) return s;
  for (size_t i = 0; i < selection->units.size(); ++i) {
    std::string& unit = selection->units[i];
    // journalctl would take these as patterns over the journal's units,
    // which sd-journal's matches cannot express.
    if (unit.find_first_of("*?[/ ") != std::string::npos) {
      return Status::Error("journal_units: item " + std::to_string(i + 1) + " (\"" + unit +
                           "\") is not a unit name (no patterns, slashes or blanks)");
    }
    bool typed = false;
    for (std::string_view suffix : kUnitSuffixes) {
      // The name must be longer than the suffix, so ".service" alone does not count as typed.
      // "sshd" becomes "sshd.service", "backup.timer" stays, and "app.v2" becomes
      // "app.v2.service". A second run changes nothing, but when a later item is refused, the
      // units before it have already been completed.
      typed = typed || (unit.size() > suffix.size() && unit.ends_with(suffix));
    }
    if (!typed) unit += ".service";
  }
  if (!selection->journal_namespace.empty() && !NamespaceValid(selection->journal_namespace)) {
    return Status::Error(
        "journal_namespace must be a journal namespace's name: letters, digits, '_', '-' and '.', not starting "
        "with '.', at most 64");
  }
  return Status();
}

}  // namespace agent
