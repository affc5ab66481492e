#include "agents/linux/audit/audit_follower.h"

#include <chrono>
#include <utility>

#include "agents/common/base/periodic_timer.h"
#include "agents/linux/audit/log_cursor.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop)
    : AuditFollower(cfg, sink, std::move(hostname), std::move(start), accepted, stop, Options()) {}

AuditFollower::AuditFollower(const LinuxConfig& cfg, EventSink* sink, std::string hostname,
                             AuditdPosition start, PositionSink<AuditdPosition>* accepted,
                             const StopSignal* stop, Options options)
    : path_(cfg.AuditdLogPath),
      start_(std::move(start)),
      stop_(stop),
      env_(options.env),
      shipper_(cfg, hostname, sink, accepted, options.metrics) {}

void AuditFollower::runAuditd() {
  LogCursor cursor(env_, path_, &shipper_);
  bool started = cursor.Start(start_, /*first=*/true);
  PeriodicTimer ticker(kPeriod, env_->SteadyNow());
  while (!env_->SleepUntil(*stop_, ticker.next())) {
    ticker.Take(env_->SteadyNow());
    if (!started && !(started = cursor.Start(start_, /*first=*/false))) continue;
    shipper_.BeginPass(env_->SteadyNow());
    Pass(&cursor);
    // A stop hands nothing more over.
    if (!stop_->given()) shipper_.EndPass(env_->SteadyNow());
  }
}

void AuditFollower::Pass(LogCursor* cursor) {
  for (;;) {
    if (!cursor->reading() && !cursor->TakeAtPath()) return;
    cursor->FollowCut();
    cursor->ReadLines(*stop_);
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
    cursor->ShipFragment();
    if (!cursor->TakeNext()) return;
  }
}

}  // namespace agent
