/*
 * Turns the user and group ids, architecture and system call number of an audit record into names,
 * written as JSON members under upper-case keys. Append walks the record's fields, asks libaudit
 * for architecture and call names, and looks ids up in two tables parsed from the passwd and group
 * files. A table is read when an id first needs it, and Refresh rereads it once its file has
 * changed. A looked-up name is a view into a table or a shared scratch string, so it must be used
 * before the next lookup or refresh.
 */
#include "agents/linux/audit/audit_translations.h"

#include <libaudit.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/base/json.h"

namespace agent {
namespace {

// The host's user and group files are a few KiB; the bound keeps a strange
// one from growing without end.
constexpr size_t kMaxNamesFile = 16 * 1024 * 1024;

enum class Kind { kNone, kUser, kGroup };

// Which ids auditd's interpretation names as users, which as groups.
Kind KindOf(std::string_view key) {
  static constexpr std::string_view kUsers[] = {"auid", "uid", "euid", "suid", "fsuid", "ouid",
                                                "sauid", "obj_uid", "inode_uid", "iuid"};
  static constexpr std::string_view kGroups[] = {"gid", "egid", "sgid", "fsgid", "ogid", "obj_gid", "inode_gid",
                                                 "igid"};
  // Every name in both lists has at least three characters and ends in 'd', so most other keys are
  // turned away here without a search. A name added without that ending would never match.
  if (key.size() < 3 || (key.back() != 'd')) return Kind::kNone;
  for (std::string_view k : kUsers) {
    if (k == key) return Kind::kUser;
  }
  for (std::string_view k : kGroups) {
    if (k == key) return Kind::kGroup;
  }
  return Kind::kNone;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Adds no braces, and writes the key unescaped: only the text may hold arbitrary characters.
void AppendMember(std::string_view key, std::string_view text, std::string* object) {
  if (!object->empty()) object->push_back(',');
  object->push_back('"');
  for (char c : key) object->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  object->append("\":");
  AppendJsonString(text, object);
}

}  // namespace

AuditTranslations::AuditTranslations(Env* env, Files files) : env_(env) {
  users_.path = std::move(files.passwd);
  groups_.path = std::move(files.group);
}

void AuditTranslations::Load(Names* names) {
  names->loaded = true;
  names->by_id.clear();
  // Taken before the read, so that a file replaced in between differs from it at the next Refresh.
  // A failed Stat leaves zeros, which equal those of Refresh while the file stays missing, and so
  // cause no reread.
  if (!env_->Stat(names->path, &names->seen).ok()) names->seen = {};
  std::string text;
  if (!ReadRegularFile(names->path, kMaxNamesFile, &text).ok()) return;
  // name:password:id:...
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos || c1 == 0) continue;
    size_t c3 = line.find(':', c2 + 1);
    // For "root:x:0:0" the colons are at 4, 6 and 8, which gives "0"; without a third colon the id
    // runs to the line's end.
    std::string_view id = line.substr(c2 + 1, (c3 == std::string_view::npos ? line.size() : c3) - c2 - 1);
    uint32_t n;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || p != id.data() + id.size()) continue;
    names->by_id.emplace(n, std::string(line.substr(0, c1)));  // the first entry of an id wins
  }
}

void AuditTranslations::Refresh() {
  for (Names* names : {&users_, &groups_}) {
    if (!names->loaded) continue;
    struct stat now {};
    if (!env_->Stat(names->path, &now).ok()) now = {};
    if (!SameFile(now, names->seen)) Load(names);
  }
}

std::string_view AuditTranslations::Name(Names* names, std::string_view id) {
  // Tested before parsing, as "-1" does not parse as unsigned and 4294967295 would be looked up
  // like an ordinary id.
  if (id == "4294967295" || id == "-1") return "unset";
  uint32_t n;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size()) return {};
  if (!names->loaded) Load(names);
  auto it = names->by_id.find(n);
  if (it != names->by_id.end()) return it->second;
  scratch_ = "unknown(" + std::string(id) + ")";
  return scratch_;
}

void AuditTranslations::Append(std::span<const TextMember> fields, std::string* object) {
  int machine = -1;
  std::string_view syscall;
  for (const TextMember& f : fields) {
    if (f.key == "arch") {
      unsigned elf = 0;
      auto [p, ec] = std::from_chars(f.text.data(), f.text.data() + f.text.size(), elf, 16);
      if (ec == std::errc() && p == f.text.data() + f.text.size()) machine = audit_elf_to_machine(elf);
      if (const char* name = machine < 0 ? nullptr : audit_machine_to_name(machine)) {
        AppendMember("ARCH", name, object);
      }
      continue;
    }
    if (f.key == "syscall") {
      syscall = f.text;
      continue;
    }
    const Kind kind = KindOf(f.key);
    if (kind == Kind::kNone) continue;
    std::string_view name = Name(kind == Kind::kUser ? &users_ : &groups_, f.text);
    if (!name.empty()) AppendMember(f.key, name, object);
  }
  int number = 0;
  // A call's number has a meaning only for its machine, so it waits until all fields are seen:
  // arch=c000003e with syscall=59 gives "execve".
  if (machine >= 0 && !syscall.empty()) {
    auto [p, ec] = std::from_chars(syscall.data(), syscall.data() + syscall.size(), number);
    if (ec == std::errc() && p == syscall.data() + syscall.size()) {
      if (const char* name = audit_syscall_to_name(number, machine)) AppendMember("SYSCALL", name, object);
    }
  }
}

}  // namespace agent
