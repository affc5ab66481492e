#include "agents/linux/audit/log_cursor.h"

#include <errno.h>
#include <sys/stat.h>

#include <string_view>
#include <unordered_set>
#include <utility>

#include "agents/common/base/logger.h"

namespace agent {
namespace {

// What to add to a failure to open the log: the likely cause, when the
// reason alone does not say it.
const char* OpenHint(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
      return " (does the agent need root, or is auditd not installed?)";
    case EMFILE:
      return " (the agent has as many files open as its limit allows)";
    case ENFILE:
      return " (the system has as many files open as its limit allows)";
    default:
      return "";
  }
}

std::string_view DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// Whether reader has the file a saved position names: the same identity and,
// when known, the same first line (an inode is reused soon after its file
// is deleted).
bool IsNamed(const LogReader& reader, const AuditdFile& named) {
  return reader.id() == FileId{named.device, named.inode} &&
         (named.head == 0 || reader.HeadFingerprint() == named.head);
}

}  // namespace

LogCursor::LogCursor(Env* env, std::string path, AuditShipper* shipper, RotationWatch* watch)
    : env_(env), path_(std::move(path)), shipper_(shipper), watch_(watch) {}

// Takes up reader at start as the next generation. The accepted position
// moves to its start once everything read before has been accepted, unless
// !report: it already stands there. named: what a saved position said of
// this file, kept as it was.
void LogCursor::Take(std::unique_ptr<LogReader> reader, int64_t start, bool live,
                     const std::optional<AuditdFile>& named, bool report) {
  reader->Seek(start);
  const uint64_t head = reader->HeadFingerprint();
  AuditdFile file = named.value_or(
      AuditdFile{reader->id().dev, reader->id().ino, reader->ModifiedNs(), head, reader->path()});
  if (file.head == 0) file.head = head;
  watch_->Reading(reader->id(), reader->ModifiedNs());
  shipper_->NewFile(std::move(file));
  current_ = File{std::move(reader), start, head, live};
  if (report) shipper_->Mark(start);
}

// Takes up reader at a saved offset: from its start instead when the offset
// is past its end or inside a line (the file was cut or rewritten since).
// report: whether the saved position, when it holds, is reported again.
void LogCursor::Resume(std::unique_ptr<LogReader> reader, int64_t offset, bool live,
                       const std::optional<AuditdFile>& named, bool report) {
  const int64_t size = reader->Size();
  if (offset > size || (offset < size && !reader->LineEndsBefore(offset))) {
    Take(std::move(reader), 0, live);
  } else {
    Take(std::move(reader), offset, live, named, report);
  }
}

bool LogCursor::Start(const AuditdPosition& saved, bool first) {
  std::unique_ptr<LogReader> at_path;
  Status s = LogReader::Open(env_, path_, &at_path);
  if (!s.ok()) {
    if (first) Logf("auditd: %s%s", s.message().c_str(), OpenHint(s.sys_errno()));
    return false;
  }
  if (!first) Logf("auditd: opened %s", path_.c_str());
  if (saved.offset >= 0 && saved.file && !InLogDirectory(*saved.file)) {
    // As damaged as any other part of a state that cannot be used, and
    // passed over as silently: the offset is one in the log at the path,
    // reported at once so that the state names that file from now on.
    Resume(std::move(at_path), saved.offset, /*live=*/true, std::nullopt);
  } else if (saved.offset < 0) {
    // No saved place: lines from now on. A log that appears only later had
    // nothing in it that could have been read before.
    const int64_t size = at_path->Size();
    Take(std::move(at_path), first && size > 0 ? size : 0, /*live=*/true);
  } else if (!saved.file) {
    // A state of an agent that named no file: it is named once the position
    // moves, so that an idle agent leaves the state as it found it.
    Resume(std::move(at_path), saved.offset, /*live=*/true, std::nullopt, /*report=*/false);
  } else if (IsNamed(*at_path, *saved.file)) {
    Resume(std::move(at_path), saved.offset, /*live=*/true, saved.file);
  } else {
    const std::vector<RotatedFile> set = List();
    if (!ResumeRotated(saved, set)) TakeWrittenSince(saved, set, std::move(at_path));
  }
  return true;
}

// The saved file, rotated since into the set, or a copy of it there (cut in
// place since: logrotate's copytruncate); the newer files of the set follow.
bool LogCursor::ResumeRotated(const AuditdPosition& saved, const std::vector<RotatedFile>& set) {
  const AuditdFile& named = *saved.file;
  for (const RotatedFile& r : set) {
    std::unique_ptr<LogReader> reader;
    if (r.id == FileId{named.device, named.inode} && LogReader::Open(env_, r.path, &reader).ok() &&
        IsNamed(*reader, named)) {
      const std::vector<RotatedFile> after = WrittenAfter(set, r.id, r.modified_ns);
      known_.assign(after.begin(), after.end());
      Resume(std::move(reader), saved.offset, /*live=*/false, named);
      return true;
    }
  }
  if (std::unique_ptr<LogReader> copy = FindCopy(named.head, saved.offset)) {
    const std::vector<RotatedFile> after = WrittenAfter(set, copy->id(), copy->ModifiedNs());
    known_.assign(after.begin(), after.end());
    Take(std::move(copy), saved.offset, /*live=*/false);
    return true;
  }
  return false;
}

// The saved file is gone: said once, and the files modified since it was
// opened are read from their start, the oldest first, then the log.
void LogCursor::TakeWrittenSince(const AuditdPosition& saved, const std::vector<RotatedFile>& set,
                                 std::unique_ptr<LogReader> at_path) {
  const AuditdFile& gone = *saved.file;
  watch_->Lost(gone.path, FileId{gone.device, gone.inode}, saved.offset, -1);
  const std::vector<RotatedFile> since = ModifiedSince(set, gone.modified_ns);
  known_.assign(since.begin(), since.end());
  while (!known_.empty()) {
    RotatedFile next = known_.front();
    known_.pop_front();
    std::unique_ptr<LogReader> reader;
    if (LogReader::Open(env_, next.path, &reader).ok() && reader->id() == next.id) {
      Take(std::move(reader), 0, /*live=*/false);
      return;
    }
    watch_->Lost(next.path, next.id, 0, next.size);
  }
  Take(std::move(at_path), 0, /*live=*/true);
}

bool LogCursor::TakeAtPath() {
  std::unique_ptr<LogReader> reader;
  Status s = LogReader::Open(env_, path_, &reader);
  if (!s.ok()) {
    if (!reopen_failed_) Logf("auditd: reopening after rotation: %s", s.message().c_str());
    reopen_failed_ = true;
    return false;
  }
  if (reopen_failed_) Logf("auditd: opened %s", path_.c_str());
  reopen_failed_ = false;
  Take(std::move(reader), 0, /*live=*/true);
  return true;
}

void LogCursor::FollowCut() {
  if (!current_.live || !Rewritten()) return;
  const int64_t offset = current_.offset;
  if (std::unique_ptr<LogReader> copy = FindCopy(current_.head, offset)) {
    // What was not read before the cut is in the copy, the unfinished line
    // whole; the log is read from its start after it.
    current_ = File();
    known_.clear();
    Take(std::move(copy), offset, /*live=*/false);
  } else {
    // The descriptor reads the new content: only the fragment already read
    // is left of the old.
    ShipFragment();
    Take(std::move(current_.reader), 0, /*live=*/true);
  }
}

// Shorter than what has been read of it, no line feed just before the
// offset, or another first line. A file regrown past the offset between two
// passes looks merely grown to the size test alone.
bool LogCursor::Rewritten() const {
  const LogReader& r = *current_.reader;
  const int64_t size = r.Size();
  if (size < 0) return false;
  if (size < r.position()) return true;
  if (!r.LineEndsBefore(current_.offset)) return true;
  return current_.head != 0 && r.HeadFingerprint() != current_.head;
}

// The file of the rotated set that is a copy of one whose first line had the
// fingerprint head and that was read up to offset: the same first line, and
// a line end at offset.
std::unique_ptr<LogReader> LogCursor::FindCopy(uint64_t head, int64_t offset) const {
  if (head == 0) return nullptr;
  for (const RotatedFile& r : List()) {
    std::unique_ptr<LogReader> reader;
    if (LogReader::Open(env_, r.path, &reader).ok() && reader->HeadFingerprint() == head &&
        reader->Size() >= offset && reader->LineEndsBefore(offset)) {
      return reader;
    }
  }
  return nullptr;
}

// A missing file is taken for the moment between a rename and the creation
// of the new log.
bool LogCursor::NoticeRotation() {
  struct stat st;
  if (!env_->Stat(path_, &st).ok() || FileId::Of(st) == current_.reader->id()) return false;
  current_.live = false;
  return true;
}

void LogCursor::ListWrittenAfter() {
  const std::vector<RotatedFile> after = WrittenAfter(List(), current_.reader->id(), current_.reader->ModifiedNs());
  known_.assign(after.begin(), after.end());
}

bool LogCursor::ShipLine(std::string_view line) {
  if (current_.head == 0) {
    // The first line was unfinished when the file was taken up.
    current_.head = current_.reader->HeadFingerprint();
    if (current_.head != 0) shipper_->SetHead(current_.head);
  }
  current_.offset += static_cast<int64_t>(line.size());
  return shipper_->Ship(line, current_.offset);
}

void LogCursor::ReadLines(const StopSignal& stop) {
  std::string_view line;
  int64_t skipped;
  for (LogReader::Read r; (r = current_.reader->Next(&line, &skipped)) != LogReader::Read::kEnd;) {
    if (r == LogReader::Read::kSkipped) {
      Skip(skipped);
      continue;
    }
    // A pass that met a long backlog must not hold up a stop.
    if (ShipLine(line) && stop.given()) return;
  }
  shipper_->HandOver();
}

void LogCursor::Skip(int64_t length) {
  current_.offset += length;
  shipper_->Skip(current_.reader->path(), length, current_.offset);
}

void LogCursor::ShipFragment() {
  LogReader& reader = *current_.reader;
  if (reader.skipping() > 0) Skip(reader.skipping());
  if (!reader.fragment().empty()) ShipLine(reader.fragment());
  reader.DropFragment();
  shipper_->HandOver();
}

bool LogCursor::TakeNext() {
  const FileId id = current_.reader->id();
  const int64_t modified_ns = current_.reader->ModifiedNs();
  current_ = File();
  return TakeNextAfter(id, modified_ns);
}

bool LogCursor::TakeNextAfter(FileId id, int64_t modified_ns) {
  // The next file listed is taken up by its name while that name still
  // holds it; when it does not (the files were rotated again meanwhile), or
  // when none is left, a new listing finds them under their new names.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 || known_.empty()) Forget(WrittenAfter(List(), id, modified_ns));
    if (known_.empty()) break;
    std::unique_ptr<LogReader> reader;
    if (LogReader::Open(env_, known_.front().path, &reader).ok() && reader->id() == known_.front().id) {
      known_.pop_front();
      Take(std::move(reader), 0, /*live=*/false);
      return true;
    }
  }
  if (!known_.empty()) {
    // Listed and never opened: passed over, and named.
    RotatedFile lost = known_.front();
    known_.pop_front();
    watch_->Lost(lost.path, lost.id, 0, lost.size);
    return TakeNextAfter(lost.id, lost.modified_ns);
  }
  return TakeAtPath();
}

// Files listed earlier as still to be read that a new listing no longer has
// are gone: named once each.
void LogCursor::Forget(const std::vector<RotatedFile>& still_there) {
  std::unordered_set<FileId, FileIdHash> there;
  for (const RotatedFile& s : still_there) there.insert(s.id);
  for (const RotatedFile& k : known_) {
    if (!there.contains(k.id)) watch_->Lost(k.path, k.id, 0, k.size);
  }
  known_.assign(still_there.begin(), still_there.end());
}

std::vector<RotatedFile> LogCursor::List() const { return watch_->List(); }

bool LogCursor::InLogDirectory(const AuditdFile& file) const { return DirOf(file.path) == DirOf(path_); }

}  // namespace agent
