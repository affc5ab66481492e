#include "agents/linux/resume/resume_state.h"

#include <utility>

#include "agents/common/base/thread.h"

namespace agent {

ResumeState::ResumeState(std::string path, state loaded)
    : ResumeState(std::move(path), std::move(loaded), Options()) {}

ResumeState::ResumeState(std::string path, state loaded, Options options)
    : path_(std::move(path)), options_(options), loaded_(loaded), current_(loaded), written_(std::move(loaded)) {}

ResumeState::~ResumeState() { stopSaver(); }

template <typename T>
void ResumeState::accept(T state::*position, const T& value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.*position == value) return;
    current_.*position = value;
    if (std::exchange(changed_, true)) return;
  }
  wake_.notify_one();
}

void ResumeState::JournalSink::Accepted(const std::string& cursor) {
  owner_->accept(&state::JournaldCursor, cursor);
}

void ResumeState::AuditSink::Accepted(const AuditdPosition& pos) { owner_->accept(&state::Auditd, pos); }

state ResumeState::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

Status ResumeState::Start() {
  return StartThread("state-saver", [this] { saverLoop(); }, &saver_);
}

void ResumeState::saverLoop() {
  using Clock = std::chrono::steady_clock;
  // No save has been tried yet, so the first change is written at once.
  Clock::time_point next_save = Clock::time_point::min();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || changed_; });
    if (stopping_) return;
    // Changes that come meanwhile go into the same save.
    if (wake_.wait_until(lock, next_save, [&] { return stopping_; })) return;
    changed_ = false;
    state snapshot = current_;
    lock.unlock();
    if (snapshot != written_) {
      if (save(snapshot)) {
        written_ = std::move(snapshot);
      } else {
        std::lock_guard<std::mutex> relock(mu_);
        changed_ = true;  // try again after the interval
      }
      next_save = Clock::now() + options_.min_interval;
    }
    lock.lock();
  }
}

void ResumeState::stopSaver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (saver_.joinable()) saver_.join();
}

void ResumeState::Finish() {
  stopSaver();
  state last = Current();
  if (last != written_ && save(last)) written_ = std::move(last);
}

bool ResumeState::save(const state& s) {
  bool ok = saveState(path_, s);
  if (AgentMetrics* m = options_.metrics; m != nullptr) {
    (ok ? m->state_saves : m->state_save_failures).fetch_add(1, std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace agent
