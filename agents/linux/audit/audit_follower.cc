/*
 * Runs the follower's thread: once a second it makes a pass over the audit log, reading what was
 * added and going on through rotated files until it has caught up. A LogCursor, local to that
 * thread, picks the file and offset, and the shipper turns lines into events and hands them to the
 * sink through held_sink_. A second thread runs the rotation watch, which the cursor, the held
 * sink and the shipper share.
 */
#include "agents/linux/audit/audit_follower.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <utility>

#include "agents/common/base/logger.h"
#include "agents/common/base/periodic_timer.h"
#include "agents/common/base/thread.h"
#include "agents/linux/audit/log_cursor.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop)
    : AuditFollower(cfg, sink, std::move(hostname), std::move(start), accepted, stop, Options()) {}

// The members are built in the order the header declares them: watch_ needs env_ and path_, and
// held_sink_ and shipper_ take its address.
AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop, Options options)
    : path_(cfg.AuditdLogPath),
      start_(std::move(start)),
      stop_(stop),
      env_(options.env),
      metrics_(options.metrics),
      watch_(env_, path_, options.lost),
      held_sink_(&watch_, sink),
      shipper_(cfg, hostname, &held_sink_, accepted, options.metrics, &watch_) {}

void AuditFollower::runAuditd() {
  std::thread watching;
  if (Status s = StartThread("audit-watch", [this] { watch_.RunWhileHeld(); }, &watching); !s.ok()) {
    Logf("auditd: %s: rotated logs deleted while the agent is held back are told of only by a gap in the "
         "audit serials",
         s.message().c_str());
  }
  LogCursor cursor(env_, path_, &shipper_, &watch_);
  bool started = cursor.Start(start_, /*first=*/true);
  if (metrics_ != nullptr) metrics_->up.store(started ? 1 : 0, std::memory_order_relaxed);
  PeriodicTimer ticker(kPeriod, env_->SteadyNow());
  while (!env_->SleepUntil(*stop_, ticker.next())) {
    ticker.Take(env_->SteadyNow());
    // Until the cursor has started, each period brings one more attempt. The metrics below are
    // skipped meanwhile, so up keeps the 0 stored above.
    if (!started && !(started = cursor.Start(start_, /*first=*/false))) continue;
    shipper_.BeginPass(env_->SteadyNow());
    const uint64_t read_before = metrics_ != nullptr ? metrics_->events_read.load(std::memory_order_relaxed) : 0;
    Pass(&cursor);
    // A stop hands nothing more over.
    if (!stop_->given()) shipper_.EndPass(env_->SteadyNow());
    if (metrics_ == nullptr) continue;
    // For the source's health: the log open, and when a line last came.
    metrics_->up.store(cursor.reading() ? 1 : 0, std::memory_order_relaxed);
    if (metrics_->events_read.load(std::memory_order_relaxed) != read_before) {
      metrics_->last_read_unix.store(std::time(nullptr), std::memory_order_relaxed);
    }
  }
  watch_.Close();
  // Not joinable when StartThread failed, and join would then throw.
  if (watching.joinable()) watching.join();
}

void AuditFollower::Pass(LogCursor* cursor) {
  for (;;) {
    if (!cursor->reading() && !cursor->TakeAtPath()) return;
    cursor->FollowCut();
    cursor->ReadLines(*stop_);
    // A stop may have cut ReadLines short, so going on could ship half a line as a fragment or
    // leave the file with lines unread.
    if (stop_->given()) return;
    if (cursor->live()) {
      if (!cursor->NoticeRotation()) return;
      // What came between the read and the rename is read now; its writer
      // may still finish a line in it, so it is read once more at the next
      // pass before anything newer.
      cursor->ReadLines(*stop_);
      cursor->ListWrittenAfter();
      return;
    }
    // The file has been rotated away and read to its end, so an unfinished last line goes as it
    // stands, before any line of the next file.
    cursor->ShipFragment();
    if (!cursor->TakeNext()) return;
  }
}

}  // namespace agent
