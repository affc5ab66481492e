// AuditTranslations: what auditd's ENRICHED log format adds after a record
// (ARCH, SYSCALL, UID, AUID, GID, ...), for records written without it (the
// RAW format): the architecture and the system call by name (libaudit's
// tables), the user and group names of ids from the host's user and group
// files, read whole when first needed, kept, and read again when either
// file has changed.
//
// Owned by one thread (the follower's), which makes every call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/common/base/env.h"
#include "agents/common/pipeline/event_template.h"

namespace agent {

class AuditTranslations {
 public:
  struct Files {
    std::string passwd = "/etc/passwd";
    std::string group = "/etc/group";
  };

  // env must outlive this.
  AuditTranslations(Env* env, Files files);

  AuditTranslations(const AuditTranslations&) = delete;
  AuditTranslations& operator=(const AuditTranslations&) = delete;

  // Reads the files again if they were read and have changed since.
  void Refresh();

  // Appends to *object (members of a JSON object, comma-separated) the
  // translations of fields, a record's fields in name order, under the
  // names ENRICHED gives them.
  void Append(std::span<const TextMember> fields, std::string* object);

 private:
  struct Names {
    std::string path;
    struct stat seen {};
    bool loaded = false;
    std::unordered_map<uint32_t, std::string> by_id;
  };
  // The name of id in names, read first when need be: "unset" for -1,
  // "unknown(<id>)" when there is none.
  std::string_view Name(Names* names, std::string_view id);
  void Load(Names* names);

  Env* const env_;
  Names users_, groups_;
  std::string scratch_;
};

}  // namespace agent
