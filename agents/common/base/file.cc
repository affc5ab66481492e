/*
 * Reads a regular file whole under a byte bound, and writes a buffer out in full; both go on after
 * a signal interrupts the call.
 */
#include "agents/common/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "agents/common/base/scoped_fd.h"

namespace agent {

Status ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out) {
  out->clear();
  // O_NONBLOCK: opening a FIFO without it waits for a writer. It changes
  // nothing for a regular file.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Status::FromErrno(errno, "open " + path);
  struct stat st;
  // Type and size are taken from the open descriptor, so they describe the file being read even if
  // the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Status::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + path + ": not a regular file");
  const std::string too_large = "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Status::Error(too_large);
  // The size is only a hint for the allocation; the loop reads until end of file, whatever st_size
  // said.
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the bound is enough to tell a file that grew meanwhile.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out->size());
    // With a bound of 8 and 8 bytes held, want is 1: reading 0 bytes is success, reading 1 is the
    // error.
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return Status::FromErrno(errno, "read " + path);
    }
    if (n == 0) return Status();
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > max_bytes) {
      out->clear();
      return Status::Error(too_large);
    }
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the unwritten tail is offered again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace agent
