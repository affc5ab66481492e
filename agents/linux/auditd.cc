#include "agents/linux/auditd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "agents/common/logger.h"
#include "agents/common/periodic_timer.h"
#include "agents/linux/audit_parser.h"
#include "agents/linux/log_reader.h"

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

}  // namespace

struct AuditFollower::Run {
  static constexpr size_t kGroup = 128;

  // One log file being read.
  struct File {
    std::unique_ptr<LogReader> reader;  // null: none
    uint64_t generation = 0;
    int64_t offset = 0;  // where the next line to ship starts
  };

  enum class Rotation { kNone, kReplaced, kTruncated };

  explicit Run(AuditFollower* f) : f(f) {}

  // Makes the file at the path the current one, from start on.
  void beginFile(std::unique_ptr<LogReader> reader, int64_t start) {
    reader->Seek(start);
    current = File{std::move(reader), f->generation_.load(std::memory_order_relaxed), start};
  }

  // Moves on to a new generation: the file now at the path, whatever its
  // state. The accepted position moves to start at once; events of the old
  // file still pending move it no further than the new file's start (0, as
  // it is after a rotation) until the new file's events are accepted.
  void newGeneration(int64_t start) {
    uint64_t gen = f->generation_.load(std::memory_order_relaxed) + 1;
    f->generation_.store(gen, std::memory_order_release);
    f->acked_.Rebase(AuditLineEnd{gen, start});
  }

  void ship(File* file, std::string_view line) {
    parseAuditLine(line, &fields);
    // "AuditRaw" and each field: at most the line's bytes (more only where
    // the raw line needs escapes), and quotes, colon and comma for each.
    const size_t n = fields.fields().size();
    Event e = f->template_.New(n + 1, 2 * line.size() + line.size() / 8 + 6 * n + 32);
    file->offset += static_cast<int64_t>(line.size());
    std::string_view raw = line;
    while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    e.SetText("AuditRaw", raw);
    for (const AuditField& field : fields.fields()) {
      if (field.plain) {
        e.SetPlainText(field.name, field.value);
      } else {
        e.SetText(field.name, field.value);
      }
    }
    uint64_t seq = f->acked_.Track(AuditLineEnd{file->generation, file->offset});
    e.set_origin(&f->acked_, seq);
    group.push_back(std::move(e));
    if (group.size() >= kGroup) handOver();
  }

  void handOver() {
    if (!group.empty()) f->sink_->SubmitAll(&group);
  }

  // An overlong line is not shipped; the accepted position moves past it
  // once everything before it is accepted.
  void skip(File* file, int64_t length) {
    Logf("auditd: skipped a line of %lld bytes at offset %lld of %s (longer than 1 MiB)",
         static_cast<long long>(length), static_cast<long long>(file->offset),
         file->reader->path().c_str());
    file->offset += length;
    uint64_t seq = f->acked_.Track(AuditLineEnd{file->generation, file->offset});
    f->acked_.Acknowledge(seq, seq);
  }

  // Ships the file's complete lines up to the end of its data. A pass that
  // met a long backlog must not hold up a stop: with stop_early, reading
  // also ends at the first hand-over after the stop signal.
  void readLines(File* file, bool stop_early) {
    std::string_view line;
    int64_t skipped;
    for (LogReader::Read r; (r = file->reader->Next(&line, &skipped)) != LogReader::Read::kEnd;) {
      if (r == LogReader::Read::kLine) {
        ship(file, line);
        if (stop_early && group.empty() && f->stop_->given()) return;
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

  // Ships what is left of a file rotated away and closes it.
  void finishRetired() {
    if (retired.reader == nullptr) return;
    readLines(&retired, false);
    shipFragment(&retired);
    retired = File();
  }

  // One pass: first the rest of a file rotated away at the end of the last
  // one, so that lines keep their order, then the current file.
  void pass() {
    finishRetired();
    if (current.reader != nullptr) readLines(&current, true);
  }

  // A file at the path other than the open one, or shorter than what has
  // been read of it, means the log was rotated. A missing file is taken for
  // the moment between a rename and the creation of the new log.
  Rotation rotation() const {
    if (current.reader == nullptr) return Rotation::kNone;
    struct stat at_path;
    if (::stat(f->path_.c_str(), &at_path) != 0) return Rotation::kNone;
    if (FileId::Of(at_path) != current.reader->id()) return Rotation::kReplaced;
    return at_path.st_size < current.reader->position() ? Rotation::kTruncated : Rotation::kNone;
  }

  void rotate(Rotation r) {
    if (r == Rotation::kReplaced) {
      // The old file keeps what was written between the last pass and the
      // rename, and a writer that still has it open may finish its last
      // line there: it is read now and once more at the start of the next
      // pass, before anything of the new file.
      readLines(&current, false);
      retired = std::move(current);
    } else {
      // Truncated in place: the descriptor now reads the new content, so
      // only the fragment already read is left of the old.
      shipFragment(&current);
    }
    current = File();
    newGeneration(0);
    std::unique_ptr<LogReader> reader;
    Status s = LogReader::Open(f->path_, &reader);
    if (!s.ok()) {
      Logf("auditd: reopening after rotation: %s", s.message().c_str());
      return;
    }
    beginFile(std::move(reader), 0);
  }

  AuditFollower* const f;
  File current;  // no reader while the log cannot be opened
  File retired;  // a file rotated away, until the next pass has read its rest
  AuditFields fields;
  // Events of the lines read so far, handed over in groups: a read brings
  // many lines at once.
  std::vector<Event> group;
};

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop)
    : AuditFollower(cfg, sink, std::move(hostname), start, accepted, stop, Options()) {}

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop, Options options)
    : path_(cfg.AuditdLogPath),
      template_("auditd", "auditd", cfg.AgentID, "linux", hostname),
      sink_(sink),
      start_(start),
      stop_(stop),
      options_(options),
      reporter_(&generation_, accepted),
      acked_(AuditLineEnd{}, accepted != nullptr ? &reporter_ : nullptr) {}

void AuditFollower::Reporter::Accepted(const AuditLineEnd& end) {
  // Lines of an earlier file: the current one is to be read from its start.
  uint64_t gen = generation_->load(std::memory_order_acquire);
  out_->Accepted(AuditdPosition{end.generation == gen ? end.offset : 0});
}

void AuditFollower::runAuditd() {
  Run run(this);
  const int64_t saved = start_.offset;

  std::unique_ptr<LogReader> reader;
  Status s = LogReader::Open(path_, &reader);
  if (s.ok()) {
    const int64_t size = reader->Size();
    int64_t start = saved;
    if (start < 0) start = size < 0 ? 0 : size;
    // Past the end: the log was cut or replaced since the offset was saved.
    if (start > size) start = 0;
    run.newGeneration(start);
    run.beginFile(std::move(reader), start);
  } else {
    Logf("auditd: %s%s", s.message().c_str(), OpenHint(s.sys_errno()));
  }

  PeriodicTimer ticker(options_.period, PeriodicTimer::Clock::now());
  while (!stop_->WaitFor(ticker.next() - PeriodicTimer::Clock::now())) {
    ticker.Take(PeriodicTimer::Clock::now());
    if (run.current.reader == nullptr && LogReader::Open(path_, &reader).ok()) {
      Logf("auditd: opened %s", path_.c_str());
      if (generation_.load(std::memory_order_relaxed) == 0) {
        // Never opened before: nothing in it could be read at start.
        int64_t start = saved < 0 ? 0 : saved;
        run.newGeneration(start);
        run.beginFile(std::move(reader), start);
      } else {
        run.beginFile(std::move(reader), 0);
      }
    }
    run.pass();
    if (stop_->given()) break;
    if (Run::Rotation r = run.rotation(); r != Run::Rotation::kNone) run.rotate(r);
  }
  // Lines of a file rotated away just now would be out of reach after a
  // restart.
  run.finishRetired();
}

}  // namespace agent
