// AuditSelection: what the configuration leaves out of the audit log
// ("auditd_exclude_types", "auditd_exclude_keys",
// "auditd_exclude_executables"): records by their type, and whole audit
// events by the key of the rule that audited them or by the executable
// that caused them. A key or an executable is taken from any record of
// the event that names one (the SYSCALL record; a user-space message's
// exe), decoded where the daemon wrote it in hexadecimal; of a rule's
// several keys (joined by 0x01) any one counts.
//
// LeftOutEvents remembers, for the "records" format, the events left out
// by key or executable, so that their later lines are left out too (the
// shipper takes back the earlier ones it has not handed over).
//
// Both belong to the follower's thread: they keep scratch space.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "agents/common/pipeline/event_template.h"
#include "agents/linux/audit/audit_assembler.h"
#include "agents/linux/audit/audit_header.h"
#include "agents/linux/audit/audit_parser.h"
#include "agents/linux/linux_config.h"

namespace agent {

class AuditSelection {
 public:
  // What left a record out; the order is that in which they are looked
  // at, and the one a record is counted under.
  enum class Rule : uint8_t { kNone, kKey, kExecutable, kType };

  explicit AuditSelection(const LinuxConfig& cfg);

  AuditSelection(const AuditSelection&) = delete;
  AuditSelection& operator=(const AuditSelection&) = delete;

  // Whether anything is left out at all.
  bool any() const { return by_event() || by_type(); }
  // Whether whole events are left out by key or executable.
  bool by_event() const { return !keys_.empty() || !executables_.empty(); }

  // Whether records are left out by their type.
  bool by_type() const { return !types_.empty(); }
  bool LeavesOutType(std::string_view type) const { return !types_.empty() && types_.contains(type); }

  // The rule by which line's record leaves its whole event out: kKey,
  // kExecutable or kNone. A line that can name neither is not parsed;
  // one that can is parsed into *fields, and *parsed set.
  Rule EventRule(std::string_view line, AuditFields* fields, bool* parsed);

  // Of an assembled event: the rule that leaves it out whole (kType when
  // every record's type is left out), else kNone with the number of its
  // records left out by type in *types_left_out.
  Rule EventRule(const AuditEventLines& lines, size_t* types_left_out);

 private:
  bool Named(std::string_view text, bool quoted, bool split, const std::set<std::string, std::less<>>& names);

  std::set<std::string, std::less<>> types_, keys_, executables_;
  AuditFields fields_;
  std::string decoded_;
};

class LeftOutEvents {
 public:
  // How many events are remembered: records of one event are written close
  // together, and each record names its event.
  static constexpr size_t kRemembered = 64;

  // The event of a record's header, as a number; 0 for a record without
  // a header, which ties it to none.
  static uint64_t Id(const AuditHeader& header);

  void Add(uint64_t id, AuditSelection::Rule rule);
  // The rule that left the event out; kNone when none did.
  AuditSelection::Rule Find(uint64_t id) const;

 private:
  std::array<uint64_t, kRemembered> ids_{};
  std::array<AuditSelection::Rule, kRemembered> rules_{};
  size_t next_ = 0;  // where the next one goes
  size_t size_ = 0;
};

}  // namespace agent
