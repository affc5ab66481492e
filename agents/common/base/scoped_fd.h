// ScopedFd: owns one file descriptor and closes it when it goes out of
// scope, unless it was released. Not thread-safe; one owner at a time.
#pragma once

#include <unistd.h>

namespace agent {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether close(2) succeeded (a write error can
  // surface only here); the destructor then has nothing left to do.
  bool Close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

}  // namespace agent
