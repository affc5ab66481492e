// event-server: a development event server for linux-agent.
//
// Accepts the agent's two endpoints, POST <prefix>/v1/events and
// POST <prefix>/v1/heartbeat (any path prefix), checks the bearer key and
// writes what it receives to files: each event of a batch as one line, the
// raw bytes of that array element, in arrival order; each heartbeat body as
// one line. Files are flushed after every request, so a reader never sees a
// partial line.
//
// A body sent with "Content-Encoding: gzip" is inflated first and then
// handled as a plain one, so what is stored is the same either way. It must
// be whole gzip members (one, or several one after the other, as `gzip`
// writes them), each ending with its CRC-32 and length, and nothing after
// them; anything else is a 400. Any other content coding but "identity" is
// a 415. --max-body-bytes applies to the body as it came over the wire,
// compressed or not, as a proxy's body limit would; --max-inflated-bytes
// (64 MiB unless set) bounds what a gzip body inflates to, so that a small
// body cannot take the server's memory (a gzip bomb): inflating stops at
// the bound and the request is answered with 413.
//
// A control interface on the same port (loopback clients only, no key)
// reports counters and injects faults for tests and demos:
//   GET  /control/stats          {"events":N,"batches":N,"heartbeats":N,
//                                 "requests":N,"rejected":N,"connections":N,
//                                 "event_bytes":N}
//                                (rejected: answered 400, 401, 413 or 415;
//                                connections: distinct client connections
//                                that carried agent requests; event_bytes:
//                                the bodies of the batches stored, as they
//                                came over the wire)
//   GET  /control/last-headers   headers of the last agent request, names in
//                                lower case, plus ":method" and ":path"
//   POST /control/fail?status=S&count=N     answer S without storing
//        [&retry_after=V]                   with "Retry-After: V" (seconds
//                                           or an HTTP date, as given)
//   POST /control/delay?ms=M&count=N        store, then wait M ms to answer
//   POST /control/hang?count=N              never answer; hold the
//                                           connection until the client
//                                           gives up
//   POST /control/redirect?to=URL&count=N   307 to URL + request path
//   POST /control/reset?count=N             close without answering
//   POST /control/clear                     drop all pending faults and
//                                           zero the counters
// Each fault applies to the next N agent requests (events or heartbeats;
// count defaults to 1);
// with several pending, reset wins over hang, hang over redirect, redirect
// over fail, and delay combines with a stored answer.
//
// Stops on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <immintrin.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agents/common/base/mutex.h"
#include "simdjson.h"

namespace {

using agent::CondVar;
using agent::Mutex;
using agent::MutexLock;

constexpr char kUsage[] =
    "usage: event-server --api-key-file FILE [options]\n"
    "\n"
    "A development event server for linux-agent.\n"
    "\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8080);\n"
    "                         port 0 picks a free port\n"
    "  --api-key-file FILE    file holding the bearer key the agent must send\n"
    "                         (required; one line, kept off the command line)\n"
    "  --tls-cert FILE        serve HTTPS with this certificate (PEM)...\n"
    "  --tls-key FILE         ...and this private key (PEM)\n"
    "  --tls-client-ca FILE   with --tls-cert: require a client certificate\n"
    "                         issued by a CA of this PEM file\n"
    "  --events-out FILE      append received events, one JSON object per\n"
    "                         line; - for standard output\n"
    "  --heartbeats-out FILE  append received heartbeat bodies, one per line\n"
    "  --port-file FILE       write the bound port to FILE once listening\n"
    "  --requests-out FILE    append a line per agent request as it arrives:\n"
    "                         milliseconds since the Unix epoch and the path\n"
    "  --threads N            serve N connections at once (default 32); a\n"
    "                         fleet of agents keeps one or more open each\n"
    "  --max-body-bytes N     refuse agent requests whose body is larger than\n"
    "                         N bytes with 413 Payload Too Large (default: no\n"
    "                         limit), as servers behind a body limit do; a\n"
    "                         gzip body counts as sent, compressed\n"
    "  --max-inflated-bytes N refuse gzip bodies that inflate to more than N\n"
    "                         bytes with 413, inflating no further (default:\n"
    "                         67108864, 64 MiB)\n"
    "  --print                show each event (time, channel, provider, message\n"
    "                         or audit record type) and heartbeat as a line on\n"
    "                         standard output as it arrives\n"
    "  --quiet                do not log each request to standard error\n"
    "  --help                 show this text\n"
    "\n"
    "Bodies sent with Content-Encoding: gzip are inflated, then stored as\n"
    "plain ones; a body that is not whole gzip is refused with 400, one that\n"
    "inflates past --max-inflated-bytes with 413, another content coding\n"
    "with 415.\n"
    "\n"
    "Prints \"listening on HOST:PORT\" once ready. The control endpoints\n"
    "under /control/ (stats, last-headers, fail, delay, hang, redirect,\n"
    "reset, clear) answer loopback clients only; the switches are POSTs\n"
    "with an empty body, e.g.\n"
    "  curl -d '' 'http://127.0.0.1:8080/control/fail?status=503&count=2'\n";

struct Flags {
  std::string listen = "127.0.0.1:8080";
  std::string api_key_file;
  std::string api_key;  // read from api_key_file
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  std::string events_out;
  std::string heartbeats_out;
  std::string port_file;
  std::string max_body_text;
  std::string requests_out;
  std::string threads_text;
  size_t threads = 32;
  size_t max_body = 0;  // 0: no limit
  std::string max_inflated_text;
  size_t max_inflated = 64 << 20;
  bool quiet = false;
  bool print = false;
};

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "event-server: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  struct Option {
    const char* name;
    std::string* value;
  };
  const Option options[] = {
      {"--listen", &f.listen},         {"--api-key-file", &f.api_key_file},
      {"--tls-cert", &f.tls_cert},     {"--tls-key", &f.tls_key},
      {"--events-out", &f.events_out}, {"--heartbeats-out", &f.heartbeats_out},
      {"--port-file", &f.port_file},   {"--max-body-bytes", &f.max_body_text},
      {"--max-inflated-bytes", &f.max_inflated_text},
      {"--requests-out", &f.requests_out}, {"--threads", &f.threads_text},
      {"--tls-client-ca", &f.tls_client_ca},
  };
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--quiet" || arg == "--print") {
      (arg == "--quiet" ? f.quiet : f.print) = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    const Option* found = nullptr;
    for (const Option& o : options) {
      if (arg == o.name) found = &o;
    }
    if (found == nullptr) UsageError("unknown flag " + arg);
    if (!has_value) {
      if (i + 1 >= argc) UsageError("flag " + arg + " needs a value");
      value = argv[++i];
    }
    *found->value = value;
  }
  if (f.api_key_file.empty()) UsageError("--api-key-file is required");
  std::ifstream key_in(f.api_key_file, std::ios::binary);
  if (!key_in) UsageError("cannot read " + f.api_key_file);
  std::getline(key_in, f.api_key);
  if (!f.api_key.empty() && f.api_key.back() == '\r') f.api_key.pop_back();
  if (f.api_key.empty()) UsageError(f.api_key_file + " holds no key");
  if (!f.max_body_text.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(f.max_body_text.c_str(), &end, 10);
    if (*end != '\0' || n == 0 || f.max_body_text[0] == '-') UsageError("--max-body-bytes wants a positive number");
    f.max_body = static_cast<size_t>(n);
  }
  if (!f.max_inflated_text.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(f.max_inflated_text.c_str(), &end, 10);
    if (*end != '\0' || n == 0 || f.max_inflated_text[0] == '-') {
      UsageError("--max-inflated-bytes wants a positive number");
    }
    f.max_inflated = static_cast<size_t>(n);
  }
  if (!f.threads_text.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(f.threads_text.c_str(), &end, 10);
    if (*end != '\0' || n == 0 || n > 4096 || f.threads_text[0] == '-') UsageError("--threads wants 1 to 4096");
    f.threads = static_cast<size_t>(n);
  }
  if (f.tls_cert.empty() != f.tls_key.empty()) {
    UsageError("--tls-cert and --tls-key go together");
  }
  if (!f.tls_client_ca.empty() && f.tls_cert.empty()) UsageError("--tls-client-ca needs --tls-cert");
  return f;
}

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// A connection's socket as httplib reads requests from it and writes
// answers to it. httplib's own stream receives at most 4 KiB at a time and
// polls before every receive and send, so a batch of events took dozens of
// system calls; this one receives whatever has arrived, up to its buffer's
// size, in one blocking receive. It lasts as long as the connection, so
// bytes of the next request that came early wait for it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms),
        buffer_(new char[kBufferSize]) {
    // Receives block, for read_timeout_ms at most.
    timeval tv{read_timeout_ms / 1000, (read_timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Address(getpeername, &remote_ip_, &remote_port_);
    Address(getsockname, &local_ip_, &local_port_);
  }

  // Whether the next request has begun to arrive (or the peer has closed,
  // which its first read then finds) before timeout_ms pass or the server
  // stops listening.
  bool WaitForRequest(const std::atomic<int>& listener, int timeout_ms) const {
    if (begin_ < end_) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (listener != INVALID_SOCKET) {
      if (Poll(POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return begin_ < end_ || Poll(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return Poll(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // httplib reads the request line and headers a byte at a time.
    if (size == 1 && begin_ < end_) {
      *ptr = buffer_[begin_++];
      return 1;
    }
    if (begin_ == end_) {
      ssize_t n = Receive();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.get() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes all of it or fails: httplib does not always look for a short
  // write.
  ssize_t write(const char* ptr, size_t size) override {
    for (size_t done = 0; done < size;) {
      ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EINTR && !(errno == EAGAIN && Poll(POLLOUT, write_timeout_ms_))) {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  int socket() const override { return fd_; }

 private:
  static constexpr size_t kBufferSize = 128 << 10;

  ssize_t Receive() {
    for (;;) {
      ssize_t n = recv(fd_, buffer_.get(), kBufferSize, 0);
      if (n >= 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return n;
      }
      if (errno != EINTR) return -1;
    }
  }

  bool Poll(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    int rc;
    do {
      rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  // The numeric address and port, as httplib gives them to handlers.
  void Address(int (*name)(int, sockaddr*, socklen_t*), std::string* ip, int* port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    *port = -1;
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    if (a.ss_family == AF_INET) {
      *port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    } else if (a.ss_family == AF_INET6) {
      *port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    } else {
      return;
    }
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      *ip = host;
    }
  }

  const int fd_;
  const int read_timeout_ms_;
  const int write_timeout_ms_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;  // the received bytes not yet read
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
};

// httplib's plain HTTP server with its connections read through
// ConnectionStream; the requests are parsed and routed by httplib as
// before. HTTPS keeps httplib's own server.
class PlainServer final : public httplib::Server {
 private:
  // Runs on a worker thread for each accepted connection; as httplib's own,
  // serves requests until the client closes, keeps it idle too long, or the
  // server stops, and then closes the socket.
  bool process_and_close_socket(int sock) override {
    auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    ConnectionStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                            ms(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; left--) {
      if (!stream.WaitForRequest(svr_sock_, ms(keep_alive_timeout_sec_, 0))) break;
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }
};

enum class Inflated { kWhole, kBroken, kTooLarge };

// Inflates a gzip body into *out: whole members, one after the other, each
// checked against its CRC-32 and length, and nothing after the last. A body
// cut short anywhere, its trailer included, is broken. Inflating stops as
// soon as the output would pass limit bytes.
Inflated Gunzip(std::string_view in, size_t limit, std::string* out) {
  if (in.size() > UINT_MAX) return Inflated::kBroken;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Inflated::kBroken;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  Inflated result = Inflated::kBroken;
  for (;;) {
    char chunk[1 << 16];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - z.avail_out;
    if (produced > limit - out->size()) {
      result = Inflated::kTooLarge;
      break;
    }
    out->append(chunk, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        result = Inflated::kWhole;
        break;
      }
      if (inflateReset(&z) != Z_OK) break;
    } else if (rc != Z_OK) {
      // Z_BUF_ERROR: the input ended inside a member.
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// The content coding of the request being routed on this thread, taken
// away from httplib before it reads the body (see TakeContentEncoding).
thread_local std::string request_encoding;

// httplib's server inflates a gzip body by itself and does not check that
// the stream ends (a body cut short in its trailer passes), and it cannot
// be told not to. Taking the header away before the body is read leaves
// the raw bytes for the handler, which inflates them strictly. Runs before
// every request's body is read, on the thread that then handles it.
httplib::Server::HandlerResponse TakeContentEncoding(const httplib::Request& req, httplib::Response&) {
  request_encoding = req.get_header_value("Content-Encoding");
  // Content codings are named without regard to case.
  for (char& c : request_encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The request object is the server's own, not const: httplib hands it
  // over as const only.
  const_cast<httplib::Request&>(req).headers.erase("Content-Encoding");
  return httplib::Server::HandlerResponse::Unhandled;
}

// A bracket or brace: '[' and '{', ']' and '}' differ only in the 0x20 bit.
inline bool IsNesting(unsigned char c) { return (c | 0x20) == '{' || (c | 0x20) == '}'; }

// The first i from `from` on where p[at[i]] is a bracket or a brace, or n
// if there is none; at holds n positions in p, each a structural character
// of valid JSON (there are about four to each member of an object, and only
// containers nest).
size_t NextNesting(const char* p, const uint32_t* at, size_t from, size_t n) {
  size_t i = from;
  while (i < n && !IsNesting(static_cast<unsigned char>(p[at[i]]))) i++;
  return i;
}

// The same, eight positions at a time. Each gather reads four bytes from a
// position, which the parser's padding after the text allows.
__attribute__((target("avx2"))) size_t NextNestingAvx2(const char* p, const uint32_t* at, size_t from,
                                                      size_t n) {
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  const __m256i case_bit = _mm256_set1_epi32(0x20);
  const __m256i open = _mm256_set1_epi32('{');
  const __m256i close = _mm256_set1_epi32('}');
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    __m256i positions = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
    __m256i bytes = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), positions, 1);
    bytes = _mm256_and_si256(_mm256_or_si256(bytes, case_bit), low_byte);
    __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi32(bytes, open), _mm256_cmpeq_epi32(bytes, close));
    if (int mask = _mm256_movemask_ps(_mm256_castsi256_ps(hit)); mask != 0) return i + __builtin_ctz(mask);
  }
  return NextNesting(p, at, i, n);
}

// Whether text is a JSON array whose elements are all objects; if so, adds
// the raw bytes of each element to *elements. The parser reads the text in
// place, so text gets room for its padding. Having validated the text, the
// parser holds the position of every structural character outside strings
// (brackets, braces, commas, colons, the first byte of each value), so the
// elements are found by following the nesting over those positions alone
// instead of reading every byte of the text again.
bool SplitArrayOfObjects(std::string* text, std::vector<std::string_view>* elements) {
  thread_local simdjson::dom::parser parser;
  text->reserve(text->size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element doc;
  if (parser.parse(text->data(), text->size(), /*realloc_if_needed=*/false).get(doc) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element e : array) {
    if (!e.is_object()) return false;
  }
  static const auto next_nesting = __builtin_cpu_supports("avx2") ? NextNestingAvx2 : NextNesting;
  const char* p = text->data();
  const simdjson::internal::dom_parser_implementation& indexed = *parser.implementation;
  const uint32_t* at = indexed.structural_indexes.get();
  const size_t n = indexed.n_structural_indexes;
  int depth = 0;
  uint32_t start = 0;
  for (size_t i = next_nesting(p, at, 0, n); i < n; i = next_nesting(p, at, i + 1, n)) {
    char c = p[at[i]];
    if (c == '{' || c == '[') {
      if (++depth == 2) start = at[i];
    } else if (--depth == 1) {
      elements->emplace_back(p + start, at[i] + 1 - start);
    }
  }
  return true;
}

// Rewrites the text that holds elements, in place, into the lines to
// store: each element's bytes and a newline. Elements only ever move
// towards the front, past at least the separator before them, so nothing
// is overwritten before it has been moved; in the usual body, "[e1,e2]",
// each is already where it belongs and only the separators change.
std::string_view ToLines(const std::vector<std::string_view>& elements) {
  if (elements.empty()) return {};
  char* first = const_cast<char*>(elements.front().data());
  char* out = first;
  for (std::string_view e : elements) {
    if (e.data() != out) std::memmove(out, e.data(), e.size());
    out += e.size();
    *out++ = '\n';
  }
  return {first, static_cast<size_t>(out - first)};
}

// Writes all of data to fd, as one write(2) unless the file takes less.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The descriptor of the connection that carries req. httplib does not hand
// it to handlers, so it is found by its addresses among the process's
// sockets.
int ConnectionFd(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int result = -1;
  while (dirent* d = readdir(dir)) {
    int fd = std::atoi(d->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    auto port_and_addr = [](const sockaddr_storage& a, int* port, std::string* addr) {
      char buf[INET6_ADDRSTRLEN] = "";
      if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        *port = ntohs(in->sin_port);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      } else if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        *port = ntohs(in6->sin6_port);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      } else {
        *port = -1;
      }
      *addr = buf;
    };
    int local_port, peer_port;
    std::string local_addr, peer_addr;
    port_and_addr(local, &local_port, &local_addr);
    port_and_addr(peer, &peer_port, &peer_addr);
    if (local_port == req.local_port && peer_port == req.remote_port &&
        peer_addr == req.remote_addr) {
      result = fd;
      break;
    }
  }
  closedir(dir);
  return result;
}

// One line a person reads at a glance, for --print: the time received, the
// channel, the provider, and the message (journal) or record type (audit).
std::string Summary(std::string_view element) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object event;
  if (parser.parse(element.data(), element.size()).get(event) != simdjson::SUCCESS) {
    return std::string(element);
  }
  auto text = [&](const char* key) -> std::string_view {
    std::string_view v;
    if (event[key].get(v) != simdjson::SUCCESS) return {};
    return v;
  };
  std::string_view channel = text("Channel");
  std::string_view what = channel == "auditd" ? text("type") : text("MESSAGE");
  if (channel == "auditd" && what.empty()) what = text("AuditRaw");
  char head[64];
  std::snprintf(head, sizeof head, "%-9.*s ", static_cast<int>(channel.size()), channel.data());
  std::string line = head;
  line.append(text("Provider"));
  line += ": ";
  line.append(what.substr(0, 160));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

std::string ClockNow() {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
  return buf;
}

bool IsLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

int64_t ParamInt(const httplib::Request& req, const char* name, int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return std::strtoll(req.get_param_value(name).c_str(), nullptr, 10);
}

class EventServer {
 public:
  explicit EventServer(const Flags& flags) : flags_(flags) {}

  ~EventServer() {
    if (events_out_ > STDOUT_FILENO) close(events_out_);
    if (heartbeats_out_ > STDOUT_FILENO) close(heartbeats_out_);
    if (requests_out_ > STDOUT_FILENO) close(requests_out_);
  }

  bool OpenOutputs() {
    return Open(flags_.events_out, &events_out_) && Open(flags_.heartbeats_out, &heartbeats_out_) &&
           Open(flags_.requests_out, &requests_out_);
  }

  void Register(httplib::Server* server) {
    server->set_pre_routing_handler(TakeContentEncoding);
    // The body is read into a buffer of the thread's own, sized once from
    // Content-Length and kept for its next request, and then rewritten in
    // place into the lines to store.
    server->Post(R"(.*/v1/events)", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& read) {
      HandleAgent(req, read, res, /*events=*/true);
    });
    server->Post(R"(.*/v1/heartbeat)", [this](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& read) {
      HandleAgent(req, read, res, /*events=*/false);
    });
    server->Get("/control/stats", [this](const httplib::Request& req, httplib::Response& res) {
      if (!AllowControl(req, res)) return;
      MutexLock l(&mu_);
      res.set_content("{\"events\":" + std::to_string(events_) +
                          ",\"batches\":" + std::to_string(batches_) +
                          ",\"heartbeats\":" + std::to_string(heartbeats_) +
                          ",\"requests\":" + std::to_string(requests_) +
                          ",\"rejected\":" + std::to_string(rejected_) +
                          ",\"connections\":" + std::to_string(connections_.size()) +
                          ",\"event_bytes\":" + std::to_string(event_bytes_) + "}",
                      "application/json");
    });
    server->Get("/control/last-headers", [this](const httplib::Request& req, httplib::Response& res) {
      if (!AllowControl(req, res)) return;
      res.set_content(LastHeadersJson(), "application/json");
    });
    server->Post(R"(/control/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!AllowControl(req, res)) return;
      HandleControl(req.matches[1].str(), req, res);
    });
  }

  // Ends every held connection so that the server can stop.
  void Stop() {
    MutexLock l(&mu_);
    stopping_ = true;
    stop_cv_.SignalAll();
  }

 private:
  enum class Fault { kNone, kReset, kHang, kRedirect, kFail };

  static bool Open(const std::string& path, int* out) {
    if (path.empty()) return true;
    if (path == "-") {
      *out = STDOUT_FILENO;
      return true;
    }
    *out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (*out < 0) {
      std::fprintf(stderr, "event-server: open %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  bool AllowControl(const httplib::Request& req, httplib::Response& res) {
    if (IsLoopback(req.remote_addr)) return true;
    res.status = 403;
    res.set_content("control is for loopback clients only\n", "text/plain");
    return false;
  }

  void HandleControl(const std::string& what, const httplib::Request& req,
                     httplib::Response& res) {
    int64_t count = ParamInt(req, "count", 1);
    MutexLock l(&mu_);
    if (what == "fail") {
      fail_status_ = static_cast<int>(ParamInt(req, "status", 503));
      fail_retry_after_ = req.get_param_value("retry_after");
      fail_count_ = count;
    } else if (what == "delay") {
      delay_ms_ = ParamInt(req, "ms", 0);
      delay_count_ = count;
    } else if (what == "hang") {
      hang_count_ = count;
    } else if (what == "redirect") {
      redirect_to_ = req.get_param_value("to");
      redirect_count_ = count;
    } else if (what == "reset") {
      reset_count_ = count;
    } else if (what == "clear") {
      fail_count_ = delay_count_ = hang_count_ = redirect_count_ = reset_count_ = 0;
      events_ = batches_ = heartbeats_ = requests_ = rejected_ = event_bytes_ = 0;
      connections_.clear();
    } else {
      res.status = 404;
      res.set_content("unknown control " + what + "\n", "text/plain");
      return;
    }
    res.set_content("ok\n", "text/plain");
  }

  // Takes the fault that applies to the next agent request, if any.
  Fault TakeFault() REQUIRES(mu_) {
    auto take = [](int64_t* count) {
      if (*count <= 0) return false;
      --*count;
      return true;
    };
    if (take(&reset_count_)) return Fault::kReset;
    if (take(&hang_count_)) return Fault::kHang;
    if (take(&redirect_count_)) return Fault::kRedirect;
    if (take(&fail_count_)) return Fault::kFail;
    return Fault::kNone;
  }

  // Keeps a copy of the request's headers, in strings reused from one
  // request to the next; they become JSON only when asked for.
  void RecordHeaders(const httplib::Request& req) REQUIRES(mu_) {
    last_header_count_ = 0;
    PutHeader(":method", req.method);
    PutHeader(":path", req.path);
    if (!request_encoding.empty()) PutHeader("content-encoding", request_encoding);
    for (const auto& [name, value] : req.headers) {
      // httplib files the peer's addresses among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      PutHeader(name, value);
    }
  }
  void PutHeader(std::string_view name, std::string_view value) REQUIRES(mu_) {
    const size_t n = last_header_count_++;
    if (n == last_headers_.size()) last_headers_.emplace_back();
    last_headers_[n].first.assign(name);
    last_headers_[n].second.assign(value);
  }

  std::string LastHeadersJson() {
    MutexLock l(&mu_);
    std::string json = "{";
    for (size_t i = 0; i < last_header_count_; i++) {
      if (i > 0) json.push_back(',');
      std::string name = last_headers_[i].first;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      AppendJsonString(name, &json);
      json.push_back(':');
      AppendJsonString(last_headers_[i].second, &json);
    }
    json.push_back('}');
    return json;
  }

  bool Authorized(const httplib::Request& req) const {
    std::string want = "Bearer " + flags_.api_key;
    std::string got = req.get_header_value("Authorization");
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }

  void HandleAgent(const httplib::Request& req, const httplib::ContentReader& read,
                   httplib::Response& res, bool events) {
    const std::string encoding = request_encoding;
    thread_local std::string body;
    body.clear();
    size_t expected = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    body.reserve(std::min<size_t>(expected, 64 << 20) + simdjson::SIMDJSON_PADDING);
    if (!read([](const char* data, size_t n) {
          body.append(data, n);
          return true;
        })) {
      res.status = 400;
      return;
    }
    thread_local std::string inflated;
    inflated.clear();
    HandleBody(req, encoding, &body, &inflated, res, events);
    // A rare huge body does not pin its memory to the thread, whatever the
    // answer was.
    for (std::string* kept : {&body, &inflated}) {
      if (kept->capacity() > (16 << 20)) std::string().swap(*kept);
    }
  }

  // wire: the body as it came; inflated: where a gzip body is inflated to.
  void HandleBody(const httplib::Request& req, const std::string& encoding, std::string* wire,
                  std::string* inflated, httplib::Response& res, bool events) {
    Fault fault;
    int fail_status;
    std::string fail_retry_after;
    std::string redirect_to;
    int64_t delay_ms = 0;
    std::string connection = req.remote_addr + " " + std::to_string(req.remote_port);
    if (requests_out_ >= 0) {
      // One write(2) with O_APPEND: lines of requests side by side never mix.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      WriteAll(requests_out_, std::to_string(ms) + " " + req.path + "\n");
    }
    {
      MutexLock l(&mu_);
      requests_++;
      connections_.insert(std::move(connection));
      RecordHeaders(req);
      fault = TakeFault();
      fail_status = fail_status_;
      fail_retry_after = fail_retry_after_;
      redirect_to = redirect_to_;
    }
    switch (fault) {
      case Fault::kReset:
        if (int fd = ConnectionFd(req); fd >= 0) shutdown(fd, SHUT_RDWR);
        LogRequest(req, 0, "connection reset");
        return;
      case Fault::kHang:
        Hang(req);
        LogRequest(req, 0, "hung up");
        return;
      case Fault::kRedirect:
        res.status = 307;
        res.set_header("Location", redirect_to + req.path);
        LogRequest(req, res.status, "redirected");
        return;
      case Fault::kFail:
        res.status = fail_status;
        if (!fail_retry_after.empty()) res.set_header("Retry-After", fail_retry_after);
        LogRequest(req, res.status, "injected failure");
        return;
      case Fault::kNone:
        break;
    }
    if (!Authorized(req)) {
      Reject(req, res, 401, "bad or missing bearer key\n");
      return;
    }
    if (flags_.max_body > 0 && wire->size() > flags_.max_body) {
      Reject(req, res, 413, "body larger than --max-body-bytes\n");
      return;
    }
    if (encoding == "gzip") {
      switch (Gunzip(*wire, flags_.max_inflated, inflated)) {
        case Inflated::kWhole:
          break;
        case Inflated::kBroken:
          Reject(req, res, 400, "body is not whole gzip\n");
          return;
        case Inflated::kTooLarge:
          Reject(req, res, 413, "gzip body inflates to more than --max-inflated-bytes\n");
          return;
      }
    } else if (!encoding.empty() && encoding != "identity") {
      Reject(req, res, 415, "content coding is not gzip\n");
      return;
    }
    std::string& body = encoding == "gzip" ? *inflated : *wire;
    const size_t body_size = body.size();
    thread_local std::vector<std::string_view> elements;
    elements.clear();
    if (events && !SplitArrayOfObjects(&body, &elements)) {
      Reject(req, res, 400, "body is not a JSON array of objects\n");
      return;
    }
    std::string shown;
    if (flags_.print) {
      std::string now = ClockNow();
      if (events) {
        for (std::string_view e : elements) shown += now + Summary(e) + "\n";
      } else {
        shown = now + "heartbeat " + body + "\n";
      }
    }
    const int fd = events ? events_out_ : heartbeats_out_;
    std::string_view lines;
    if (fd < 0) {
      // Nothing is stored.
    } else if (events) {
      lines = ToLines(elements);
    } else {
      body.push_back('\n');
      lines = body;
    }
    {
      // Each append to a file of our own is one write(2) with O_APPEND,
      // which lands whole after whatever is there, so requests on other
      // connections need not wait for it. Standard output may be a pipe,
      // which takes a large write in pieces, and --print goes through
      // stdio: those are written one request at a time.
      auto store = [&] {
        if (fd >= 0) WriteAll(fd, lines);
        if (!shown.empty()) {
          std::fwrite(shown.data(), 1, shown.size(), stdout);
          std::fflush(stdout);
        }
      };
      if (fd == STDOUT_FILENO || !shown.empty()) {
        MutexLock out(&out_mu_);
        store();
      } else {
        store();
      }
    }
    {
      // Counted once stored, so that a reader who sees the count finds the
      // lines in the file.
      MutexLock l(&mu_);
      if (events) {
        batches_++;
        events_ += static_cast<int64_t>(elements.size());
        event_bytes_ += static_cast<int64_t>(wire->size());
      } else {
        heartbeats_++;
      }
      if (delay_count_ > 0) {
        delay_count_--;
        delay_ms = delay_ms_;
      }
    }
    if (delay_ms > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
      MutexLock l(&mu_);
      while (!stopping_ && stop_cv_.WaitUntil(deadline)) {
      }
    }
    res.status = 200;
    if (flags_.quiet) return;
    LogRequest(req, res.status,
               (events ? "stored " + std::to_string(elements.size()) + " events, " + std::to_string(wire->size()) +
                             " bytes"
                       : std::string("heartbeat")) +
                   (encoding == "gzip" ? " gzip, " + std::to_string(body_size) + " inflated" : ""));
  }

  // Holds the request unanswered until the client closes the connection or
  // the server stops.
  void Hang(const httplib::Request& req) {
    int fd = ConnectionFd(req);
    MutexLock l(&mu_);
    while (!stopping_) {
      if (fd >= 0) {
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0) return;
      }
      stop_cv_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
  }

  void Reject(const httplib::Request& req, httplib::Response& res, int status,
              const char* why) {
    {
      MutexLock l(&mu_);
      rejected_++;
    }
    res.status = status;
    res.set_content(why, "text/plain");
    LogRequest(req, status, why);
  }

  void LogRequest(const httplib::Request& req, int status, const std::string& what) const {
    if (flags_.quiet) return;
    std::string line = req.method + " " + req.path + " " + std::to_string(status) + " " + what;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
  }

  // Constant after construction.
  const Flags flags_;
  int events_out_ = -1;
  int heartbeats_out_ = -1;
  int requests_out_ = -1;

  // Orders writes to standard output.
  Mutex out_mu_;

  Mutex mu_;
  CondVar stop_cv_{&mu_};
  bool stopping_ GUARDED_BY(mu_) = false;
  int64_t events_ GUARDED_BY(mu_) = 0;
  int64_t batches_ GUARDED_BY(mu_) = 0;
  int64_t heartbeats_ GUARDED_BY(mu_) = 0;
  int64_t requests_ GUARDED_BY(mu_) = 0;
  int64_t rejected_ GUARDED_BY(mu_) = 0;
  int64_t event_bytes_ GUARDED_BY(mu_) = 0;
  int fail_status_ GUARDED_BY(mu_) = 503;
  std::string fail_retry_after_ GUARDED_BY(mu_);  // empty: no header
  int64_t fail_count_ GUARDED_BY(mu_) = 0;
  int64_t delay_ms_ GUARDED_BY(mu_) = 0;
  int64_t delay_count_ GUARDED_BY(mu_) = 0;
  int64_t hang_count_ GUARDED_BY(mu_) = 0;
  std::string redirect_to_ GUARDED_BY(mu_);
  int64_t redirect_count_ GUARDED_BY(mu_) = 0;
  int64_t reset_count_ GUARDED_BY(mu_) = 0;
  // The last agent request's headers, names as sent: the first
  // last_header_count_ of last_headers_.
  std::vector<std::pair<std::string, std::string>> last_headers_ GUARDED_BY(mu_);
  size_t last_header_count_ GUARDED_BY(mu_) = 0;
  // "addr port" of each client connection
  std::unordered_set<std::string> connections_ GUARDED_BY(mu_);
};

bool WritePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (f == nullptr) return false;
  std::fprintf(f, "%d\n", port);
  bool ok = std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  size_t colon = flags.listen.rfind(':');
  if (colon == std::string::npos) UsageError("--listen wants HOST:PORT");
  std::string host = flags.listen.substr(0, colon);
  int port = std::atoi(flags.listen.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // Signals are taken by one thread with sigwait; every other thread,
  // started after this, inherits the mask. A write to a connection the
  // client has closed must fail, not kill the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!flags.tls_cert.empty()) {
    // With a client CA, httplib requires a client certificate that chains to
    // it and ends the handshake of a client without one.
    auto tls = std::make_unique<httplib::SSLServer>(
        flags.tls_cert.c_str(), flags.tls_key.c_str(),
        flags.tls_client_ca.empty() ? nullptr : flags.tls_client_ca.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "event-server: cannot load %s and %s%s%s\n", flags.tls_cert.c_str(),
                   flags.tls_key.c_str(), flags.tls_client_ca.empty() ? "" : " and ",
                   flags.tls_client_ca.c_str());
      return 1;
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<PlainServer>();
  }
  // Held connections (hang) and keep-alive connections each occupy a
  // worker, so there are more than httplib's default.
  server->new_task_queue = [threads = flags.threads] { return new httplib::ThreadPool(threads); };
  server->set_keep_alive_max_count(1000000);

  EventServer handler(flags);
  if (!handler.OpenOutputs()) return 1;
  handler.Register(server.get());

  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "event-server: cannot listen on %s\n", flags.listen.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);
  if (!flags.port_file.empty() && !WritePortFile(flags.port_file, bound)) {
    std::fprintf(stderr, "event-server: cannot write %s\n", flags.port_file.c_str());
    return 1;
  }

  std::thread stopper([&] {
    int sig;
    sigwait(&stop_signals, &sig);
    handler.Stop();
    server->stop();
  });
  bool ok = server->listen_after_bind();
  // Wakes the stopper when the server ended by itself; once it has stopped
  // the server the signal just stays pending.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}
