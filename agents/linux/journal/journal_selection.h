// JournalSelection: which journal entries the agent ships, as the
// configuration gives it, and what each reader makes of it. journalctl gets
// it as its own options (-u, -t, -p, FIELD=VALUE matches, --namespace);
// sd-journal as the same match expression (Matches()), so that an entry
// either leaves out is never read at all. Neither can leave out an entry by
// a field's value, so exclusions (JournalExclusion) are applied by the
// reader to each entry it reads, before an event is made of it.
//
// Plain values and functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/status.h"

namespace agent {

struct JournalSelection {
  // As journalctl -u: each unit's own entries, systemd's messages about it
  // and its coredumps. Full names; a name without a unit type's suffix is
  // taken as NAME.service, as journalctl does.
  std::vector<std::string> units;
  // As journalctl -t: SYSLOG_IDENTIFIER values.
  std::vector<std::string> identifiers;
  // As journalctl -p: this level (0 emerg .. 7 debug) and every more severe
  // one; -1 for every level.
  int priority = -1;
  // "FIELD=VALUE": an entry is read when, for every field named, one of its
  // values is one of those given for the field.
  std::vector<std::string> include_matches;
  // "FIELD=VALUE" likewise: an entry that matches them all is left out.
  std::vector<std::string> exclude_matches;
  // As journalctl --namespace; empty for the default namespace.
  std::string journal_namespace;

  // Whether units, identifiers, priority or include matches leave entries
  // out before the reader sees them.
  bool Narrows() const;

  // journalctl's options for everything but the exclusions (--namespace
  // included).
  std::vector<std::string> JournalctlOptions() const;

  // The match expression sd-journal takes: an entry is read when every
  // group matches; a group matches when one of its alternatives does; an
  // alternative when all of its "FIELD=VALUE" matches do (those of one
  // field: one of them). Empty: every entry.
  using Alternative = std::vector<std::string>;
  using Group = std::vector<Alternative>;
  std::vector<Group> Matches() const;

  // What -check shows: "units ssh.service, cron.service; priority ..." or
  // "every entry".
  std::string Describe() const;
};

// The exclusions, by field: an entry is left out when, for every field,
// one of its values is one of the field's values here.
class JournalExclusion {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };

  explicit JournalExclusion(const std::vector<std::string>& matches);

  bool empty() const { return fields_.empty(); }
  const std::vector<Field>& fields() const { return fields_; }

  // holds(name, value): whether the entry has a field name with that value.
  template <typename Holds>
  bool Excludes(const Holds& holds) const {
    for (const Field& f : fields_) {
      bool any = false;
      for (const std::string& v : f.values) {
        if (holds(f.name, v)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    return !fields_.empty();
  }

  // Whether entry (one line of journalctl's JSON, parsed) is left out: a
  // member holds a value as text, as a byte array, or as an array of them.
  bool ExcludesJson(const JsonValue& entry) const;

 private:
  std::vector<Field> fields_;
};

// Each list holds at most this many items, each at most this many bytes.
inline constexpr size_t kMaxSelectionItems = 256;
inline constexpr size_t kMaxSelectionItemBytes = 1024;

// Reads journal_priority: a level's name ("emerg" .. "debug") or its number
// 0..7, as a JSON number or a string.
Status ParseJournalPriority(const JsonValue& value, int* level);

// Checks the selection read from the configuration and completes the unit
// names; the error names the key and the item ("journal_units: item 3 ...").
Status CheckJournalSelection(JournalSelection* selection);

}  // namespace agent
