/*
 * Finds the files a log was rotated into among the entries of its directory and puts them in the
 * order they were written. ListRotated filters by name, type, link count and owner, then sorts by
 * modification time, with TieKey deciding between equal times. WrittenAfter and ModifiedSince
 * select from such a list and keep its order.
 */
#include "agents/linux/audit/rotated_set.h"

#include <algorithm>
#include <memory>
#include <tuple>

namespace agent {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '.' || c == '-' || c == '_'; }

// A suffix of at most six digits after its separator counts rotations; a
// longer one, or one with separators inside, is a date.
constexpr size_t kMaxCounterDigits = 6;

// Where a file stands among files stamped alike: dated ones first, in text
// order, then numbered ones, the highest number first.
struct TieKey {
  bool numbered;
  int64_t minus_number;
  std::string suffix;

  // The suffix must not be empty, as substr(1) would throw; IsRotatedName has made sure of a
  // separator and a digit. ".10" gives -10 and so sorts before ".9" with -9, while "-20261216" has
  // eight digits and counts as a date. Six digits at most also keep the number far from overflow.
  static TieKey Of(std::string_view suffix) {
    std::string_view body = suffix.substr(1);
    bool numbered = body.size() <= kMaxCounterDigits &&
                    std::all_of(body.begin(), body.end(), IsDigit);
    int64_t number = 0;
    if (numbered) {
      for (char c : body) number = number * 10 + (c - '0');
    }
    return TieKey{numbered, -number, std::string(suffix)};
  }

  // false sorts before true, which puts dates first; they all have number 0, so their text
  // decides.
  auto tuple() const { return std::tie(numbered, minus_number, suffix); }
};

// "/audit.log" gives "/" and "audit.log"; a bare "audit.log" is looked for in ".".
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

}  // namespace

bool IsRotatedName(std::string_view base, std::string_view name) {
  // The two extra bytes are the separator and the digit, so suffix[0] and suffix[1] below exist.
  if (base.empty() || name.size() < base.size() + 2 || name.substr(0, base.size()) != base) {
    return false;
  }
  std::string_view suffix = name.substr(base.size());
  if (!IsSeparator(suffix[0]) || !IsDigit(suffix[1])) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return IsDigit(c) || IsSeparator(c); });
}

Status ListRotated(Env* env, const std::string& log_path, std::vector<RotatedFile>* out,
                   std::vector<RefusedFile>* refused) {
  // Cleared before anything can fail, so an error leaves no old entries behind.
  out->clear();
  if (refused != nullptr) refused->clear();
  std::string dir, base;
  SplitPath(log_path, &dir, &base);
  std::vector<Env::DirEntry> entries;
  if (Status s = env->ListDirectory(dir, &entries); !s.ok()) {
    return Status::FromErrno(s.sys_errno(), "open directory " + dir);
  }
  struct stat owner;
  // Only a regular file at the path lends its owner; otherwise the directory's counts.
  auto log = std::find_if(entries.begin(), entries.end(), [&](const Env::DirEntry& e) {
    return e.name == base && S_ISREG(e.st.st_mode);
  });
  if (log != entries.end()) {
    owner = log->st;
  } else if (Status s = env->Stat(dir, &owner); !s.ok()) {
    return Status::FromErrno(s.sys_errno(), "stat " + dir);
  }
  struct Entry {
    RotatedFile file;
    TieKey tie;
  };
  std::vector<Entry> found;
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  for (const Env::DirEntry& e : entries) {
    // A link is not part of the set.
    if (!IsRotatedName(base, e.name) || !S_ISREG(e.st.st_mode)) continue;
    RotatedFile file{prefix + e.name, FileId::Of(e.st), ModifiedNs(e.st), static_cast<int64_t>(e.st.st_size)};
    // Checked after name and type, so only files that would have been listed are reported as
    // refused.
    if (e.st.st_nlink != 1 || e.st.st_uid != owner.st_uid) {
      if (refused != nullptr) {
        refused->push_back(RefusedFile{std::move(file), static_cast<uint64_t>(e.st.st_nlink),
                                       static_cast<uint64_t>(e.st.st_uid)});
      }
      continue;
    }
    found.push_back(Entry{std::move(file), TieKey::Of(std::string_view(e.name).substr(base.size()))});
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.file.modified_ns != b.file.modified_ns) return a.file.modified_ns < b.file.modified_ns;
    return a.tie.tuple() < b.tie.tuple();
  });
  out->reserve(found.size());
  for (Entry& e : found) out->push_back(std::move(e.file));
  return Status();
}

std::vector<RotatedFile> WrittenAfter(const std::vector<RotatedFile>& set, FileId id,
                                      int64_t modified_ns) {
  auto it = std::find_if(set.begin(), set.end(), [&](const RotatedFile& f) { return f.id == id; });
  // For the newest file it + 1 is the end, and the result is empty.
  if (it != set.end()) return std::vector<RotatedFile>(it + 1, set.end());
  return ModifiedSince(set, modified_ns);
}

std::vector<RotatedFile> ModifiedSince(const std::vector<RotatedFile>& set, int64_t modified_ns) {
  std::vector<RotatedFile> out;
  for (const RotatedFile& f : set) {
    if (f.modified_ns >= modified_ns) out.push_back(f);
  }
  return out;
}

}  // namespace agent
