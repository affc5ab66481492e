#include "agents/linux/audit/audit_follower.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/periodic_timer.h"
#include "agents/linux/audit/audit_parser.h"
#include "agents/linux/audit/log_reader.h"
#include "agents/linux/audit/rotated_set.h"
#include "agents/linux/source_limits.h"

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

void LogGone(const std::string& path, uint64_t inode, int64_t offset) {
  Logf("auditd: %s (inode %llu) was deleted before it was read to its end: its lines from offset "
       "%lld could not be read (a larger num_logs in auditd.conf keeps rotated logs longer)",
       path.c_str(), static_cast<unsigned long long>(inode), static_cast<long long>(offset));
}

// Whether reader has the file a saved position names: the same identity and,
// when known, the same first line (an inode is reused soon after its file
// is deleted).
bool IsNamed(const LogReader& reader, const AuditdFile& named) {
  return reader.id() == FileId{named.device, named.inode} &&
         (named.head == 0 || reader.HeadFingerprint() == named.head);
}

}  // namespace

struct AuditFollower::Run {
  // One log file being read.
  struct File {
    std::unique_ptr<LogReader> reader;  // null: none
    uint64_t generation = 0;
    int64_t offset = 0;  // where the next line to ship starts
    uint64_t head = 0;   // fingerprint of its first line; 0 until it has one
    bool live = false;   // at the path, as far as the last look showed
  };

  explicit Run(AuditFollower* f) : f(f) {}

  // Takes up reader at start as the next generation. The accepted position
  // moves to its start once everything read before has been accepted, unless
  // !report: it already stands there. named: what a saved position said of
  // this file, kept as it was.
  void take(std::unique_ptr<LogReader> reader, int64_t start, bool live,
            const std::optional<AuditdFile>& named = std::nullopt, bool report = true) {
    reader->Seek(start);
    const uint64_t gen = ++generation;
    const uint64_t head = reader->HeadFingerprint();
    AuditdFile file = named.value_or(AuditdFile{reader->id().dev, reader->id().ino,
                                                reader->ModifiedNs(), head, reader->path()});
    if (file.head == 0) file.head = head;
    {
      std::lock_guard<std::mutex> lock(f->files_mu_);
      f->files_[gen] = std::move(file);
    }
    current = File{std::move(reader), gen, start, head, live};
    if (report) mark(AuditLineEnd{gen, start});
  }

  // Takes up reader at a saved offset: from its start instead when the
  // offset is past its end or inside a line (the file was cut or rewritten
  // since). report: whether the saved position, when it holds, is reported
  // again.
  void resume(std::unique_ptr<LogReader> reader, int64_t offset, bool live,
              const std::optional<AuditdFile>& named, bool report = true) {
    const int64_t size = reader->Size();
    if (offset > size || (offset < size && !reader->LineEndsBefore(offset))) {
      take(std::move(reader), 0, live);
    } else {
      take(std::move(reader), offset, live, named, report);
    }
  }

  // Moves the accepted position to end once every event before it is
  // accepted: for a place reached without an event.
  void mark(AuditLineEnd end) {
    trackSubmitGroup();
    uint64_t seq = f->acked_.Track(end);
    f->acked_.Acknowledge(seq, seq);
  }

  // The first line was unfinished when the file was taken up; it has one
  // once a line of it is shipped.
  void learnHead(File* file) {
    file->head = file->reader->HeadFingerprint();
    if (file->head == 0) return;
    std::lock_guard<std::mutex> lock(f->files_mu_);
    auto it = f->files_.find(file->generation);
    if (it != f->files_.end()) it->second.head = file->head;
  }

  void ship(File* file, std::string_view line) {
    if (file->head == 0) learnHead(file);
    parseAuditLine(line, &fields);
    file->offset += static_cast<int64_t>(line.size());
    std::string_view raw = line;
    while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    // "AuditRaw" goes in its place among the fields, which are in name
    // order; a field of that name replaces it, unless empty.
    constexpr std::string_view kRaw = "AuditRaw";
    const TextMember raw_member{kRaw, raw,
                                fields.line_plain_but_quotes() ? TextKind::kQuotes : TextKind::kAny};
    const std::span<const TextMember> found = fields.fields();
    // Where it goes: the fields before it, in one copy, then the raw line
    // (or a field of its name), then the rest in another.
    size_t before = 0;
    // Most names begin with a small letter, past 'A', and are told by it.
    while (before < found.size() && found[before].key[0] <= 'A' && found[before].key < kRaw) ++before;
    if (members.size() < found.size() + 1) members.resize(found.size() + 1);
    TextMember* out = std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(before), members.data());
    size_t after = before;
    if (after < found.size() && found[after].key[0] == 'A' && found[after].key == kRaw) {
      *out++ = found[after].text.empty() ? raw_member : found[after];
      ++after;
    } else {
      *out++ = raw_member;
    }
    out = std::copy(found.begin() + static_cast<std::ptrdiff_t>(after), found.end(), out);
    group.push_back(f->template_.New(std::span<const TextMember>(members.data(), out)));
    ends.push_back(AuditLineEnd{file->generation, file->offset});
    if (group.size() >= kSubmitGroup) handOver();
  }

  // Numbers the group's events not numbered yet, all under one lock, in
  // the order read: before any later position is tracked.
  void trackSubmitGroup() {
    if (ends.empty()) return;
    uint64_t seq = f->acked_.TrackAll(ends);
    for (size_t i = group.size() - ends.size(); i < group.size(); ++i) group[i].set_origin(&f->acked_, seq++);
    ends.clear();
  }

  void handOver() {
    if (group.empty()) return;
    trackSubmitGroup();
    if (f->options_.metrics != nullptr) {
      f->options_.metrics->events_read.fetch_add(group.size(), std::memory_order_relaxed);
    }
    f->sink_->SubmitAll(&group);
  }

  // An overlong line is not shipped; the accepted position moves past it
  // once everything before it is accepted.
  void skip(File* file, int64_t length) {
    Logf("auditd: skipped a line of %lld bytes at offset %lld of %s (longer than 1 MiB)",
         static_cast<long long>(length), static_cast<long long>(file->offset),
         file->reader->path().c_str());
    if (f->options_.metrics != nullptr) {
      f->options_.metrics->skipped_too_long.fetch_add(1, std::memory_order_relaxed);
    }
    file->offset += length;
    mark(AuditLineEnd{file->generation, file->offset});
  }

  // Ships the file's complete lines up to the end of its data. A pass that
  // met a long backlog must not hold up a stop: reading also ends at the
  // first hand-over after the stop signal.
  void readLines(File* file) {
    std::string_view line;
    int64_t skipped;
    for (LogReader::Read r; (r = file->reader->Next(&line, &skipped)) != LogReader::Read::kEnd;) {
      if (r == LogReader::Read::kLine) {
        ship(file, line);
        if (group.empty() && f->stop_->given()) return;
      } else {
        skip(file, skipped);
      }
    }
    handOver();
  }

  // A fragment left in a file that is no longer written can never be
  // completed: it goes as it stands.
  void shipFragment(File* file) {
    if (file->reader->skipping() > 0) skip(file, file->reader->skipping());
    if (!file->reader->fragment().empty()) ship(file, file->reader->fragment());
    file->reader->DropFragment();
    handOver();
  }

  // The file at the path, cut or written over in place since the last pass:
  // shorter than what has been read of it, no line feed just before the
  // offset, or another first line. A file regrown past the offset between
  // two passes looks merely grown to the size test alone.
  bool rewritten() const {
    const LogReader& r = *current.reader;
    const int64_t size = r.Size();
    if (size < 0) return false;
    if (size < r.position()) return true;
    if (!r.LineEndsBefore(current.offset)) return true;
    return current.head != 0 && r.HeadFingerprint() != current.head;
  }

  // The file of the rotated set that is a copy of one whose first line had
  // the fingerprint head and that was read up to offset: the same first line,
  // and a line end at offset.
  std::unique_ptr<LogReader> findCopy(uint64_t head, int64_t offset) const {
    if (head == 0) return nullptr;
    for (const RotatedFile& r : list()) {
      std::unique_ptr<LogReader> reader;
      if (LogReader::Open(r.path, &reader).ok() && reader->HeadFingerprint() == head &&
          reader->Size() >= offset && reader->LineEndsBefore(offset)) {
        return reader;
      }
    }
    return nullptr;
  }

  // A missing file is taken for the moment between a rename and the
  // creation of the new log.
  bool rotatedAway() const {
    struct stat st;
    return ::stat(f->path_.c_str(), &st) == 0 && FileId::Of(st) != current.reader->id();
  }

  // Files listed earlier as still to be read that a new listing no longer
  // has are gone: named once each.
  void forget(const std::vector<RotatedFile>& still_there) {
    for (const RotatedFile& k : known) {
      bool there = false;
      for (const RotatedFile& s : still_there) there = there || s.id == k.id;
      if (!there) LogGone(k.path, k.id.ino, 0);
    }
    known = still_there;
  }

  std::vector<RotatedFile> list() const {
    std::vector<RotatedFile> set;
    (void)ListRotated(f->path_, &set);  // unreadable: no rotated files to read
    return set;
  }

  // Takes up the oldest file of the rotated set written after the file
  // (id, modified_ns), else the file at the path. True when a file was
  // taken up.
  bool takeNext(FileId id, int64_t modified_ns) {
    // A listing goes stale when the files are rotated again meanwhile; the
    // next one finds them under their new names.
    for (int attempt = 0; attempt < 3; ++attempt) {
      forget(WrittenAfter(list(), id, modified_ns));
      if (known.empty()) break;
      std::unique_ptr<LogReader> reader;
      if (LogReader::Open(known.front().path, &reader).ok() && reader->id() == known.front().id) {
        known.erase(known.begin());
        take(std::move(reader), 0, /*live=*/false);
        return true;
      }
    }
    if (!known.empty()) {
      // Listed three times and never opened: passed over, and named.
      RotatedFile lost = known.front();
      known.erase(known.begin());
      LogGone(lost.path, lost.id.ino, 0);
      return takeNext(lost.id, lost.modified_ns);
    }
    return takeAtPath();
  }

  // Takes up the file at the path, from its start: after a rotation.
  bool takeAtPath() {
    std::unique_ptr<LogReader> reader;
    Status s = LogReader::Open(f->path_, &reader);
    if (!s.ok()) {
      if (!reopen_failed) Logf("auditd: reopening after rotation: %s", s.message().c_str());
      reopen_failed = true;
      return false;
    }
    if (reopen_failed) Logf("auditd: opened %s", f->path_.c_str());
    reopen_failed = false;
    take(std::move(reader), 0, /*live=*/true);
    return true;
  }

  // Finds where the saved position points and takes it up. first: the
  // attempt at start, when a log that cannot be opened is reported.
  bool start(bool first) {
    std::unique_ptr<LogReader> at_path;
    Status s = LogReader::Open(f->path_, &at_path);
    if (!s.ok()) {
      if (first) Logf("auditd: %s%s", s.message().c_str(), OpenHint(s.sys_errno()));
      return false;
    }
    if (!first) Logf("auditd: opened %s", f->path_.c_str());
    const AuditdPosition& saved = f->start_;
    if (saved.offset < 0) {
      // No saved place: lines from now on. A log that appears only later
      // had nothing in it that could have been read before.
      const int64_t size = at_path->Size();
      take(std::move(at_path), first && size > 0 ? size : 0, /*live=*/true);
      return true;
    }
    if (!saved.file) {
      // A state of an agent that named no file: it is named once the
      // position moves, so that an idle agent leaves the state as it found
      // it.
      resume(std::move(at_path), saved.offset, /*live=*/true, std::nullopt, /*report=*/false);
      return true;
    }
    const AuditdFile& named = *saved.file;
    if (IsNamed(*at_path, named)) {
      resume(std::move(at_path), saved.offset, /*live=*/true, named);
      return true;
    }
    const std::vector<RotatedFile> set = list();
    for (const RotatedFile& r : set) {
      std::unique_ptr<LogReader> reader;
      if (r.id == FileId{named.device, named.inode} && LogReader::Open(r.path, &reader).ok() &&
          IsNamed(*reader, named)) {
        known = WrittenAfter(set, r.id, r.modified_ns);
        resume(std::move(reader), saved.offset, /*live=*/false, named);
        return true;
      }
    }
    // Cut in place since (copytruncate): its copy goes on where it was.
    if (std::unique_ptr<LogReader> copy = findCopy(named.head, saved.offset)) {
      known = WrittenAfter(set, copy->id(), copy->ModifiedNs());
      take(std::move(copy), saved.offset, /*live=*/false);
      return true;
    }
    LogGone(named.path, named.inode, saved.offset);
    known = ModifiedSince(set, named.modified_ns);
    while (!known.empty()) {
      RotatedFile next = known.front();
      known.erase(known.begin());
      std::unique_ptr<LogReader> reader;
      if (LogReader::Open(next.path, &reader).ok() && reader->id() == next.id) {
        take(std::move(reader), 0, /*live=*/false);
        return true;
      }
      LogGone(next.path, next.id.ino, 0);
    }
    take(std::move(at_path), 0, /*live=*/true);
    return true;
  }

  // One pass: the file being read to the end of its data, and, when it has
  // been rotated away, on through the files written after it.
  void pass() {
    for (;;) {
      if (current.reader == nullptr && !takeAtPath()) return;
      if (current.live && rewritten()) {
        const int64_t offset = current.offset;
        if (std::unique_ptr<LogReader> copy = findCopy(current.head, offset)) {
          // logrotate's copytruncate: what was not read before the cut is
          // in the copy, the unfinished line whole; the log is read from
          // its start after it.
          current = File();
          known.clear();
          take(std::move(copy), offset, /*live=*/false);
        } else {
          // The descriptor reads the new content: only the fragment already
          // read is left of the old.
          shipFragment(&current);
          take(std::move(current.reader), 0, /*live=*/true);
        }
      }
      readLines(&current);
      if (f->stop_->given()) return;
      if (current.live) {
        if (!rotatedAway()) return;
        // What came between the read and the rename is read now; its writer
        // may still finish a line in it, so it is read once more at the next
        // pass before anything newer.
        current.live = false;
        readLines(&current);
        known = WrittenAfter(list(), current.reader->id(), current.reader->ModifiedNs());
        return;
      }
      shipFragment(&current);
      const FileId id = current.reader->id();
      const int64_t modified_ns = current.reader->ModifiedNs();
      current = File();
      if (!takeNext(id, modified_ns)) return;
    }
  }

  AuditFollower* const f;
  uint64_t generation = 0;
  File current;  // no reader while the log cannot be opened
  // Rotated files listed as still to be read after the current one, oldest
  // first.
  std::vector<RotatedFile> known;
  bool reopen_failed = false;  // the file at the path could not be opened after a rotation
  AuditFields fields;
  std::vector<TextMember> members;  // of the line being shipped, at its front
  // Events of the lines read so far, handed over in groups: a read brings
  // many lines at once.
  std::vector<Event> group;
  // The positions just past the last ends.size() events of group, not yet
  // tracked.
  std::vector<AuditLineEnd> ends;
};

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop)
    : AuditFollower(cfg, sink, std::move(hostname), std::move(start), accepted, stop, Options()) {}

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop, Options options)
    : path_(cfg.AuditdLogPath),
      template_("auditd", "auditd", cfg.AgentID, "linux", hostname),
      sink_(sink),
      start_(std::move(start)),
      stop_(stop),
      options_(options),
      reporter_(this, accepted),
      acked_(AuditLineEnd{}, accepted != nullptr ? &reporter_ : nullptr, options_.metrics) {}

void AuditFollower::Reporter::Accepted(const AuditLineEnd& end) {
  AuditdPosition pos{end.offset, std::nullopt};
  {
    std::lock_guard<std::mutex> lock(f_->files_mu_);
    // The files before this one will never be reported again.
    f_->files_.erase(f_->files_.begin(), f_->files_.lower_bound(end.generation));
    auto it = f_->files_.find(end.generation);
    if (it != f_->files_.end()) pos.file = it->second;
  }
  out_->Accepted(pos);
}

void AuditFollower::runAuditd() {
  Run run(this);
  bool started = run.start(/*first=*/true);
  PeriodicTimer ticker(options_.period, PeriodicTimer::Clock::now());
  while (!stop_->WaitFor(ticker.next() - PeriodicTimer::Clock::now())) {
    ticker.Take(PeriodicTimer::Clock::now());
    if (!started && !(started = run.start(/*first=*/false))) continue;
    run.pass();
  }
}

}  // namespace agent
