/*
 * Builds one JSON event from the lines of an audit event: the raw lines, the time, serial and
 * node, and a member per record type holding that type's fields. Build takes the lines one by one;
 * AppendFields writes a record's members into object_, and GroupOf finds where they collect until
 * the end. EXECVE records are merged into one object with a single argv. The buffers are members
 * used again by the next event, so an instance can serve one Build at a time.
 */
#include "agents/linux/audit/audit_event_json.h"

#include <cstring>
#include <utility>

#include "agents/common/base/json.h"
#include "agents/linux/audit/audit_decoding.h"

namespace agent {
namespace {

bool IsHeader(std::string_view key) {
  // key must not be empty. Build tells these names apart by first letter and, for the two with
  // 'a', by length (audit_time has 10 characters, audit_serial 12), so a name added here needs a
  // change there.
  switch (key[0]) {
    case 't':
      return key == "type";
    case 'a':
      return key == "audit_time" || key == "audit_serial";
    case 'n':
      return key == "node";
    default:
      return false;
  }
}

// aN or aN_len: an EXECVE argument, taken whole into argv.
bool IsArgument(std::string_view key) {
  if (key.size() < 2 || key[0] != 'a') return false;
  size_t i = 1;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  return i > 1 && (i == key.size() || key.substr(i) == "_len");
}

// A record type that can stand as a key as it is.
bool PlainType(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type) {
    // AppendKey copies keys unescaped, so a type with a byte that might need escaping is refused.
    // Bytes from 0x80 up fail one of the first two tests, whether char is signed or not.
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

void AppendKey(std::string_view key, std::string* out) {
  const size_t at = out->size();
  out->resize(at + key.size() + 3);
  char* p = out->data() + at;
  *p++ = '"';
  std::memcpy(p, key.data(), key.size());
  p[key.size()] = '"';
  p[key.size() + 1] = ':';
}

void AppendText(std::string_view text, TextKind kind, std::string* out) {
  if (kind == TextKind::kPlain) {
    out->push_back('"');
    out->append(text);
    out->push_back('"');
  } else {
    AppendJsonString(text, out);
  }
}

void AppendStrings(const std::vector<std::string>& texts, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(texts[i], out);
  }
  out->push_back(']');
}

}  // namespace

AuditEventJson::TypeMembers* AuditEventJson::GroupOf(std::string_view type) {
  for (size_t i = 0; i < types_used_; ++i) {
    if (types_[i].type == type) return &types_[i];
  }
  // Slots left from earlier events are taken again before types_ grows, hence the clearing below.
  // Growing may move the slots, so use the returned pointer before the next call.
  if (types_used_ == types_.size()) types_.emplace_back();
  TypeMembers* g = &types_[types_used_++];
  g->type.assign(type);
  g->objects.clear();
  g->count = 0;
  return g;
}

void AuditEventJson::AppendFields(std::string_view type, bool translate) {
  object_.clear();
  const bool execve = type == "EXECVE";
  const bool proctitle = type == "PROCTITLE";
  const bool sockaddr = type == "SOCKADDR";
  std::string_view saddr;
  bool translated_saddr = false;
  for (const TextMember& f : fields_.fields()) {
    if (f.text.empty() || IsHeader(f.key)) continue;
    if (execve && IsArgument(f.key)) continue;
    // Must come after the fields passed over above, or they would leave a stray comma.
    if (!object_.empty()) object_.push_back(',');
    if (proctitle && f.key == "proctitle") {
      AppendKey("argv", &object_);
      AppendStrings(ProctitleArgv(f.text, !WrittenUnquoted(f)), &object_);
      continue;
    }
    AppendKey(f.key, &object_);
    if (sockaddr) {
      if (f.key == "saddr") saddr = f.text;
      if (f.key == "SADDR") translated_saddr = true;
    }
    // All the tests are needed: inode=1234 would decode to two bytes if the name were not asked,
    // and a quoted "cafe" if the quoting were not. A value that is not hexadecimal, such as
    // (null), is written as it stands.
    if (f.kind == TextKind::kPlain && WrittenUnquoted(f) && IsEncodedField(f.key) && DecodeHex(f.text, &decoded_)) {
      AppendJsonString(decoded_, &object_);
    } else {
      AppendText(f.text, f.kind, &object_);
    }
  }
  if (translate) translations_.Append(fields_.fields(), &object_);
  SocketAddress a;
  // A SADDR field means the line brought its own translation. An address that cannot be decoded
  // adds nothing; its saddr is already written above.
  if (sockaddr && !translated_saddr && !saddr.empty() && DecodeSocketAddress(saddr, &a)) {
    for (const auto& [key, text] : {std::pair<std::string_view, const std::string&>{"saddr_fam", a.family},
                                    {"laddr", a.addr},
                                    {"lport", a.port},
                                    {"path", a.path}}) {
      if (text.empty()) continue;
      if (!object_.empty()) object_.push_back(',');
      AppendKey(key, &object_);
      AppendJsonString(text, &object_);
    }
  }
}

Event AuditEventJson::Build(const AuditEventLines& lines) {
  types_used_ = 0;
  args_.clear();
  has_execve_ = false;
  std::string time, serial, node;
  struct timespec record_time;
  const bool timed = record_time_ && lines.size() > 0 && [&] {
    const AuditHeader h = ScanAuditHeader(lines.line(0));
    return h.found && AuditStampTime(h.stamp, &record_time);
  }();
  Event e = template_->New(timed ? &record_time : nullptr);
  const bool by_type = selection_ != nullptr && selection_->by_type();
  const bool raw_kept = !template_->LeavesOut("AuditRaw");

  // member_ holds the raw lines during the loop and is used again for the types at the end, so it
  // must be handed to the event in between.
  member_.assign("\"AuditRaw\":[");
  bool first_raw = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines.line(i);
    // Comes first, so that a type left out shows neither among the raw lines nor as a member, and
    // its header is not used either.
    if (by_type && selection_->LeavesOutType(ScanAuditHeader(line).type)) continue;
    if (raw_kept) {
      std::string_view raw = line;
      while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
      if (!first_raw) member_.push_back(',');
      first_raw = false;
      AppendJsonString(raw, &member_);
    }

    std::string_view record = line;
    const bool translated = std::memchr(line.data(), kTranslationsSeparator, line.size()) != nullptr;
    if (translated) {
      // A copy is changed, not the line: the separator becomes a blank so that the translations
      // parse as further fields.
      line_.assign(line);
      for (char& c : line_) {
        if (c == kTranslationsSeparator) c = ' ';
      }
      record = line_;
    }
    parseAuditLine(record, &fields_);
    std::string_view type;
    for (const TextMember& f : fields_.fields()) {
      if (!IsHeader(f.key)) continue;
      if (f.key[0] == 't') {
        type = f.text;
      } else if (f.key[0] == 'n') {
        if (node.empty()) node.assign(f.text);
      } else if (f.key.size() == 10) {
        if (time.empty()) time.assign(f.text);
      } else if (serial.empty()) {
        serial.assign(f.text);
      }
    }
    if (!PlainType(type)) type = "UNKNOWN";
    if (type == "EXECVE") {
      AppendExecveArgs(record, &args_);
      // Arguments are taken from all EXECVE records, the other fields from the first. The object
      // is finished after the loop, when no more arguments can come.
      if (has_execve_) continue;
      AppendFields(type, !translated);
      execve_.swap(object_);
      has_execve_ = true;
      continue;
    }
    AppendFields(type, !translated);
    // An EOE record without fields would give an empty object; it still appears among the raw
    // lines.
    if (object_.empty() && type == "EOE") continue;
    TypeMembers* g = GroupOf(type);
    if (g->count++ > 0) g->objects.push_back(',');
    g->objects.push_back('{');
    g->objects.append(object_);
    g->objects.push_back('}');
  }
  member_.push_back(']');
  if (raw_kept) e.SetEncoded("AuditRaw", member_);
  for (const auto& [key, text] : {std::pair<std::string_view, const std::string&>{"audit_time", time},
                                  {"audit_serial", serial},
                                  {"node", node}}) {
    if (!template_->LeavesOut(key)) e.SetText(key, text);
  }

  if (has_execve_) {
    // The loop never makes a group for EXECVE, so this one is new and comes after the other types.
    TypeMembers* g = GroupOf("EXECVE");
    g->count = 1;
    g->objects.push_back('{');
    g->objects.append(execve_);
    if (!execve_.empty()) g->objects.push_back(',');
    AppendKey("argv", &g->objects);
    AppendStrings(args_, &g->objects);
    g->objects.push_back('}');
  }
  for (size_t i = 0; i < types_used_; ++i) {
    const TypeMembers& g = types_[i];
    if (template_->LeavesOut(g.type)) continue;
    member_.clear();
    AppendKey(g.type, &member_);
    // One record stands as a plain object, several as an array: two PATH records give
    // "PATH":[{...},{...}], a single CWD gives "CWD":{...}.
    if (g.count > 1) member_.push_back('[');
    member_.append(g.objects);
    if (g.count > 1) member_.push_back(']');
    e.SetEncoded(g.type, member_);
  }
  if (lines.incomplete && !template_->LeavesOut("audit_incomplete")) e.SetEncoded("audit_incomplete", "\"audit_incomplete\":true");
  return e;
}

}  // namespace agent
