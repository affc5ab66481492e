// AuditEventJson: the event shipped for one audit event (audit_assembler.h):
// the agent's members, "audit_time", "audit_serial" and "node" from the
// records' header, "AuditRaw" (the array of its lines), and one member per
// record type holding the record's fields as the line parser gives them
// (an array of such objects for a type that occurs more than once), with
// what the daemon wrote encoded decoded (audit_decoding.h), and
// "audit_incomplete" for an event closed before it was done. A record
// written without translations (auditd's RAW format) gets those of
// ENRICHED (audit_translations.h). Records of a type the selection leaves
// out are not in it (neither member nor line), nor are the members the
// template leaves out; "@timestamp" may be the first record's time.
//
// One per follower, called by its thread alone: it keeps scratch space
// from event to event.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_template.h"
#include "agents/linux/audit/audit_assembler.h"
#include "agents/linux/audit/audit_parser.h"
#include "agents/linux/audit/audit_selection.h"
#include "agents/linux/audit/audit_translations.h"

namespace agent {

class AuditEventJson {
 public:
  // tmpl, selection (nullptr: every record is kept) and env must outlive
  // this; record_time: "@timestamp" is the time in the records' header;
  // files: the user and group files.
  explicit AuditEventJson(const EventTemplate* tmpl, const AuditSelection* selection = nullptr,
                          bool record_time = false, AuditTranslations::Files files = {}, Env* env = Env::Default())
      : template_(tmpl), selection_(selection), record_time_(record_time), translations_(env, std::move(files)) {}

  AuditEventJson(const AuditEventJson&) = delete;
  AuditEventJson& operator=(const AuditEventJson&) = delete;

  Event Build(const AuditEventLines& lines);
  // Reads the user and group files again if they changed: once a pass.
  void Refresh() { translations_.Refresh(); }

 private:
  // The members of one record type, encoded, in the order read.
  struct TypeMembers {
    std::string type;
    std::string objects;  // comma-separated
    size_t count = 0;
  };

  // Appends the record's fields but its header and type, decoded, to
  // object_ as the inside of a JSON object; with translate, the
  // translations ENRICHED would have written.
  void AppendFields(std::string_view type, bool translate);
  TypeMembers* GroupOf(std::string_view type);

  const EventTemplate* const template_;
  const AuditSelection* const selection_;
  const bool record_time_;
  AuditTranslations translations_;
  AuditFields fields_;
  std::string line_;     // a line with the separator of its translations made a blank
  std::string object_;   // the record being encoded
  std::string decoded_;  // a field's decoded text
  std::string member_;   // a member being encoded
  std::vector<TypeMembers> types_;
  size_t types_used_ = 0;
  std::vector<std::string> args_;  // of the event's EXECVE records
  std::string execve_;             // the first EXECVE record's other fields
  bool has_execve_ = false;
};

}  // namespace agent
