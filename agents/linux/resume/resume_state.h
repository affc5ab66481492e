// ResumeState: the one owner of the resume state while the agent runs. It
// starts from what loadState found (loaded() gives each collector its start
// position), learns each source's accepted position through journal() and
// audit(), and saves the file only when those differ from what it holds: the
// first change at once, later ones at most once a second, and once more in
// Finish. A failed save is tried again a second later, silently.
//
// Given the state's lock (StateLock), the saver keeps it: before each save
// and every 5 seconds (on the Env's clock) it makes sure the lock file is
// still the one locked, taking the lock again when it was removed, and
// writing the positions once more then, as the state's directory may have
// been made anew. When another agent holds the lock by then, the saver ends
// the process (status 1) with that line, writing nothing more.
//
// Threads: the sinks may be called from any thread and never wait on the
// disk; the saver runs on a thread of its own (Start). Start and Finish are
// for the entry, once each; destroying the owner stops the saver without a
// last save. The Env (its clock and timed waits, and ReplaceFile through
// saveState) must outlive the owner.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "agents/common/base/env.h"
#include "agents/common/base/mutex.h"
#include "agents/common/base/status.h"
#include "agents/common/base/thread_annotations.h"
#include "agents/common/pipeline/ack.h"
#include "agents/linux/agent_metrics.h"
#include "agents/linux/resume/state_file.h"
#include "agents/linux/resume/state_lock.h"

namespace agent {

class ResumeState {
 public:
  // loaded: what loadState(path) returned, which the file is taken to hold.
  // metrics, when given, counts saves and failed saves; lock, when given,
  // is the state's lock, already taken (Take). Both must outlive the owner.
  ResumeState(Env* env, std::string path, state loaded, AgentMetrics* metrics = nullptr,
              StateLock* lock = nullptr);
  ~ResumeState();
  ResumeState(const ResumeState&) = delete;
  ResumeState& operator=(const ResumeState&) = delete;

  // Where each source starts.
  const state& loaded() const { return loaded_; }

  PositionSink<std::string>* journal() { return &journal_; }
  PositionSink<AuditdPosition>* audit() { return &audit_; }

  // The accepted positions as they stand now.
  state Current() const EXCLUDES(mu_);

  // Starts the saver thread.
  Status Start();
  // Stops the saver and writes the accepted positions once more if the file
  // does not hold them yet.
  void Finish() EXCLUDES(mu_);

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
  void accept(T state::*position, const T& value) EXCLUDES(mu_);
  void saverLoop() EXCLUDES(mu_);
  void stopSaver() EXCLUDES(mu_);
  // saveState, counted.
  bool save(const state& s);
  // The lock kept (StateLock::Keep); true when it was taken anew, so that
  // the file's content is no longer known.
  bool keepLock();

  // Constant after construction.
  Env* const env_;
  const std::string path_;
  AgentMetrics* const metrics_;  // nullptr: nothing is counted
  StateLock* const lock_;        // nullptr: none kept
  const state loaded_;
  JournalSink journal_{this};
  AuditSink audit_{this};

  mutable Mutex mu_;
  CondVar wake_{&mu_};
  state current_ GUARDED_BY(mu_);
  // current_ changed since the saver last looked. The saver waits for it to
  // turn true and, while it is true, only for the interval or the stop, so
  // the sinks wake it only on that turn: not once per acknowledged batch,
  // thousands of times a second while the agent catches up.
  bool changed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  // The saver's own; Finish's once the saver has been joined.
  // What the file holds, as far as this process knows; none: not known.
  std::optional<state> written_;
  std::thread saver_;
};

}  // namespace agent
