// Sockets on the loopback interface for tests: a listener on a free port
// (to be connected to, or to hold the port taken) and a connection to a
// port. Each returns an invalid ScopedFd when the system refuses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "agents/common/base/scoped_fd.h"

namespace agent::testing {

// Listens on 127.0.0.1 at a port the system picks (*port), with backlog.
inline ScopedFd ListenOnLoopback(int* port, int backlog = 1) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ScopedFd();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port.
inline ScopedFd ConnectToLoopback(int port) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ScopedFd();
  return fd;
}

}  // namespace agent::testing
