#include "agents/linux/audit/audit_assembler.h"

#include <algorithm>
#include <utility>

#include "agents/linux/audit/audit_header.h"

namespace agent {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Record types that end their event: the kernel's end-of-event record, and
// the command line, which the kernel writes after every other record of a
// system call's event.
bool EndsEvent(std::string_view type) { return type == "EOE" || type == "PROCTITLE"; }

// Record types written as events of one record: the messages of user-space
// programs and of the daemon itself, which carry no system call.
bool WrittenAlone(std::string_view type) {
  static constexpr std::string_view kPrefixes[] = {
      "USER_",   "DAEMON_",  "CRED_",   "ACCT_",    "ADD_",         "DEL_",      "CHGRP_",    "CHUSER_",
      "GRP_",    "ROLE_",    "SERVICE_", "SYSTEM_", "VIRT_",        "CRYPTO_",   "ANOM_LOGIN_", "RESP_",
      "LABEL_",  "SOFTWARE_", "TRUSTED_", "USYS_",  "DEV_ALLOC",    "DEV_DEALLOC", "FS_RELABEL",
  };
  if (type == "USER" || type == "LOGIN_FAILED" || type == "KERNEL" || type == "TEST") return true;
  for (std::string_view p : kPrefixes) {
    if (StartsWith(type, p)) return true;
  }
  return false;
}

}  // namespace

void AuditAssembler::Add(std::string_view line, AuditLineEnd begin, std::vector<AuditEventLines>* closed) {
  ++lines_;
  for (size_t i = 0; i < open_.size();) {
    if (lines_ - open_[i].last_line > kCloseAfterLines) {
      Close(i, false, closed);
    } else {
      ++i;
    }
  }
  const AuditHeader h = ScanAuditHeader(line);
  if (!h.found) {
    // Nothing ties it to other lines.
    closed->emplace_back().Add(line);
    return;
  }
  key_.assign(h.stamp);
  key_ += ' ';
  key_ += h.node;
  size_t i = open_.size();
  while (i > 0 && open_[i - 1].key != key_) --i;
  if (i > 0) {
    Open& e = open_[i - 1];
    e.lines.Add(line);
    e.last = begin;
    e.last_line = lines_;
    e.last_read = now_;
    open_bytes_ += line.size();
    if (EndsEvent(h.type)) Close(i - 1, false, closed);
  } else if (EndsEvent(h.type) || WrittenAlone(h.type)) {
    closed->emplace_back().Add(line);
  } else {
    Open& e = open_.emplace_back();
    e.key = key_;
    e.lines.Add(line);
    e.first = e.last = begin;
    e.last_line = lines_;
    e.last_read = now_;
    open_bytes_ += line.size();
  }
  while (!open_.empty() && (open_.size() > limits_.max_events || open_bytes_ > limits_.max_bytes)) {
    Close(0, true, closed);
  }
}

void AuditAssembler::CloseIdle(Env::SteadyTime now, std::vector<AuditEventLines>* closed) {
  now_ = now;
  for (size_t i = 0; i < open_.size();) {
    if (now - open_[i].last_read >= kIdle) {
      Close(i, false, closed);
    } else {
      ++i;
    }
  }
}

void AuditAssembler::Close(size_t i, bool incomplete, std::vector<AuditEventLines>* closed) {
  Open& e = open_[i];
  open_bytes_ -= e.lines.text.size();
  e.lines.incomplete = incomplete;
  closed->push_back(std::move(e.lines));
  const Span span{e.first, e.last};
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  if (!open_.empty() && span.first < span.last) spans_.push_back(span);
}

AuditLineEnd AuditAssembler::Safe(AuditLineEnd reached) {
  AuditLineEnd p = reached;
  if (open_.empty()) {
    spans_.clear();
  } else {
    // Events open in the order their first lines were read, and every
    // place read later lies past every one read before (a file taken up
    // again is a later generation): the oldest begins first.
    p = open_.front().first;
    // A closed event with lines on both sides of p would come back in
    // part: p moves to its first line, and again for any that crosses that.
    for (bool moved = true; moved;) {
      moved = false;
      for (const Span& s : spans_) {
        if (s.first < p && s.last >= p) {
          p = s.first;
          moved = true;
        }
      }
    }
    std::erase_if(spans_, [&](const Span& s) { return s.last < p; });
  }
  safe_ = std::max(safe_, p);
  return safe_;
}

}  // namespace agent
