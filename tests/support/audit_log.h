// Writing an audit log as the audit daemon does, for the end-to-end tests:
// numbered audit lines that carry a case's tag, and a log file appended to by
// one writer that keeps it open and rotates it as logrotate does. Any thread
// may append or rotate.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/base/mutex.h"

namespace agent::testing {

// Lines first .. first + count - 1 of a plain audit log, each told apart by
// its serial number and command ("cmd <n>").
inline std::string NumberedAuditLines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "type=SYSCALL msg=audit(1700000000." + std::to_string(100 + i) + ":" + std::to_string(i) +
           "): arch=c000003e syscall=59 success=yes comm=\"cmd " + std::to_string(i) + "\" key=(null)\n";
  }
  return out;
}

// Appends text to the file at path, created (0600) when missing, with one
// write as a logging daemon does.
inline void AppendToFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Audit line n of a case: its key="<tag>-<n>" tells it apart.
inline std::string AuditLine(const std::string& tag, int64_t n) {
  return "type=SYSCALL msg=audit(1700000000." + std::to_string(n % 1000) + ":" + std::to_string(n) +
         "): arch=c000003e syscall=59 success=yes exit=0 pid=4242 comm=\"fault\" key=\"" + tag + "-" +
         std::to_string(n) + "\"\n";
}

// The audit log as the audit daemon writes it: appended to by one writer
// that keeps the file open, rotated by rename-and-create or copy-truncate.
class AuditLog {
 public:
  explicit AuditLog(std::string path) : path_(std::move(path)) {
    MutexLock lock(&mu_);
    Open();
  }
  ~AuditLog() {
    MutexLock lock(&mu_);
    ::close(fd_);
  }
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::string& path() const { return path_; }

  void Append(const std::string& text) {
    MutexLock lock(&mu_);
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // logrotate's default: the log is renamed away (path.1, path.2, ... so no
  // line is ever overwritten) and a new empty one takes its place.
  void RotateByRename() {
    MutexLock lock(&mu_);
    std::string to = path_ + "." + std::to_string(++rotations_);
    ASSERT_EQ(::rename(path_.c_str(), to.c_str()), 0);
    ::close(fd_);
    Open();
  }

  // logrotate's copytruncate: the content is copied aside and the log cut
  // to nothing in place; the writer keeps its descriptor.
  void CopyTruncate() {
    MutexLock lock(&mu_);
    std::string copy = "cp '" + path_ + "' '" + path_ + ".copy'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
  }

  int64_t size() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

 private:
  void Open() REQUIRES(mu_) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }

  const std::string path_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int rotations_ GUARDED_BY(mu_) = 0;
};

// The offset just past each of the first `lines` lines of tag, in a log that
// holds nothing else.
inline std::vector<int64_t> AuditEnds(const std::string& tag, int64_t lines) {
  std::vector<int64_t> ends;
  int64_t at = 0;
  for (int64_t n = 0; n < lines; ++n) ends.push_back(at += AuditLine(tag, n).size());
  return ends;
}

}  // namespace agent::testing
