/*
 * Turns an open log file into whole lines, reading it a buffer at a time and carrying an
 * unfinished line over from one call to the next. Open checks the file and makes the reader, Seek
 * sets the place, and Next is called until it returns kEnd; a later call goes on with what was
 * appended since. Size, LineEndsBefore and HeadFingerprint leave the descriptor's offset alone, so
 * they can be asked between calls to Next.
 */
#include "agents/linux/audit/log_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace agent {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

ssize_t PreadFull(int fd, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

// Hashing stops after the line feed or at kHeadBytes, so the value holds while the file grows:
// "ab\n" and "ab\ncd" give the same result, and "ab" alone gives 0.
uint64_t FingerprintHead(std::string_view text) {
  size_t nl = text.substr(0, LogReader::kHeadBytes).find('\n');
  if (nl != std::string_view::npos) {
    text = text.substr(0, nl + 1);
  } else if (text.size() >= LogReader::kHeadBytes) {
    text = text.substr(0, LogReader::kHeadBytes);
  } else {
    return 0;
  }
  // FNV-1a: stable across builds and versions, as a saved fingerprint must be.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // 0 means no fingerprint yet, so a hash that comes out as 0 is returned as 1.
  return h == 0 ? 1 : h;
}

Status LogReader::Open(Env* env, const std::string& path, std::unique_ptr<LogReader>* out) {
  ScopedFd fd;
  if (Status s = env->OpenForReading(path, &fd); !s.ok()) return s;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) {
    return Status::Error(path + " is not a regular file (" + KindOf(st.st_mode) + ")");
  }
  out->reset(new LogReader(path, std::move(fd), st));
  return Status();
}

LogReader::LogReader(std::string path, ScopedFd fd, const struct stat& st)
    : path_(std::move(path)), fd_(std::move(fd)), id_(FileId::Of(st)) {}

void LogReader::Seek(int64_t offset) {
  (void)::lseek(fd_.get(), offset, SEEK_SET);
  position_ = offset;
  // Bytes still buffered come from the old place and would otherwise be returned as lines of the
  // new one.
  begin_ = end_ = 0;
  DropFragment();
}

void LogReader::DropFragment() {
  partial_.clear();
  skipping_ = 0;
}

LogReader::Read LogReader::Next(std::string_view* line, int64_t* skipped) {
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_ + begin_;
      const size_t avail = end_ - begin_;
      const void* nl = std::memchr(start, '\n', avail);
      if (nl != nullptr) {
        const size_t len = static_cast<const char*>(nl) - start + 1;
        begin_ += len;
        // len counts the line feed and the limit does not, so a line of exactly kMaxLine bytes
        // still passes. At most one of skipping_ and partial_ is in use, so their sum with len is
        // the whole length: 70 bytes passed over and 31 here give 101.
        if (skipping_ > 0 || partial_.size() + len - 1 > kMaxLine) {
          *skipped = skipping_ + static_cast<int64_t>(partial_.size() + len);
          DropFragment();
          return Read::kSkipped;
        }
        if (partial_.empty()) {
          *line = std::string_view(start, len);
        } else {
          partial_.append(start, len);
          // The swap keeps the text alive in line_ for the caller, while partial_ is free to
          // collect the next line.
          line_.swap(partial_);
          partial_.clear();
          *line = line_;
        }
        return Read::kLine;
      }
      if (skipping_ > 0) {
        skipping_ += static_cast<int64_t>(avail);
      } else if (partial_.size() + avail > kMaxLine) {
        // Too long to ship: only its length is kept from here on.
        skipping_ = static_cast<int64_t>(partial_.size() + avail);
        partial_.clear();
        partial_.shrink_to_fit();
      } else {
        partial_.append(start, avail);
      }
      begin_ = end_ = 0;
    }
    ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    // partial_ and skipping_ stay as they are, so a line half read now is completed once more data
    // arrives.
    if (n <= 0) return Read::kEnd;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    position_ += n;
  }
}

int64_t LogReader::Size() const {
  struct stat st;
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t LogReader::ModifiedNs() const {
  struct stat st;
  return ::fstat(fd_.get(), &st) == 0 ? agent::ModifiedNs(st) : -1;
}

bool LogReader::LineEndsBefore(int64_t offset) const {
  if (offset <= 0) return true;
  char c;
  return PreadFull(fd_.get(), &c, 1, offset - 1) == 1 && c == '\n';
}

uint64_t LogReader::HeadFingerprint() const {
  char head[kHeadBytes];
  ssize_t n = PreadFull(fd_.get(), head, sizeof head, 0);
  if (n <= 0) return 0;
  return FingerprintHead(std::string_view(head, static_cast<size_t>(n)));
}

}  // namespace agent
