#include "agents/linux/audit/audit_shipper.h"

#include <algorithm>
#include <span>
#include <utility>

#include "agents/common/base/logger.h"
#include "agents/linux/source_limits.h"

namespace agent {

AuditShipper::AuditShipper(const LinuxConfig& cfg, const std::string& hostname, EventSink* sink,
                           PositionSink<AuditdPosition>* accepted, SourceMetrics* metrics)
    : template_("auditd", "auditd", cfg.AgentID, "linux", hostname),
      sink_(sink),
      accepted_(accepted),
      metrics_(metrics),
      acked_(AuditLineEnd{}, accepted != nullptr ? this : nullptr, metrics) {
  if (cfg.AuditdFormat == kEvents) {
    // Open events take from the memory the held events may: a quarter of it.
    assembler_ = std::make_unique<AuditAssembler>(
        AuditAssembler::Limits{.max_bytes = static_cast<size_t>(cfg.BufferMaxBytes / 4)});
    event_json_ = std::make_unique<AuditEventJson>(&template_);
  }
}

void AuditShipper::NewFile(AuditdFile file) {
  ++generation_;
  MutexLock lock(&files_mu_);
  files_[generation_] = std::move(file);
}

void AuditShipper::SetHead(uint64_t head) {
  MutexLock lock(&files_mu_);
  auto it = files_.find(generation_);
  if (it != files_.end()) it->second.head = head;
}

bool AuditShipper::Ship(std::string_view line, int64_t end) {
  if (assembler_ != nullptr) return ShipRecord(line, end);
  parseAuditLine(line, &fields_);
  std::string_view raw = line;
  while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // "AuditRaw" goes in its place among the fields, which are in name
  // order; a field of that name replaces it, unless empty.
  constexpr std::string_view kRaw = "AuditRaw";
  const TextMember raw_member{kRaw, raw, fields_.line_plain_but_quotes() ? TextKind::kQuotes : TextKind::kAny};
  const std::span<const TextMember> found = fields_.fields();
  // Where it goes: the fields before it, in one copy, then the raw line
  // (or a field of its name), then the rest in another.
  size_t before = 0;
  // Most names begin with a small letter, past 'A', and are told by it.
  while (before < found.size() && found[before].key[0] <= 'A' && found[before].key < kRaw) ++before;
  if (members_.size() < found.size() + 1) members_.resize(found.size() + 1);
  TextMember* out = std::copy(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(before), members_.data());
  size_t after = before;
  if (after < found.size() && found[after].key[0] == 'A' && found[after].key == kRaw) {
    *out++ = found[after].text.empty() ? raw_member : found[after];
    ++after;
  } else {
    *out++ = raw_member;
  }
  out = std::copy(found.begin() + static_cast<std::ptrdiff_t>(after), found.end(), out);
  group_.push_back(template_.New(std::span<const TextMember>(members_.data(), out)));
  ends_.push_back(AuditLineEnd{generation_, end});
  if (group_.size() < kSubmitGroup) return false;
  HandOver();
  return true;
}

bool AuditShipper::ShipRecord(std::string_view line, int64_t end) {
  reached_ = AuditLineEnd{generation_, end};
  assembler_->Add(line, AuditLineEnd{generation_, end - static_cast<int64_t>(line.size())}, &closed_);
  return GroupClosed();
}

bool AuditShipper::GroupClosed() {
  if (closed_.empty()) return false;
  // Accepted, these events let the log be read again from here.
  const AuditLineEnd safe = assembler_->Safe(reached_);
  for (const AuditEventLines& lines : closed_) {
    group_.push_back(event_json_->Build(lines));
    ends_.push_back(safe);
    if (lines.incomplete && metrics_ != nullptr) {
      metrics_->events_incomplete.fetch_add(1, std::memory_order_relaxed);
    }
  }
  closed_.clear();
  if (group_.size() < kSubmitGroup) return false;
  HandOver();
  return true;
}

void AuditShipper::BeginPass(Env::SteadyTime now) {
  if (assembler_ == nullptr) return;
  assembler_->set_now(now);
  event_json_->Refresh();
}

void AuditShipper::EndPass(Env::SteadyTime now) {
  if (assembler_ == nullptr) return;
  assembler_->CloseIdle(now, &closed_);
  GroupClosed();
  HandOver();
}

void AuditShipper::Mark(int64_t end) {
  TrackGroup();
  AuditLineEnd pos{generation_, end};
  if (assembler_ != nullptr) {
    reached_ = pos;
    pos = assembler_->Safe(pos);
  }
  uint64_t seq = acked_.Track(pos);
  acked_.Acknowledge(seq, seq);
}

void AuditShipper::Skip(const std::string& path, int64_t length, int64_t end) {
  Logf("auditd: skipped a line of %lld bytes at offset %lld of %s (longer than 1 MiB)",
       static_cast<long long>(length), static_cast<long long>(end - length), path.c_str());
  if (metrics_ != nullptr) metrics_->skipped_too_long.fetch_add(1, std::memory_order_relaxed);
  Mark(end);
}

void AuditShipper::TrackGroup() {
  if (ends_.empty()) return;
  uint64_t seq = acked_.TrackAll(ends_);
  for (size_t i = group_.size() - ends_.size(); i < group_.size(); ++i) group_[i].set_origin(&acked_, seq++);
  ends_.clear();
}

void AuditShipper::HandOver() {
  if (group_.empty()) return;
  TrackGroup();
  if (metrics_ != nullptr) metrics_->events_read.fetch_add(group_.size(), std::memory_order_relaxed);
  sink_->SubmitAll(&group_);
}

void AuditShipper::Accepted(const AuditLineEnd& end) {
  AuditdPosition pos{end.offset, std::nullopt};
  {
    MutexLock lock(&files_mu_);
    // The files before this one will never be reported again.
    files_.erase(files_.begin(), files_.lower_bound(end.generation));
    auto it = files_.find(end.generation);
    if (it != files_.end()) pos.file = it->second;
  }
  accepted_->Accepted(pos);
}

}  // namespace agent
