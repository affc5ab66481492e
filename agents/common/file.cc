/*
 * Fills a string by reading until end of file; the size from fstat only reserves memory, so a file
 * that reports zero bytes still comes back whole.
 */
#include "agents/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/common/scoped_fd.h"

namespace agent {

Status ReadFile(const std::string& path, std::string* out) {
  out->clear();
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Status::FromErrno(errno, "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes appended in earlier rounds are dropped, so an error leaves *out empty.
      out->clear();
      return Status::FromErrno(errno, "read " + path);
    }
    if (n == 0) return Status();
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace agent
