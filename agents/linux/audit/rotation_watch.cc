#include "agents/linux/audit/rotation_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/common/base/logger.h"

namespace agent {
namespace {

constexpr std::chrono::seconds kPeriod{1};
// Losses kept quiet about once told: enough for every file of a set.
constexpr size_t kToldLost = 4096;

}  // namespace

RotationWatch::RotationWatch(Env* env, std::string path, LostFiles* lost)
    : env_(env), path_(std::move(path)), lost_(lost) {}

void RotationWatch::HeldSink::Submit(Event e) {
  watch_->HoldBegins();
  sink_->Submit(std::move(e));
  watch_->HoldEnds();
}

void RotationWatch::HeldSink::SubmitAll(std::vector<Event>* events) {
  watch_->HoldBegins();
  sink_->SubmitAll(events);
  watch_->HoldEnds();
}

void RotationWatch::HoldBegins() {
  MutexLock lock(&mu_);
  held_ = true;
  ++holds_;
}

void RotationWatch::HoldEnds() {
  MutexLock lock(&mu_);
  held_ = false;
}

void RotationWatch::Reading(FileId id, int64_t modified_ns) {
  MutexLock lock(&mu_);
  current_ = id;
  current_modified_ns_ = modified_ns;
  current_size_ = 0;
  current_rotated_ = false;
  current_gone_ = false;
  std::erase_if(pending_, [&](const Pending& p) { return p.file.id == id; });
}

std::vector<RotatedFile> RotationWatch::List() {
  MutexLock lock(&mu_);
  return ListLocked();
}

std::vector<RotatedFile> RotationWatch::ListLocked() {
  std::vector<RotatedFile> set;
  std::vector<RefusedFile> refused;
  if (!ListRotated(env_, path_, &set, &refused).ok()) return {};  // nothing to compare
  std::optional<RotatedFile> at_path;
  struct stat st;
  if (env_->Stat(path_, &st).ok() && S_ISREG(st.st_mode)) {
    at_path = RotatedFile{path_, FileId::Of(st), ModifiedNs(st), static_cast<int64_t>(st.st_size)};
  }
  Refused(refused);
  Compare(set, at_path);
  return set;
}

namespace {

// What a listing shows of one identity: the file, and whether it is in the
// rotated set (else it is the log at the path).
struct Listed {
  const RotatedFile* file;
  bool rotated;
};

// Whether the file listed now is the one seen before under its identity. A
// file rotated away is never moved back to the path and never shrinks: an
// identity that does either is a new file that has the inode of one
// deleted since (inodes are soon reused). The log may be rotated since or
// cut in place.
bool SameFile(int64_t size_before, bool rotated_before, const Listed& now) {
  return !rotated_before || (now.rotated && now.file->size >= size_before);
}

}  // namespace

void RotationWatch::Compare(const std::vector<RotatedFile>& set, const std::optional<RotatedFile>& at_path) {
  std::unordered_map<FileId, Listed, FileIdHash> listed;
  for (const RotatedFile& f : set) listed[f.id] = Listed{&f, true};
  if (at_path) listed[at_path->id] = Listed{&*at_path, false};
  // A listed identity is a file that exists: if it was told lost, this is
  // a new file that has its inode.
  std::erase_if(told_lost_, [&](FileId id) { return listed.contains(id); });
  if (!current_) return;
  auto cur = listed.find(*current_);
  if (!current_gone_ && cur != listed.end() && SameFile(current_size_, current_rotated_, cur->second)) {
    current_modified_ns_ = cur->second.file->modified_ns;
    current_size_ = cur->second.file->size;
    current_rotated_ = cur->second.rotated;
  } else {
    current_gone_ = true;  // read on through its descriptor
  }
  std::vector<Pending> still;
  std::vector<RotatedFile> gone;
  for (Pending& p : pending_) {
    if (!current_gone_ && p.file.id == *current_) continue;
    auto now = listed.find(p.file.id);
    if (now != listed.end() && SameFile(p.file.size, p.rotated, now->second)) {
      p.misses = 0;
      still.push_back(std::move(p));
    } else if (now == listed.end() && ++p.misses < 2) {
      still.push_back(std::move(p));
    } else {
      gone.push_back(std::move(p.file));
    }
  }
  pending_ = std::move(still);
  for (const RotatedFile& f : gone) LostLocked(f.path, f.id, 0, f.size);
  // The files newer than the one being read: after it in the set; none of
  // the set while it is the log at the path; when it is gone, those
  // written since it was last seen.
  std::vector<RotatedFile> newer;
  if (current_gone_) {
    newer = ModifiedSince(set, current_modified_ns_);
  } else if (current_rotated_) {
    newer = WrittenAfter(set, *current_, current_modified_ns_);
  }
  if (at_path && (current_gone_ || at_path->id != *current_)) newer.push_back(*at_path);
  std::unordered_map<FileId, size_t, FileIdHash> index;
  for (size_t i = 0; i < pending_.size(); ++i) index[pending_[i].file.id] = i;
  for (RotatedFile& f : newer) {
    const bool rotated = listed.at(f.id).rotated;
    auto it = index.find(f.id);
    if (it != index.end()) {
      pending_[it->second].file = std::move(f);  // its name and size now
      pending_[it->second].rotated = rotated;
    } else {
      index[f.id] = pending_.size();
      pending_.push_back(Pending{std::move(f), rotated});
    }
  }
}

void RotationWatch::Refused(const std::vector<RefusedFile>& refused) {
  std::vector<FileId> now;
  for (const RefusedFile& r : refused) {
    now.push_back(r.file.id);
    if (std::find(told_refused_.begin(), told_refused_.end(), r.file.id) != told_refused_.end()) continue;
    if (r.links != 1) {
      Logf("auditd: not reading %s: it has %llu links, a rotated log has one", r.file.path.c_str(),
           static_cast<unsigned long long>(r.links));
    } else {
      Logf("auditd: not reading %s: it belongs to uid %llu, not to the log's owner", r.file.path.c_str(),
           static_cast<unsigned long long>(r.uid));
    }
  }
  // Told once while it stays; a file put there again is told of again.
  told_refused_ = std::move(now);
}

void RotationWatch::Lost(const std::string& path, FileId id, int64_t offset, int64_t bytes) {
  MutexLock lock(&mu_);
  LostLocked(path, id, offset, bytes);
}

void RotationWatch::LostLocked(const std::string& path, FileId id, int64_t offset, int64_t bytes) {
  auto seen = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.file.id == id; });
  if (seen != pending_.end()) {
    if (bytes < 0) bytes = std::max<int64_t>(seen->file.size - offset, 0);
    pending_.erase(seen);
  }
  if (std::find(told_lost_.begin(), told_lost_.end(), id) != told_lost_.end()) return;
  told_lost_.push_back(id);
  if (told_lost_.size() > kToldLost) told_lost_.pop_front();
  ++losses_;
  std::string what = std::to_string(offset);
  if (bytes >= 0) what += " (" + std::to_string(bytes) + " bytes)";
  Logf("auditd: %s (inode %llu) was deleted before it was read to its end: its lines from offset %s could "
       "not be read (a larger num_logs in auditd.conf keeps rotated logs longer)",
       path.c_str(), static_cast<unsigned long long>(id.ino), what.c_str());
  if (lost_ != nullptr) {
    lost_->files.fetch_add(1, std::memory_order_relaxed);
    if (bytes > 0) lost_->bytes.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
  }
}

uint64_t RotationWatch::losses() {
  MutexLock lock(&mu_);
  return losses_;
}

void RotationWatch::SerialGap(const std::string& from, uint64_t last, const std::string& to, uint64_t next,
                              uint64_t losses_before) {
  MutexLock lock(&mu_);
  if (losses_ != losses_before) return;
  ++losses_;
  Logf("auditd: the audit serials jump from %llu at the end of %s to %llu at the start of %s: the lines "
       "between were not read (a rotated log deleted before it was seen, or records the kernel dropped)",
       static_cast<unsigned long long>(last), from.c_str(), static_cast<unsigned long long>(next), to.c_str());
  if (lost_ != nullptr) lost_->files.fetch_add(1, std::memory_order_relaxed);
}

void RotationWatch::RunWhileHeld() {
  MutexLock lock(&mu_);
  uint64_t holds_seen = holds_;
  Env::SteadyTime next = env_->SteadyNow() + kPeriod;
  while (!closed_) {
    if (env_->WaitUntil(&cv_, next)) continue;
    next = env_->SteadyNow() + kPeriod;
    // A hand-over that had begun at the last look and still goes on.
    if (held_ && holds_ == holds_seen) (void)ListLocked();
    holds_seen = holds_;
  }
}

void RotationWatch::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  cv_.SignalAll();
}

}  // namespace agent
