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

namespace agent {
namespace {

// The open log and a 4096-byte buffer over it that keeps its place between
// passes. Lines may be of any length: one that runs past the buffer is
// gathered in partial_, the others are handed out straight from the buffer.
class LogReader {
 public:
  static Status Open(const std::string& path, std::unique_ptr<LogReader>* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno(errno, "open " + path);
    out->reset(new LogReader(fd));
    return Status();
  }

  ~LogReader() { ::close(fd_); }
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  int fd() const { return fd_; }
  // Bytes of the file read so far, counted from its start.
  int64_t position() const { return position_; }

  // A position past the end is allowed: reads there find nothing.
  void Seek(int64_t offset) {
    (void)::lseek(fd_, offset, SEEK_SET);
    position_ = offset;
  }

  // The next whole line, with its line feed; valid until the next call.
  // False at the end of the data (or on a read error): what was read of an
  // unfinished line is kept as fragment() and continued by the next call.
  bool NextLine(std::string_view* line) {
    for (;;) {
      if (begin_ < end_) {
        const char* start = buf_ + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        if (nl != nullptr) {
          size_t len = static_cast<const char*>(nl) - start + 1;
          begin_ += len;
          if (partial_.empty()) {
            *line = std::string_view(start, len);
          } else {
            partial_.append(start, len);
            line_.swap(partial_);
            partial_.clear();
            *line = line_;
          }
          return true;
        }
        partial_.append(start, end_ - begin_);
        begin_ = end_ = 0;
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      position_ += n;
    }
  }

  std::string_view fragment() const { return partial_; }
  void DropFragment() { partial_.clear(); }

 private:
  explicit LogReader(int fd) : fd_(fd) {}

  const int fd_;
  int64_t position_ = 0;
  char buf_[64 * 1024];
  size_t begin_ = 0, end_ = 0;  // the unread part of buf_
  std::string partial_;         // an unfinished line, read up to the buffer's end
  std::string line_;            // the last line put together from pieces
};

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
  // state. The accepted position follows at once when nothing is pending;
  // otherwise it stays in the old file and the state says 0 until the new
  // file's events are accepted.
  void newGeneration(int64_t start) {
    uint64_t gen = f->generation_.load(std::memory_order_relaxed) + 1;
    if (f->acked_.Pending() == 0) f->acked_.Rebase(AuditPosition{gen, start});
    f->generation_.store(gen, std::memory_order_release);
  }

  void ship(File* file, std::string_view line) {
    parseAuditLine(line, &fields);
    Event e = NewEvent("auditd", "auditd");
    file->offset += static_cast<int64_t>(line.size());
    e.SetAgent(f->agent_id_, "linux", f->hostname_);
    std::string_view raw = line;
    while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    e.SetText("AuditRaw", raw);
    for (const AuditField& field : fields.fields()) e.SetText(field.name, field.value);
    uint64_t seq = f->acked_.Track(AuditPosition{file->generation, file->offset});
    e.set_origin(&f->acked_, seq);
    group.push_back(std::move(e));
    if (group.size() >= kGroup) handOver();
  }

  void handOver() {
    if (!group.empty()) f->sink_->SubmitAll(&group);
  }

  void readLines(File* file) {
    std::string_view line;
    while (file->reader->NextLine(&line)) ship(file, line);
    handOver();
  }

  // A fragment left in a file that is no longer written can never be
  // completed: it goes as it stands.
  void shipFragment(File* file) {
    if (file->reader->fragment().empty()) return;
    ship(file, file->reader->fragment());
    file->reader->DropFragment();
    handOver();
  }

  // Ships what is left of a file rotated away and closes it.
  void finishRetired() {
    if (retired.reader == nullptr) return;
    readLines(&retired);
    shipFragment(&retired);
    retired = File();
  }

  // One pass: first the rest of a file rotated away at the end of the last
  // one, so that lines keep their order, then the current file.
  void pass() {
    finishRetired();
    if (current.reader != nullptr) readLines(&current);
  }

  // A file at the path other than the open one, or shorter than what has
  // been read of it, means the log was rotated. A missing file is taken for
  // the moment between a rename and the creation of the new log.
  Rotation rotation() const {
    if (current.reader == nullptr) return Rotation::kNone;
    struct stat at_path, open;
    if (::stat(f->path_.c_str(), &at_path) != 0 || ::fstat(current.reader->fd(), &open) != 0) {
      return Rotation::kNone;
    }
    if (at_path.st_dev != open.st_dev || at_path.st_ino != open.st_ino) return Rotation::kReplaced;
    return at_path.st_size < current.reader->position() ? Rotation::kTruncated : Rotation::kNone;
  }

  void rotate(Rotation r) {
    if (r == Rotation::kReplaced) {
      // The old file keeps what was written between the last pass and the
      // rename, and a writer that still has it open may finish its last
      // line there: it is read now and once more at the start of the next
      // pass, before anything of the new file.
      readLines(&current);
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
                             SharedState* st, const StopSignal* stop)
    : AuditFollower(cfg, sink, std::move(hostname), st, stop, Options()) {}

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             SharedState* st, const StopSignal* stop, Options options)
    : path_(cfg.AuditdLogPath),
      agent_id_(cfg.AgentID),
      hostname_(std::move(hostname)),
      sink_(sink),
      st_(st),
      stop_(stop),
      options_(options),
      acked_(AuditPosition{}) {}

void AuditFollower::runAuditd() {
  Run run(this);
  const int64_t saved = st_->Get().AuditdOffset;

  std::unique_ptr<LogReader> reader;
  Status s = LogReader::Open(path_, &reader);
  if (s.ok()) {
    int64_t start = saved;
    if (start < 0) {
      struct stat st;
      start = ::fstat(reader->fd(), &st) == 0 ? st.st_size : 0;
    }
    run.newGeneration(start);
    run.beginFile(std::move(reader), start);
  } else {
    Logf("auditd: %s (does the agent need root, or is auditd not installed?)", s.message().c_str());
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
    StoreAccepted();
    st_->Save();
    if (Run::Rotation r = run.rotation(); r != Run::Rotation::kNone) run.rotate(r);
  }
  // Lines of a file rotated away just now would be out of reach after a
  // restart.
  run.finishRetired();
  StoreAccepted();
  st_->Save();
}

void AuditFollower::StoreAccepted() {
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (gen == 0) return;
  AuditPosition accepted = acked_.Accepted();
  st_->SetAuditdOffset(accepted.generation == gen ? accepted.offset : 0);
}

}  // namespace agent
