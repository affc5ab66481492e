/*
 * Accepts connections on a loopback port and hands each to its own thread, which reads one request
 * head, records it, and then either answers with an error status or connects to the requested
 * loopback port and relays bytes both ways. The accepting thread and the connection threads watch
 * a shared stop flag, which the destructor sets before it joins them. One mutex guards the
 * recorded requests and the list of threads.
 */
#include "tests/support/connect_proxy.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace agent::testing {
namespace {

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would end
// the whole test process. send may take only part of the text, hence the loop.
void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Basic(const std::string& credentials) {
  // Base64 makes 4 characters of each started group of 3 bytes, and EVP_EncodeBlock adds a NUL,
  // hence the + 1: 5 bytes need 4 * 2 + 1 = 9, of which the resize below keeps 8.
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// The value of header name (given in lower case) in a request head, or "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t end = head.find("\r\n", at);
    // A colon beyond end belongs to a later line, so this one has no name to compare.
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    size_t v = colon + 1;
    while (v < end && head[v] == ' ') v++;
    return head.substr(v, end - v);
  }
  return "";
}

}  // namespace

ConnectProxy::ConnectProxy(std::string credentials) : credentials_(std::move(credentials)) {
  int port = 0;
  listener_ = ListenOnLoopback(&port, 64);
  if (listener_.get() < 0) return;
  port_ = port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // Wakes the acceptor out of accept4, where it would otherwise block without seeing stopping_. It
  // is joined first, so that connections_ no longer grows when it is taken below.
  if (listener_.get() >= 0) ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The threads are moved out under the lock but joined without it: Serve takes mu_ to record
    // its request, and joining while holding it could deadlock.
    MutexLock lock(&mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::vector<std::string> ConnectProxy::Requests() const {
  MutexLock lock(&mu_);
  return requests_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  MutexLock lock(&mu_);
  return authorizations_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    MutexLock lock(&mu_);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void ConnectProxy::Serve(int fd) {
  ScopedFd client(fd);
  // The request head, up to its blank line; a client that tunnels sends
  // nothing more before the answer.
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    // The 100 ms limit lets a silent client's thread notice stopping_, so the destructor's join
    // does not hang on it.
    struct pollfd p = {client.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (stopping_) return;
      continue;
    }
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::string authorization = HeaderValue(head, "proxy-authorization");
  {
    // Recorded before any check, so refused requests are listed too; one lock for both keeps their
    // indexes matching.
    MutexLock lock(&mu_);
    requests_.push_back(line);
    authorizations_.push_back(authorization);
  }
  const std::string prefix = "CONNECT 127.0.0.1:";
  if (line.rfind("CONNECT ", 0) != 0) {
    SendAll(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!credentials_.empty() && authorization != Basic(credentials_)) {
    SendAll(client.get(),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (line.rfind(prefix, 0) != 0) {
    SendAll(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  ScopedFd server = ConnectToLoopback(std::atoi(line.c_str() + prefix.size()));
  if (server.get() < 0) {
    SendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Counted before the 200 goes out, so a client that has its answer finds its tunnel in the
  // count.
  tunnels_++;
  SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
  // Anything the client sent after the head already belongs to the tunnel.
  SendAll(server.get(), std::string_view(head).substr(head.find("\r\n\r\n") + 4));
  struct pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up or error is passed to recv as well, which first yields any bytes left and then
      // returns 0 or less, ending the tunnel for both sides.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace agent::testing
