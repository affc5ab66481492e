#include "agents/linux/resume/resume_state.h"

#include <chrono>
#include <utility>

#include "agents/common/base/thread.h"

namespace agent {
namespace {

// While the positions move, the file is written at most this often.
constexpr std::chrono::seconds kMinInterval(1);

}  // namespace

ResumeState::ResumeState(Env* env, std::string path, state loaded, AgentMetrics* metrics)
    : env_(env),
      path_(std::move(path)),
      metrics_(metrics),
      loaded_(loaded),
      current_(loaded),
      written_(std::move(loaded)) {}

ResumeState::~ResumeState() { stopSaver(); }

template <typename T>
void ResumeState::accept(T state::*position, const T& value) {
  {
    MutexLock lock(&mu_);
    if (current_.*position == value) return;
    current_.*position = value;
    if (std::exchange(changed_, true)) return;
  }
  wake_.Signal();
}

void ResumeState::JournalSink::Accepted(const std::string& cursor) {
  owner_->accept(&state::JournaldCursor, cursor);
}

void ResumeState::AuditSink::Accepted(const AuditdPosition& pos) { owner_->accept(&state::Auditd, pos); }

state ResumeState::Current() const {
  MutexLock lock(&mu_);
  return current_;
}

Status ResumeState::Start() {
  return StartThread("state-saver", [this] { saverLoop(); }, &saver_);
}

void ResumeState::saverLoop() {
  // No save has been tried yet, so the first change is written at once.
  Env::SteadyTime next_save = env_->SteadyNow();
  MutexLock lock(&mu_);
  for (;;) {
    while (!stopping_ && !changed_) wake_.Wait();
    // Changes that come meanwhile go into the same save.
    while (!stopping_ && env_->WaitUntil(&wake_, next_save)) {
    }
    if (stopping_) return;
    changed_ = false;
    state snapshot = current_;
    mu_.Unlock();
    bool failed = false;
    if (snapshot != written_) {
      if (save(snapshot)) {
        written_ = std::move(snapshot);
      } else {
        failed = true;
      }
      next_save = env_->SteadyNow() + kMinInterval;
    }
    mu_.Lock();
    if (failed) changed_ = true;  // try again after the interval
  }
}

void ResumeState::stopSaver() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (saver_.joinable()) saver_.join();
}

void ResumeState::Finish() {
  stopSaver();
  state last = Current();
  if (last != written_ && save(last)) written_ = std::move(last);
}

bool ResumeState::save(const state& s) {
  bool ok = saveState(env_, path_, s);
  if (metrics_ != nullptr) {
    (ok ? metrics_->state_saves : metrics_->state_save_failures).fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace agent
