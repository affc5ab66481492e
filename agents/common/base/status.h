// Status: the result of an operation that can fail.
//
// An ok Status carries nothing. An error carries its message text and, when
// it wraps another error, that cause, so that a caller can still tell what
// the underlying fault was (for instance the errno of a failed system call).
// Context is added once where the system call fails (FromErrno) and once at
// the component boundary (Wrap); the message then reads "context: cause".
//
// Status is a value type; copies are cheap (the error part is shared and
// immutable) and may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

class Status {
 public:
  Status() = default;  // ok

  static Status Error(std::string message);
  // An error that says the other side refused something as too large (an
  // HTTP 413): the caller may try again with less.
  static Status TooLarge(std::string message);
  // An error that says the other side asked to be tried again no sooner
  // than after a pause (an HTTP Retry-After).
  static Status RetryLater(std::string message, std::chrono::seconds after);
  // "context: strerror(err)", remembering err.
  static Status FromErrno(int err, std::string_view context);

  bool ok() const { return rep_ == nullptr; }
  // The whole message text; empty for ok.
  const std::string& message() const;
  // The errno at the root of the chain, or 0.
  int sys_errno() const;
  // Whether this error, or one it wraps, was made by TooLarge.
  bool IsTooLarge() const;
  // The pause asked for by RetryLater, in this error or one it wraps.
  std::optional<std::chrono::seconds> retry_after() const;
  // The wrapped cause, or nullptr.
  const Status* cause() const;

  // An error whose message is "context: " + message(), keeping this as its
  // cause. Wrapping an ok Status yields ok.
  Status Wrap(std::string_view context) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

}  // namespace agent
