// Many threads on one Client at once. The server is a minimal HTTP/1.1
// responder inside the test, so that the test stands alone under
// ThreadSanitizer; the full server is exercised in tests/client_test.cc.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/client.h"
#include "agents/common/pipeline/event.h"
#include "tests/support/event_testing.h"

namespace agent {
namespace {

using testing::NewEvent;

// The cancel signal of requests that are never cut short.
const StopSignal& Never() {
  static StopSignal never;
  return never;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Answers every request on loopback with 200 and an empty body, keeping
// connections open, and counts requests and connections.
class TinyServer {
 public:
  TinyServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_.fd(), 64) != 0 ||
        getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TinyServer() {
    shutdown(listener_.fd(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    MutexLock l(&mu_);
    for (auto& c : conns_) shutdown(c->fd(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  std::string url() const {
    std::string url = "http://127.0.0.1:";
    url += std::to_string(port_);
    return url;
  }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_++;
      MutexLock l(&mu_);
      conns_.push_back(std::make_unique<Socket>(fd));
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    static constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string in;
    char buf[65536];
    for (;;) {
      size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("content-length:");
        size_t body = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
        if (in.size() >= head_end + 4 + body) {
          in.erase(0, head_end + 4 + body);
          requests_++;
          if (send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kOk - 1)) {
            return;
          }
          continue;
        }
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  // Constant after construction.
  const Socket listener_;
  int port_ = 0;
  std::thread acceptor_;

  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  Mutex mu_;
  std::vector<std::unique_ptr<Socket>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

TEST(ClientConcurrencyTest, ManyThreadsShareOneClientAndItsConnections) {
  // Compressed, each thread also has a compressor of its own.
  for (const char* compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    TinyServer server;
    // Built, not assigned: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // assigning a short literal to a std::string.
    Config cfg{.ServerURL = server.url(), .APIKey = "k", .AgentID = "a1", .Compression = compression};
    std::unique_ptr<Client> client;
    ASSERT_TRUE(NewClient(cfg, "linux", &client).ok());

    constexpr int kThreads = 8, kRounds = 40;
    std::vector<Event> batch;
    for (int i = 0; i < 5; i++) batch.push_back(NewEvent("journald", "test"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; r++) {
          Status s = r % 4 == 0 ? client->SendHeartbeat(Never()) : client->SendEvents(batch, Never());
          if (!s.ok()) {
            failures++;
            ADD_FAILURE() << s.message();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.requests(), kThreads * kRounds);
    EXPECT_LE(server.connections(), kThreads);
  }
}

}  // namespace
}  // namespace agent
