// CapturedLog: the process's log lines (agents/common/base/logger.h, which
// writes to standard output) sent to a file of the test's own for the
// object's lifetime, by putting that file in place of descriptor 1.
//
// Whatever else the process writes to standard output meanwhile lands there
// too, the test framework's report of a failed assertion included; so that
// nothing of a failing test is lost, the captured text is written out to the
// real standard output when the test has failed by the time the capture
// ends. One at a time, made and destroyed on the test's thread; the text
// may be read while other threads log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/base/file.h"
#include "tests/support/test.h"

namespace agent::testing {

class CapturedLog {
 public:
  CapturedLog() : path_(dir_.Path("log")) {
    std::fflush(stdout);
    // Saved first, so that the file's own descriptor, closed once in place,
    // leaves no gap below the saved one.
    saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || saved_stdout_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::abort();
    ::close(fd);
  }
  ~CapturedLog() {
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    if (::testing::Test::HasFailure()) (void)WriteAll(STDOUT_FILENO, "captured log:\n" + Text());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The file that stands in for standard output.
  const std::string& path() const { return path_; }
  // Everything logged so far.
  std::string Text() const { return ReadFileOrEmpty(path_); }
  // The messages, each without its date and time.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    const std::string text = Text();
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at + std::min(kStampSize, end - at), end - at - std::min(kStampSize, end - at)));
      at = end + 1;
    }
    return out;
  }
  // The messages that contain part.
  std::vector<std::string> Containing(const std::string& part) const {
    std::vector<std::string> out;
    for (std::string& m : Messages()) {
      if (m.find(part) != std::string::npos) out.push_back(std::move(m));
    }
    return out;
  }
  // How often s occurs in the text.
  int Count(const std::string& s) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = 0; (at = text.find(s, at)) != std::string::npos; at += s.size()) n++;
    return n;
  }

 private:
  // "YYYY/MM/DD hh:mm:ss "
  static constexpr size_t kStampSize = 20;

  TempDir dir_;
  std::string path_;
  int saved_stdout_;
};

}  // namespace agent::testing
