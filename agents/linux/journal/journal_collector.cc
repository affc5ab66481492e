#include "agents/linux/journal/journal_collector.h"

#include <ctime>
#include <utility>

#include "agents/linux/journal/journalctl_reader.h"
#include "agents/linux/journal/native_journal_reader.h"
#include "agents/linux/source_limits.h"

namespace agent {

// Entries are handed to the sink in groups of at most kSubmitGroup, or
// fewer once they take SubmitGroupBytes (and whenever the reader runs
// dry), so that the hand-over between threads is
// paid per group. The longest entry shipped is kMaxRecordBytes, as the
// length of journalctl's line for it, line feed included.

std::unique_ptr<JournalReader> NewJournalReader(const LinuxConfig& cfg, Env* env) {
  if (cfg.JournalReader == kNative) {
    return std::make_unique<NativeJournalReader>(
        env, kMaxRecordBytes,
        NativeJournal::Options{.journal_namespace = cfg.Journal.journal_namespace, .matches = cfg.Journal.Matches()},
        cfg.Journal.exclude_matches);
  }
  return std::make_unique<JournalctlReader>(env, cfg.Journal);
}

JournalCollector::JournalCollector(const LinuxConfig& cfg, std::unique_ptr<JournalReader> reader,
                                   EventSink* sink, std::string hostname, std::string cursor,
                                   PositionSink<std::string>* accepted, const StopSignal* stop,
                                   AgentMetrics* metrics)
    : agent_id_(cfg.AgentID),
      hostname_(std::move(hostname)),
      sink_(sink),
      stop_(stop),
      reader_(std::move(reader)),
      metrics_(metrics),
      group_max_bytes_(SubmitGroupBytes(cfg.BufferMaxBytes)),
      acked_(cursor, accepted, metrics != nullptr ? &metrics->journal : nullptr),
      cursor_(std::move(cursor)),
      builder_(agent_id_, hostname_, cfg.ExcludeFields, cfg.TimestampFromRecord) {}

void JournalCollector::runJournald() {
  Reading(true);
  // Reading new entries only would leave no cursor in the state until the
  // first entry is accepted; a crash meanwhile would start over from the
  // then end of the journal and skip every entry read but not yet accepted.
  // Starting after the newest entry's cursor, reported at once, reads the
  // same entries and leaves a place to resume from.
  if (cursor_.empty()) {
    std::string newest = reader_->NewestCursor(*stop_);
    if (!newest.empty()) {
      cursor_ = newest;
      acked_.Rebase(newest);
    }
  }
  reader_->Follow(this, *stop_);
  Flush();
}

JsonMemberSink* JournalCollector::Begin() {
  builder_.Begin();
  return &builder_;
}

void JournalCollector::End() {
  Event event;
  std::optional<std::string> cursor;
  builder_.Finish(&event, &cursor);
  Add(std::move(event), std::move(cursor));
}

bool JournalCollector::Line(std::string_view line) {
  Event event;
  std::optional<std::string> cursor;
  if (!builder_.FromLine(line, &event, &cursor)) return false;
  Add(std::move(event), std::move(cursor));
  return true;
}

bool JournalCollector::Texts(std::vector<TextMember>* members) {
  Event event;
  std::optional<std::string> cursor;
  if (!builder_.FromTexts(members, &event, &cursor)) return false;
  Add(std::move(event), std::move(cursor));
  return true;
}

void JournalCollector::Add(Event event, std::optional<std::string> cursor) {
  if (cursor.has_value()) {
    cursor_ = *cursor;
    passed_.reset();
  }
  event.set_origin(&acked_, acked_.Track(std::move(cursor)));
  group_bytes_ += event.footprint();
  group_.push_back(std::move(event));
  if (group_.size() >= kSubmitGroup || group_bytes_ >= group_max_bytes_) Flush();
}

void JournalCollector::Flush() {
  if (metrics_ != nullptr && (left_out_selection_ | left_out_match_) != 0) {
    metrics_->journal_excluded_selection.fetch_add(left_out_selection_, std::memory_order_relaxed);
    metrics_->journal_excluded_match.fetch_add(left_out_match_, std::memory_order_relaxed);
  }
  left_out_selection_ = left_out_match_ = 0;
  if (!group_.empty()) {
    if (metrics_ != nullptr) {
      metrics_->journal.events_read.fetch_add(group_.size(), std::memory_order_relaxed);
      metrics_->journal.last_read_unix.store(std::time(nullptr), std::memory_order_relaxed);
    }
    sink_->SubmitAll(&group_);
    group_bytes_ = 0;
  }
  if (passed_.has_value()) {
    // A position with no event: accepted as soon as every event before it
    // is, so the resume state moves past what was left out.
    cursor_ = *passed_;
    const uint64_t seq = acked_.Track(std::move(passed_));
    acked_.Acknowledge(seq, seq);
    passed_.reset();
  }
}

void JournalCollector::LeftOut(Rule rule, uint64_t entries) {
  (rule == Rule::kSelection ? left_out_selection_ : left_out_match_) += entries;
}

void JournalCollector::PassedTo(std::string_view cursor) { passed_.emplace(cursor); }

void JournalCollector::Skipped(Skip why) {
  if (metrics_ == nullptr) return;
  (why == Skip::kTooLong ? metrics_->journal.skipped_too_long : metrics_->journal.skipped_unreadable)
      .fetch_add(1, std::memory_order_relaxed);
}

void JournalCollector::Lost(uint64_t entries) {
  if (metrics_ != nullptr) metrics_->journal_entries_lost.fetch_add(entries, std::memory_order_relaxed);
}

void JournalCollector::CursorNotFound() {
  if (metrics_ != nullptr) metrics_->journal_cursors_not_found.fetch_add(1, std::memory_order_relaxed);
}

void JournalCollector::Reading(bool up) {
  if (metrics_ != nullptr) metrics_->journal.up.store(up ? 1 : 0, std::memory_order_relaxed);
}

void JournalCollector::ReaderRestarted() {
  if (metrics_ != nullptr) metrics_->journalctl_restarts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace agent
