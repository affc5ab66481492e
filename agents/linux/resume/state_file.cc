#include "agents/linux/resume/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/common/base/file.h"
#include "agents/common/base/json.h"
#include "agents/common/base/scoped_fd.h"

namespace agent {
namespace {

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// journald's cursors are about 150 bytes. A far longer one is damage, and
// passed on it would stop journalctl from starting at all (an exec argument
// is limited to 128 KiB).
constexpr size_t kMaxCursor = 4096;
// A saved state is a few hundred bytes; anything near this is damage.
constexpr size_t kMaxStateFile = 64 * 1024;

constexpr size_t kMaxAuditPath = 4096;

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
    const bool is_int = m.second.kind() == JsonValue::Kind::kNumber && m.second.as_int64(&n);
    if (EqualFoldAscii(m.first, "device")) {
      if (!(device = is_int && n >= 0)) return std::nullopt;
      f.device = static_cast<uint64_t>(n);
    } else if (EqualFoldAscii(m.first, "inode")) {
      if (!(inode = is_int && n >= 0)) return std::nullopt;
      f.inode = static_cast<uint64_t>(n);
    } else if (EqualFoldAscii(m.first, "modified_ns")) {
      if (!(modified = is_int)) return std::nullopt;
      f.modified_ns = n;
    } else if (EqualFoldAscii(m.first, "head")) {
      if (!(head = m.second.is_string() && ParseHex(m.second.as_string(), &f.head))) {
        return std::nullopt;
      }
    } else if (EqualFoldAscii(m.first, "path")) {
      if (!m.second.is_string() || m.second.as_string().size() > kMaxAuditPath) return std::nullopt;
      f.path = m.second.as_string();
    }
  }
  if (!device || !inode || !modified || !head) return std::nullopt;
  return f;
}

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
    out += ",\n";
  }
  out += "  \"auditd_offset\": ";
  out += std::to_string(s.Auditd.offset);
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

bool saveState(const std::string& path, const state& s) {
  std::string data = encodeState(s);
  // The rename would put a regular file in the place of whatever is at the
  // path: a device (-state /dev/zero, as root) or a FIFO is left alone.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  std::string tmp = path + ".tmp";
  // Always a new file of our own: whatever is left at the temporary path
  // (an earlier save's remains, or a symlink or hard link planted there to
  // have the agent overwrite another file) is removed, and the file is
  // created only if nothing has taken its place since.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // Without the flush, a power loss soon after the rename can leave an empty
  // file on ext4 and others: the rename may reach the disk before the data.
  if (!WriteAll(fd.get(), data) || ::fdatasync(fd.get()) != 0 || !fd.Close()) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace agent
