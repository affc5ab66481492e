// ResumeState: the one owner of the resume state while the agent runs.
//
// It starts from what loadState found; its loaded() record gives each
// collector its start position. From then on it learns each source's
// accepted position from that source's AckTracker, through journal() and
// audit(), and writes the file (saveState) only when those positions differ
// from what the file holds:
//  - while they move, at most once per min_interval (a second); the first
//    change after a quiet interval is written at once;
//  - once more in Finish, which the entry calls after every collector has
//    ended and the batcher has drained.
// An agent whose positions do not move never writes the file. A save that
// fails is tried again after min_interval, silently, until one succeeds.
//
// Threads: Start runs the saver on a thread of its own. The sinks may be
// called from any thread (they are quick: the disk is the saver's). Start
// and Finish are for the entry, once each. Destroying the owner stops the
// saver without a last save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agents/common/pipeline/ack.h"
#include "agents/common/base/status.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/resume/state_file.h"

namespace agent {

class ResumeState {
 public:
  struct Options {
    std::chrono::nanoseconds min_interval = std::chrono::seconds(1);
    // Where saves and failed saves are counted; must outlive the owner.
    // nullptr: nowhere.
    AgentMetrics* metrics = nullptr;
  };

  // loaded: what loadState(path) returned, which the file is taken to hold.
  ResumeState(std::string path, state loaded);
  ResumeState(std::string path, state loaded, Options options);
  ~ResumeState();
  ResumeState(const ResumeState&) = delete;
  ResumeState& operator=(const ResumeState&) = delete;

  // Where each source starts.
  const state& loaded() const { return loaded_; }

  PositionSink<std::string>* journal() { return &journal_; }
  PositionSink<AuditdPosition>* audit() { return &audit_; }

  // The accepted positions as they stand now.
  state Current() const;

  // Starts the saver thread.
  Status Start();
  // Stops the saver and writes the accepted positions once more if the file
  // does not hold them yet.
  void Finish();

 private:
  class JournalSink : public PositionSink<std::string> {
   public:
    explicit JournalSink(ResumeState* owner) : owner_(owner) {}
    void Accepted(const std::string& cursor) override;

   private:
    ResumeState* const owner_;
  };
  class AuditSink : public PositionSink<AuditdPosition> {
   public:
    explicit AuditSink(ResumeState* owner) : owner_(owner) {}
    void Accepted(const AuditdPosition& pos) override;

   private:
    ResumeState* const owner_;
  };

  // A sink's accepted position, stored at *position in current_; wakes the
  // saver when it is the first change since the saver looked.
  template <typename T>
  void accept(T state::*position, const T& value);
  void saverLoop();
  void stopSaver();
  // saveState, counted.
  bool save(const state& s);

  // Constant after construction.
  const std::string path_;
  const Options options_;
  const state loaded_;
  JournalSink journal_{this};
  AuditSink audit_{this};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  state current_;
  // current_ changed since the saver last looked. The saver waits for it
  // to turn true and, while it is true, only for the interval or the stop,
  // so the sinks wake it only on that turn: not once per acknowledged
  // batch, thousands of times a second while the agent catches up.
  bool changed_ = false;
  bool stopping_ = false;

  // The saver's own; Finish's once the saver has been joined.
  state written_;  // what the file holds, as far as this process knows
  std::thread saver_;
};

}  // namespace agent
