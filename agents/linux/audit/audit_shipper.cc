#include "agents/linux/audit/audit_shipper.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "agents/common/base/logger.h"
#include "agents/linux/source_limits.h"

namespace agent {

namespace {

// The serial of a line of the kernel's, as the audit daemon writes it:
// "type=T msg=audit(SECONDS.MS:SERIAL): ...". The daemon numbers its own
// records (DAEMON_START, DAEMON_ROTATE, ...) apart from the kernel, and a
// log gathered from several hosts ("node=H type=...") interleaves their
// numbers: neither follows the kernel's, and neither has a serial here.
std::optional<uint64_t> KernelSerial(std::string_view line) {
  constexpr std::string_view kType = "type=", kDaemon = "type=DAEMON_", kHeader = " msg=audit(";
  if (!line.starts_with(kType) || line.starts_with(kDaemon)) return std::nullopt;
  const size_t space = line.find(' ', kType.size());
  if (space == std::string_view::npos || line.compare(space, kHeader.size(), kHeader) != 0) return std::nullopt;
  const size_t colon = line.find(':', space + kHeader.size());
  if (colon == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  size_t i = colon + 1;
  for (; i < line.size() && i < colon + 20 && line[i] >= '0' && line[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (i == colon + 1 || i >= line.size() || line[i] != ')') return std::nullopt;
  return n;
}

}  // namespace

AuditShipper::AuditShipper(const LinuxConfig& cfg, const std::string& hostname, EventSink* sink,
                           PositionSink<AuditdPosition>* accepted, SourceMetrics* metrics, RotationWatch* watch)
    : template_("auditd", "auditd", cfg.AgentID, "linux", hostname, cfg.ExcludeFields),
      record_time_(cfg.TimestampFromRecord),
      selection_(cfg),
      selecting_(selection_.any()),
      sink_(sink),
      accepted_(accepted),
      metrics_(metrics),
      group_max_bytes_(SubmitGroupBytes(cfg.BufferMaxBytes)),
      watch_(watch),
      acked_(AuditLineEnd{}, accepted != nullptr ? this : nullptr, metrics) {
  if (cfg.AuditdFormat == kEvents) {
    // Open events take from the memory the held events may: a quarter of it.
    assembler_ = std::make_unique<AuditAssembler>(
        AuditAssembler::Limits{.max_bytes = static_cast<size_t>(cfg.BufferMaxBytes / 4)});
    event_json_ = std::make_unique<AuditEventJson>(&template_, &selection_, record_time_);
  }
}

void AuditShipper::NewFile(AuditdFile file) {
  if (watch_ != nullptr) {
    losses_before_ = losses_at_file_;
    losses_at_file_ = watch_->losses();
    compare_serial_ = have_serial_;
    path_ = file.path;
  }
  ++generation_;
  MutexLock lock(&files_mu_);
  files_[generation_] = std::move(file);
}

void AuditShipper::SetHead(uint64_t head) {
  MutexLock lock(&files_mu_);
  auto it = files_.find(generation_);
  if (it != files_.end()) it->second.head = head;
}

void AuditShipper::FollowSerial(std::string_view line) {
  const std::optional<uint64_t> serial = KernelSerial(line);
  if (!serial) return;
  if (compare_serial_) {
    compare_serial_ = false;
    if (*serial > last_serial_ + 1) watch_->SerialGap(serial_path_, last_serial_, path_, *serial, losses_before_);
  }
  if (serial_generation_ != generation_) {
    serial_generation_ = generation_;
    serial_path_ = path_;
  }
  last_serial_ = *serial;
  have_serial_ = true;
}

bool AuditShipper::Ship(std::string_view line, int64_t end) {
  if (watch_ != nullptr) FollowSerial(line);
  if (assembler_ != nullptr) return ShipRecord(line, end);
  bool parsed = false;
  struct timespec record_time;
  const struct timespec* time = nullptr;
  if (selecting_ || record_time_) [[unlikely]] {
    const AuditHeader header = ScanAuditHeader(line);
    if (selecting_) {
      // Only events left out whole by key or executable are told apart.
      const uint64_t id = selection_.by_event() ? LeftOutEvents::Id(header) : 0;
      if (LeftOut(line, header.type, id, end, &parsed)) return false;
      mark_left_out_ = false;
      if (selection_.by_event()) ids_.push_back(id);
    }
    if (record_time_ && header.found && AuditStampTime(header.stamp, &record_time)) time = &record_time;
  }
  if (!parsed) parseAuditLine(line, &fields_);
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
  group_.push_back(template_.New(std::span<const TextMember>(members_.data(), out), time));
  ends_.push_back(AuditLineEnd{generation_, end});
  group_bytes_ += group_.back().footprint();
  if (group_.size() < kSubmitGroup && group_bytes_ < group_max_bytes_) return false;
  HandOver();
  return true;
}

bool AuditShipper::LeftOut(std::string_view line, std::string_view type, uint64_t id, int64_t end, bool* parsed) {
  using Rule = AuditSelection::Rule;
  Rule rule = left_out_events_.Find(id);
  if (rule == Rule::kNone) {
    rule = selection_.EventRule(line, &fields_, parsed);
    if (rule != Rule::kNone && id != 0) {
      left_out_events_.Add(id, rule);
      DropEarlier(id, rule);
    }
  }
  if (rule == Rule::kNone && selection_.LeavesOutType(type)) rule = Rule::kType;
  if (rule == Rule::kNone) return false;
  reached_ = AuditLineEnd{generation_, end};
  NoteLeftOut(rule, 1);
  return true;
}

void AuditShipper::DropEarlier(uint64_t id, AuditSelection::Rule rule) {
  // Only events not numbered yet can go: a numbered one is waited for.
  const size_t base = group_.size() - ends_.size();
  size_t kept = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) {
      group_bytes_ -= group_[base + i].footprint();
      NoteLeftOut(rule, 1);
      continue;
    }
    if (kept != i) {
      group_[base + kept] = std::move(group_[base + i]);
      ends_[kept] = ends_[i];
      ids_[kept] = ids_[i];
    }
    ++kept;
  }
  group_.erase(group_.begin() + static_cast<std::ptrdiff_t>(base + kept), group_.end());
  ends_.resize(kept);
  ids_.resize(kept);
}

void AuditShipper::NoteLeftOut(AuditSelection::Rule rule, size_t n) {
  left_out_[static_cast<size_t>(rule)] += n;
  mark_left_out_ = true;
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
    if (selecting_) {
      size_t types = 0;
      if (const AuditSelection::Rule rule = selection_.EventRule(lines, &types); rule != AuditSelection::Rule::kNone) {
        NoteLeftOut(rule, lines.size());
        continue;
      }
      if (types > 0) left_out_[static_cast<size_t>(AuditSelection::Rule::kType)] += types;
    }
    group_.push_back(event_json_->Build(lines));
    ends_.push_back(safe);
    group_bytes_ += group_.back().footprint();
    if (lines.incomplete && metrics_ != nullptr) {
      metrics_->events_incomplete.fetch_add(1, std::memory_order_relaxed);
    }
  }
  closed_.clear();
  if (group_.size() < kSubmitGroup && group_bytes_ < group_max_bytes_) return false;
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

void AuditShipper::Mark(int64_t end) { MarkAt(AuditLineEnd{generation_, end}); }

void AuditShipper::MarkAt(AuditLineEnd pos) {
  mark_left_out_ = false;
  TrackGroup();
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
  ids_.clear();
}

void AuditShipper::HandOver() {
  if (!group_.empty()) {
    TrackGroup();
    if (metrics_ != nullptr) metrics_->events_read.fetch_add(group_.size(), std::memory_order_relaxed);
    sink_->SubmitAll(&group_);
    group_bytes_ = 0;
  }
  // What was left out since the last event is passed once that is
  // accepted, so that a restart does not read it again.
  if (mark_left_out_) MarkAt(reached_);
  if (metrics_ == nullptr) return;
  std::atomic<uint64_t>* const counts[] = {nullptr, &metrics_->excluded_key, &metrics_->excluded_executable,
                                           &metrics_->excluded_type};
  for (size_t rule = 1; rule < 4; ++rule) {
    if (left_out_[rule] == 0) continue;
    counts[rule]->fetch_add(left_out_[rule], std::memory_order_relaxed);
    left_out_[rule] = 0;
  }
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
