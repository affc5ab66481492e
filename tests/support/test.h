// Helpers shared by the tests, the unit tests beside the code as much as
// the end-to-end ones: waiting for a condition with a deadline, a temporary
// directory, a file's identity, and an event sink that records what a
// collector hands over.
//
// Header only, so that any test may include it whatever it links.
// Each object is for one test; RecordingSink may be called from any thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/ack.h"
#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_sink.h"

namespace agent::testing {

// Polls cond until it holds or the timeout has passed; a first look is
// always taken, and a last one at the deadline. The pause between looks
// grows from 1 ms to 10 ms, quick for a unit test, cheap for a long wait.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// True when cond stays false for the whole window: how a test sees that
// something does not happen (on a loaded machine the window may stretch,
// never shrink).
template <typename Cond>
bool StaysFalse(Cond cond, std::chrono::nanoseconds window = std::chrono::milliseconds(200)) {
  return !WaitFor(cond, window);
}

// The file's content, or "" when it cannot be read.
inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to name (replacing it) and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // The file's content, or "" when it cannot be read.
  std::string Read(const std::string& name) const { return ReadFileOrEmpty(Path(name)); }

 private:
  std::string path_;
};

// The file's inode and modification time, "(none)" when it is missing: a
// file replaced by a rename, or written to, shows a new identity.
inline std::string FileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "(none)";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Whether every event t tracked has been accepted: one more, tracked at
// probe (a position t has not been at) and accepted at once, then moves the
// accepted position to probe. Leaves t there.
template <typename Pos>
bool NothingPending(AckTracker<Pos>* t, std::type_identity_t<Pos> probe) {
  const uint64_t seq = t->Track(probe);
  t->Acknowledge(seq, seq);
  return t->Accepted() == probe;
}

// Keeps every event handed to it, in order. With auto_ack each event is
// acknowledged as it comes, as if the server had accepted it at once;
// without, AckUpTo acknowledges them when the test says so. Hold makes
// Submit wait, as a batcher does whose queue is full while the server is
// down, until Release.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool auto_ack = true) : auto_ack_(auto_ack) {}

  // Runs inside Submit, on the submitting thread, after the event is kept
  // (and acknowledged, with auto_ack). Set before the first Submit.
  std::function<void(size_t index, const Event&)> on_submit;

  void Submit(Event e) override {
    {
      MutexLock lock(&mu_);
      while (held_) cv_.Wait();
    }
    if (auto_ack_ && e.ack_sink() != nullptr) e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    size_t index;
    std::optional<Event> kept;  // for on_submit, which runs unlocked
    {
      MutexLock lock(&mu_);
      events_.push_back(std::move(e));
      index = events_.size() - 1;
      if (on_submit) kept = events_.back();
    }
    if (kept) on_submit(index, *kept);
    MutexLock lock(&mu_);
    cv_.SignalAll();
  }

  // Submit waits from now until Release.
  void Hold() {
    MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    MutexLock lock(&mu_);
    held_ = false;
    cv_.SignalAll();
  }

  // Waits until n events have come.
  bool WaitForCount(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&mu_);
    while (events_.size() < n) {
      if (!cv_.WaitUntil(deadline)) return events_.size() >= n;
    }
    return true;
  }

  // Acknowledges the events not yet acknowledged among the first n.
  void AckUpTo(size_t n) {
    MutexLock lock(&mu_);
    for (; acked_ < n && acked_ < events_.size(); ++acked_) {
      const Event& e = events_[acked_];
      if (e.ack_sink() != nullptr) e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    }
  }

  std::vector<Event> events() {
    MutexLock lock(&mu_);
    return events_;
  }

  // The text member key of every event, in order; missing where an event
  // has none (or one that is not text).
  std::vector<std::string> Texts(std::string_view key, std::string_view missing = "") {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      std::optional<JsonValue> v = e.Find(key);
      out.emplace_back(v && v->is_string() ? v->as_string() : std::string(missing));
    }
    return out;
  }

 private:
  const bool auto_ack_;
  Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<Event> events_ GUARDED_BY(mu_);
  size_t acked_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace agent::testing
