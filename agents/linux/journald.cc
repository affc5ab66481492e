#include "agents/linux/journald.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agents/common/logger.h"
#include "agents/linux/subprocess.h"

namespace agent {
namespace {

constexpr size_t kInitialBuffer = 64 * 1024;
// The longest line kept, its line feed included.
constexpr size_t kMaxLine = 1024 * 1024;
// Entries are handed to the sink in groups of at most this many (and at the
// end of every read), so that the hand-over between threads is paid per
// group.
constexpr size_t kGroup = 128;
constexpr std::chrono::seconds kFirstRestartDelay(1);
constexpr std::chrono::seconds kMaxRestartDelay(60);
// How long a child whose output has ended may take to exit before it is
// killed: journalctl exits right after closing its output.
constexpr std::chrono::seconds kExitGrace(1);
// How long the first start waits for the newest entry's cursor.
constexpr std::chrono::seconds kNewestCursorLimit(5);

}  // namespace

std::string stringField(const JsonValue& entry, std::initializer_list<std::string_view> names) {
  if (!entry.is_object()) return "";
  for (std::string_view name : names) {
    // Of duplicate members the last one counts, as it does for the event.
    const JsonValue* value = nullptr;
    for (const JsonValue::Member& m : entry.as_object()) {
      if (m.first == name) value = &m.second;
    }
    if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  }
  return "";
}

namespace {

// Builds a journal event member by member, straight from the parser, and
// notes what the event needs from the entry as a whole.
class EntryMembers : public JsonMemberSink {
 public:
  explicit EntryMembers(Event* event) : event_(event) {}

  void Text(std::string_view key, std::string_view value) override {
    event_->SetText(key, value);
    Note(key, value.empty() ? Kind::kNothing : Kind::kText, value);
  }

  void Value(std::string_view key, const JsonValue& value) override {
    event_->Set(key, value);
    Note(key, value.is_null() ? Kind::kNothing : Kind::kOther, {});
  }

  // As stringField gives it for "SYSLOG_IDENTIFIER", then "_TRANSPORT".
  std::string_view provider() const {
    if (identifier_.kind == Kind::kText) return identifier_.text;
    if (transport_.kind == Kind::kText) return transport_.text;
    return {};
  }
  // Whether the entry stored a "Provider" of its own.
  bool own_provider() const { return own_provider_; }
  // The entry's cursor, as the event holds it; taken once, at the end.
  std::optional<std::string> TakeCursor() { return std::move(cursor_); }

 private:
  // What the last member of a name held: nothing (null or empty text), text,
  // or another kind.
  enum class Kind { kAbsent, kNothing, kText, kOther };
  struct Last {
    Kind kind = Kind::kAbsent;
    std::string text;
  };

  void Note(std::string_view key, Kind kind, std::string_view text) {
    if (key == "SYSLOG_IDENTIFIER") {
      identifier_ = Last{kind, std::string(text)};
    } else if (key == "_TRANSPORT") {
      transport_ = Last{kind, std::string(text)};
    } else if (key == "Provider") {
      own_provider_ = own_provider_ || kind != Kind::kNothing;
    } else if (key == "__CURSOR") {
      // A null or empty one leaves the event's value as it was.
      if (kind == Kind::kText) cursor_ = std::string(text);
      if (kind == Kind::kOther) cursor_.reset();
    }
  }

  Event* const event_;
  Last identifier_, transport_;
  bool own_provider_ = false;
  std::optional<std::string> cursor_;
};

}  // namespace

bool journalEvent(JsonParser* parser, std::string_view line, std::string_view agent_id,
                  std::string_view hostname, Event* event, std::optional<std::string>* cursor) {
  // The agent's keys go first, so that the entry's own members of the same
  // names replace them; "Provider" comes from the whole entry and is put in
  // at the end unless the entry has its own.
  Event e = NewEvent("journald", "");
  e.SetAgent(agent_id, "linux", hostname);
  EntryMembers members(&e);
  JsonValue::Kind kind;
  if (!parser->ParseMembers(line, &kind, &members).ok()) return false;
  if (kind != JsonValue::Kind::kObject && kind != JsonValue::Kind::kNull) return false;
  if (!members.own_provider()) e.SetText("Provider", members.provider());
  *event = std::move(e);
  if (cursor != nullptr) *cursor = members.TakeCursor();
  return true;
}

JournalCollector::JournalCollector(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                                   std::string cursor, PositionSink<std::string>* accepted,
                                   const StopSignal* stop)
    : agent_id_(cfg.AgentID),
      hostname_(std::move(hostname)),
      sink_(sink),
      stop_(stop),
      acked_(cursor, accepted),
      cursor_(std::move(cursor)) {}

std::string JournalCollector::newestCursor() {
  std::unique_ptr<Subprocess> child;
  if (!Subprocess::Start({.argv = {"journalctl", "-o", "json", "-n", "1"}}, &child).ok()) return "";
  // journalctl answers this at once; a stand-in that keeps its output open
  // (or a stop) must not hold the collector up.
  const auto deadline = std::chrono::steady_clock::now() + kNewestCursorLimit;
  std::string out;
  char buf[65536];
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  while (out.size() <= kMaxLine) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || fds[1].revents != 0) break;
    ssize_t n = ::read(fds[0].fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  child->Signal(SIGKILL);
  child->Wait();
  // The last complete line is the newest entry.
  size_t end = out.rfind('\n');
  if (end == std::string::npos) return "";
  size_t begin = out.rfind('\n', end == 0 ? 0 : end - 1);
  begin = (begin == std::string::npos || begin >= end) ? 0 : begin + 1;
  std::string_view line = std::string_view(out).substr(begin, end - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  JsonValue entry;
  if (!parser_.Parse(line, &entry).ok()) return "";
  return stringField(entry, {"__CURSOR"});
}

void JournalCollector::runJournald() {
  std::chrono::seconds delay = kFirstRestartDelay;
  // "-n 0" on a first start would leave no cursor in the state until the
  // first entry is accepted; a crash meanwhile would start over with "-n 0"
  // and skip every entry read but not yet accepted. Starting after the
  // newest entry's cursor, reported at once, reads the same entries and
  // leaves a place to resume from.
  if (cursor_.empty()) {
    std::string newest = newestCursor();
    if (!newest.empty()) {
      cursor_ = newest;
      acked_.Rebase(newest);
    }
  }
  while (!stop_->given()) {
    // Without --all, journalctl writes every field longer than 4096 bytes
    // (a long message, a stack trace) as null, which would drop it.
    std::vector<std::string> argv = {"journalctl", "-o", "json", "--all", "-f"};
    const bool with_cursor = !cursor_.empty();
    if (with_cursor) {
      // Following, journalctl writes at most ten entries after the cursor
      // and keeps the rest back until the journal changes again, which on a
      // quiet host may be never; --no-tail has it write them all at once.
      argv.insert(argv.end(), {"--after-cursor", cursor_, "--no-tail"});
    } else {
      argv.insert(argv.end(), {"-n", "0"});
    }
    std::unique_ptr<Subprocess> child;
    Status s = Subprocess::Start({.argv = std::move(argv)}, &child);
    if (!s.ok()) {
      Logf("journald: starting journalctl: %s", s.message().c_str());
      return;
    }

    Run run = readOutput(child.get());
    handOver();
    int status;
    if (!child->WaitUntil(std::chrono::steady_clock::now() + kExitGrace, &status)) {
      // It closed its output but lives on (or reading failed): this
      // collector no longer reads from it.
      child->Signal(SIGKILL);
      status = child->Wait();
    }
    if (run.stopped || stop_->given()) return;

    if (run.entries > 0) delay = kFirstRestartDelay;
    Logf("journald: journalctl ended (%s); starting it again in %s",
         Subprocess::DescribeStatus(status).c_str(), FormatDuration(delay).c_str());
    // journalctl rejects a cursor it cannot parse by exiting at once with an
    // error; trying it again would keep the collector silent for good.
    if (with_cursor && run.lines == 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Logf("journald: journalctl refused cursor %s; reading new entries only", cursor_.c_str());
      cursor_.clear();
    }
    if (stop_->WaitFor(delay)) return;
    delay = std::min(delay * 2, kMaxRestartDelay);
  }
}

JournalCollector::Run JournalCollector::readOutput(Subprocess* child) {
  Run run;
  // Bytes [begin, end) of buf are read but not yet consumed; up to scanned
  // they hold no line feed.
  std::string buf(kInitialBuffer, '\0');
  size_t begin = 0, end = 0, scanned = 0;
  bool skipping = false;  // inside a line too long to keep: drop up to its line feed
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  nfds_t nfds = 2;
  for (;;) {
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      Logf("journald: %s", Status::FromErrno(errno, "poll").message().c_str());
      return run;
    }
    if (nfds == 2 && fds[1].revents != 0) {
      // Whatever it wrote before dying is still read below, up to the end
      // of its output.
      child->Signal(SIGKILL);
      run.stopped = true;
      nfds = 1;
    }
    if (fds[0].revents == 0) continue;

    ssize_t n = ::read(fds[0].fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Logf("journald: %s", Status::FromErrno(errno, "reading journalctl output").message().c_str());
      return run;
    }
    if (n == 0) {
      // A last line without a line feed counts too.
      if (!skipping && begin < end) handleLine(std::string_view(buf).substr(begin, end - begin), &run);
      return run;
    }
    end += static_cast<size_t>(n);

    while (const char* nl = static_cast<const char*>(std::memchr(buf.data() + scanned, '\n', end - scanned))) {
      size_t stop = static_cast<size_t>(nl - buf.data());
      if (skipping) {
        skipping = false;
      } else {
        handleLine(std::string_view(buf).substr(begin, stop - begin), &run);
      }
      begin = scanned = stop + 1;
    }
    handOver();
    scanned = end;
    if (begin == end) {
      begin = end = scanned = 0;
    } else if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        scanned = end;
        begin = 0;
      } else if (buf.size() < kMaxLine) {
        buf.resize(std::min(buf.size() * 2, kMaxLine));
      } else {
        if (!skipping) Log("journald: skipped an entry longer than 1 MiB");
        skipping = true;
        begin = end = scanned = 0;
      }
    }
  }
}

void JournalCollector::handOver() {
  if (!group_.empty()) sink_->SubmitAll(&group_);
}

void JournalCollector::handleLine(std::string_view line, Run* run) {
  ++run->lines;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Event event;
  std::optional<std::string> cursor;
  if (!journalEvent(&parser_, line, agent_id_, hostname_, &event, &cursor)) return;
  if (cursor.has_value()) cursor_ = *cursor;
  event.set_origin(&acked_, acked_.Track(std::move(cursor)));
  group_.push_back(std::move(event));
  if (group_.size() >= kGroup) handOver();
  ++run->entries;
}

}  // namespace agent
