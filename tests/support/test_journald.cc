/*
 * Gives tests a journald to write to: the one already running on the host, or a child started here
 * with rate limiting off. child_ tells the two cases apart: while it is null, the destructor and
 * Restart leave the host's journald alone. Send speaks the native protocol over a Unix datagram
 * socket, and Listens uses the same Connect to probe whether anyone is receiving.
 */
#include "tests/support/test_journald.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "tests/support/agent_process.h"

namespace agent::testing {

namespace {

constexpr char kNativeSocket[] = "/run/systemd/journal/socket";
constexpr char kDropInDir[] = "/run/systemd/journald.conf.d";
constexpr char kDropIn[] = "/run/systemd/journald.conf.d/50-agent-tests.conf";

// The caller owns the descriptor returned. On -1 the reason is in errno, which Send turns into its
// Status; that is why the length check sets errno itself.
int Connect(const std::string& socket = kNativeSocket) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL: with its 108 bytes on Linux, the longest path is 107
  // characters.
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(addr.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AnotherJournaldRuns() {
  std::unique_ptr<Subprocess> pgrep;
  // The kernel cuts process names to 15 characters, so systemd-journald shows up without its last
  // letter and -x has to match the short form.
  Subprocess::Options o{.argv = {"pgrep", "-x", "systemd-journal"}, .stdout_mode = Subprocess::Stream::kNull};
  return Subprocess::Start(o, &pgrep).ok() && pgrep->Wait() == 0;
}

}  // namespace

TestJournald::TestJournald() {
  if (AnotherJournaldRuns() && WaitFor(Listens, std::chrono::seconds(10))) return;
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  // Tests write bursts of thousands of entries; the default limit (10000 in
  // 30 s) would drop some and make them look lost.
  ::mkdir(kDropInDir, 0755);
  // Written before Start, since journald reads its configuration when it starts.
  std::ofstream(kDropIn) << "[Journal]\nRateLimitIntervalSec=0\n";
  Start();
}

TestJournald::~TestJournald() {
  if (child_ == nullptr) return;
  child_->Signal(SIGTERM);
  int status;
  if (!child_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status)) {
    child_->Signal(SIGKILL);
  }
  child_.reset();
  ::unlink(kDropIn);
}

bool TestJournald::Start() {
  Subprocess::Options o{.argv = {"/lib/systemd/systemd-journald"}, .stdout_mode = Subprocess::Stream::kNull};
  if (!Subprocess::Start(o, &child_).ok()) {
    child_.reset();
    return false;
  }
  return WaitFor(Listens, std::chrono::seconds(10));
}

bool TestJournald::Restart() {
  if (child_ == nullptr) return false;
  child_->Signal(SIGKILL);
  // The old process must be gone before the new one takes over the socket.
  child_->Wait();
  child_.reset();
  return Start();
}

// Connecting a datagram socket fails when nobody has the other end open, even if the socket's file
// is still there, so success means a receiver exists.
bool TestJournald::Listens() {
  int fd = Connect();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Status TestJournald::Send(const Fields& fields, const std::string& socket) {
  std::string datagram;
  for (const auto& [name, value] : fields) {
    bool binary = false;
    // A newline would end a plain NAME=value field early, so a value with any byte below 0x20,
    // tabs included, goes in the length-prefixed form. "a\nb" is sent as the name, a newline, the
    // 8-byte length 3, the three bytes and a newline.
    for (unsigned char c : value) binary |= c < 0x20;
    datagram += name;
    if (binary) {
      datagram += '\n';
      uint64_t n = value.size();  // little-endian on the hosts we run on
      datagram.append(reinterpret_cast<const char*>(&n), sizeof n);
      datagram += value;
      datagram += '\n';
    } else {
      datagram += "=" + value + "\n";
    }
  }
  int fd = Connect(socket);
  if (fd < 0) return Status::FromErrno(errno, "connect journald");
  ssize_t n = ::send(fd, datagram.data(), datagram.size(), 0);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(datagram.size())) return Status::FromErrno(err, "send to journald");
  return Status();
}

}  // namespace agent::testing
