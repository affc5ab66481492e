/*
 * Errors are shared, immutable records linked into a chain through cause, and an ok Status has no
 * record at all. The queries for errno, size refusal and pause take the outermost record that has
 * an answer and otherwise recurse into its cause, until an ok Status ends the walk. message() does
 * not walk, because Wrap has already copied the inner text into the outer record.
 */
#include "agents/common/base/status.h"

#include <cstring>

namespace agent {

// Rep can hold a Status by value because a Status is only a pointer to a Rep; a default cause is
// null, which ends the chain.
struct Status::Rep {
  std::string message;
  int sys_errno = 0;
  Status cause;
  bool too_large = false;
  std::optional<std::chrono::seconds> retry_after;
};

Status Status::Error(std::string message) {
  Status s;
  s.rep_ = std::make_shared<Rep>(Rep{std::move(message), 0, Status(), false, std::nullopt});
  return s;
}

Status Status::FromErrno(int err, std::string_view context) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(context);
  msg += ": ";
  msg += text;
  Status s;
  s.rep_ = std::make_shared<Rep>(Rep{std::move(msg), err, Status(), false, std::nullopt});
  return s;
}

Status Status::TooLarge(std::string message) {
  Status s;
  s.rep_ = std::make_shared<Rep>(Rep{std::move(message), 0, Status(), true, std::nullopt});
  return s;
}

Status Status::RetryLater(std::string message, std::chrono::seconds after) {
  Status s;
  s.rep_ = std::make_shared<Rep>(Rep{std::move(message), 0, Status(), false, after});
  return s;
}

std::optional<std::chrono::seconds> Status::retry_after() const {
  if (!rep_) return std::nullopt;
  return rep_->retry_after ? rep_->retry_after : rep_->cause.retry_after();
}

bool Status::IsTooLarge() const {
  if (!rep_) return false;
  return rep_->too_large || rep_->cause.IsTooLarge();
}

const std::string& Status::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

int Status::sys_errno() const {
  if (!rep_) return 0;
  if (rep_->sys_errno != 0) return rep_->sys_errno;
  return rep_->cause.sys_errno();
}

const Status* Status::cause() const {
  return (rep_ && !rep_->cause.ok()) ? &rep_->cause : nullptr;
}

Status Status::Wrap(std::string_view context) const {
  if (ok()) return *this;
  std::string msg(context);
  msg += ": ";
  msg += rep_->message;
  Status s;
  // Errno, flag and pause stay unset here and are found through the cause. Wrap("load") on
  // FromErrno(ENOENT, "open a") reads "load: open a: No such file or directory", while sys_errno()
  // skips the 0 at this level and returns ENOENT.
  s.rep_ = std::make_shared<Rep>(Rep{std::move(msg), 0, *this, false, std::nullopt});
  return s;
}

}  // namespace agent
