// ConnectProxy: a small HTTP proxy for the tests, listening on a free
// loopback port, that only tunnels. It answers "CONNECT 127.0.0.1:PORT
// HTTP/1.1" with 200 and then relays bytes both ways until either side
// closes; a CONNECT to anywhere but 127.0.0.1 gets 403 and any other method
// 405. Given credentials ("user:password") it wants them as Basic
// Proxy-Authorization and answers 407 without them.
//
// Ownership: the object owns its listener and one thread per connection;
// destroying it closes them all and joins the threads. Threads: any thread
// may read what it was asked; the proxy serves any number of clients.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"

namespace agent::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::string credentials = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool started() const { return port_ > 0; }
  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first line of every request, in arrival order.
  std::vector<std::string> Requests() const;
  // Every Proxy-Authorization value received ("" for a request without).
  std::vector<std::string> Authorizations() const;
  // How many tunnels it opened.
  int tunnels() const { return tunnels_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client);

  const std::string credentials_;
  ScopedFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  std::thread acceptor_;
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::vector<std::string> authorizations_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_ GUARDED_BY(mu_);
};

}  // namespace agent::testing
