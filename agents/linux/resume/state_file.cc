/*
 * Turns the resume state into a small JSON text and back. Loading starts from a default state and
 * overwrites a field when a member passes its checks, so a bad member costs one field, while text
 * that is not a single JSON object costs them all. The encoder builds its text by hand in a fixed
 * order, and saving hands that text to Env::ReplaceFile. Loader and encoder each spell out the key
 * names, so a key renamed in one must be renamed in the other.
 */
#include "agents/linux/resume/state_file.h"

#include "agents/common/base/file.h"
#include "agents/common/base/json.h"

namespace agent {
namespace {

// journald's cursors are about 150 bytes. A far longer one is damage, and
// passed on it would stop journalctl from starting at all (an exec argument
// is limited to 128 KiB).
constexpr size_t kMaxCursor = 4096;
// A saved state is a few hundred bytes; anything near this is damage.
constexpr size_t kMaxStateFile = 64 * 1024;

// Counted in bytes; 4096 is still taken. A longer path drops the whole auditd_file member, not
// just the path.
constexpr size_t kMaxAuditPath = 4096;

// Takes 1 to 16 digits of either case, with no sign, prefix or space. *out is written on success
// alone.
bool ParseHex(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Sixteen
    // digits fill the 64 bits, so the length check above keeps high digits from being shifted out.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// The auditd_file member, whole, or nothing (null included).
std::optional<AuditdFile> LoadAuditdFile(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  bool device = false, inode = false, modified = false, head = false;
  AuditdFile f;
  for (const JsonValue::Member& m : v.as_object()) {
    int64_t n;
    // n has a value only when is_int is true, so the branches below test is_int before they read
    // n.
    const bool is_int = m.second.kind() == JsonValue::Kind::kNumber && m.second.as_int64(&n);
    if (EqualFoldAscii(m.first, "device")) {
      // The flag takes the result of this occurrence and a bad one ends the load, so an earlier
      // good duplicate cannot hide it.
      if (!(device = is_int && n >= 0)) return std::nullopt;
      f.device = static_cast<uint64_t>(n);
    } else if (EqualFoldAscii(m.first, "inode")) {
      if (!(inode = is_int && n >= 0)) return std::nullopt;
      f.inode = static_cast<uint64_t>(n);
    } else if (EqualFoldAscii(m.first, "modified_ns")) {
      if (!(modified = is_int)) return std::nullopt;
      f.modified_ns = n;
    } else if (EqualFoldAscii(m.first, "head")) {
      // The head is hex text because it uses all 64 bits: fedcba9876543210 is beyond the signed
      // range that as_int64 reads.
      if (!(head = m.second.is_string() && ParseHex(m.second.as_string(), &f.head))) {
        return std::nullopt;
      }
    } else if (EqualFoldAscii(m.first, "path")) {
      if (!m.second.is_string() || m.second.as_string().size() > kMaxAuditPath) return std::nullopt;
      f.path = m.second.as_string();
    }
  }
  // path has no flag: a member without one loads with an empty path.
  if (!device || !inode || !modified || !head) return std::nullopt;
  return f;
}

// Writes leading zeros too, highest digit first: 0xab becomes 00000000000000ab.
void AppendHex16(uint64_t v, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kDigits[(v >> shift) & 0xf]);
}

}  // namespace

state loadState(const std::string& path) {
  state s;
  std::string text;
  if (!ReadRegularFile(path, kMaxStateFile, &text).ok()) return s;
  JsonValue doc;
  if (!ParseJson(text, &doc).ok() || !doc.is_object()) return s;
  for (const JsonValue::Member& m : doc.as_object()) {
    if (EqualFoldAscii(m.first, "journald_cursor")) {
      // A cursor over the limit is skipped, so one read earlier from the same document stays.
      if (m.second.is_string() && m.second.as_string().size() <= kMaxCursor) {
        s.JournaldCursor = m.second.as_string();
      }
    } else if (EqualFoldAscii(m.first, "auditd_offset")) {
      int64_t offset;
      if (m.second.kind() == JsonValue::Kind::kNumber && m.second.as_int64(&offset)) {
        s.Auditd.offset = offset;
      }
    } else if (EqualFoldAscii(m.first, "auditd_file")) {
      if (std::optional<AuditdFile> f = LoadAuditdFile(m.second)) s.Auditd.file = std::move(*f);
    }
  }
  return s;
}

std::string encodeState(const state& s) {
  std::string out = "{\n";
  if (!s.JournaldCursor.empty()) {
    out += "  \"journald_cursor\": ";
    AppendJsonString(s.JournaldCursor, &out);
    // The comma can follow at once because the offset is written in every case.
    out += ",\n";
  }
  out += "  \"auditd_offset\": ";
  out += std::to_string(s.Auditd.offset);
  // This member brings its own leading comma, so the offset is not followed by one when there is
  // no file.
  if (const std::optional<AuditdFile>& f = s.Auditd.file) {
    out += ",\n  \"auditd_file\": {\"device\": ";
    out += std::to_string(f->device);
    out += ", \"inode\": ";
    out += std::to_string(f->inode);
    out += ", \"modified_ns\": ";
    out += std::to_string(f->modified_ns);
    out += ", \"head\": \"";
    AppendHex16(f->head, &out);
    out += "\", \"path\": ";
    AppendJsonString(f->path, &out);
    out += "}";
  }
  out += "\n}";
  return out;
}

// The file is replaced whole: a cursor or audit file missing from s is gone from the record
// afterwards.
bool saveState(Env* env, const std::string& path, const state& s) {
  return env->ReplaceFile(path, encodeState(s), 0600).ok();
}

}  // namespace agent
