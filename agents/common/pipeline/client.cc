#include "agents/common/pipeline/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/gzip.h"
#include "agents/common/pipeline/retry_schedule.h"
#include "agents/common/base/json.h"
#include "agents/common/pipeline/server_url.h"

namespace agent {

namespace {

constexpr long kRequestTimeoutSecs = 15;
// The tenth redirect of one request fails.
constexpr long kMaxRedirects = 9;
// libcurl's largest upload buffer.
constexpr long kUploadBuffer = 2 << 20;
// The largest ca_cert_path read.
constexpr size_t kMaxCACertFile = 16 << 20;
// The largest client_cert_path and client_key_path read: a certificate
// chain is a few KiB.
constexpr size_t kMaxClientFile = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct CurlMultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct CurlShareCleanup {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The certificates of the PEM text, re-encoded as PEM. Blocks that are not
// plain certificates (keys, encrypted or annotated blocks) and certificate
// blocks whose content does not parse are skipped; text around blocks is
// ignored.
std::string GoodCertificates(const std::string& text) {
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  for (;;) {
    int before = BIO_pending(in.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A block that fails to decode has still been consumed, so reading
    // goes on after it; running out of text, or a read that consumed
    // nothing, ends the loop.
    int got = PEM_read_bio(in.get(), &name, &header, &data, &len);
    // A certificate block with headers is an encrypted or annotated one,
    // not a plain certificate.
    if (got == 1 && std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (got != 1 && (BIO_pending(in.get()) == 0 || BIO_pending(in.get()) == before)) break;
  }
  ERR_clear_error();
  char* pem = nullptr;
  long n = BIO_get_mem_data(out.get(), &pem);
  return std::string(pem, static_cast<size_t>(n));
}

// OpenSSL asks for a passphrase only for an encrypted key; none is given.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The client certificate (with the intermediates after it) and its key,
// each re-encoded as PEM, the key unencrypted, for libcurl. Errors name the
// keys as the CA file's do.
Status ReadClientIdentity(const std::string& cert_path, const std::string& key_path, std::string* cert_pem,
                          std::string* key_pem) {
  std::string text;
  if (Status s = ReadRegularFile(cert_path, kMaxClientFile, &text); !s.ok()) return s.Wrap("reading client_cert_path");
  *cert_pem = GoodCertificates(text);
  if (cert_pem->empty()) return Status::Error("client_cert_path " + cert_path + ": no valid PEM certificates found");
  BioPtr cert_in(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  std::unique_ptr<X509, X509Free> cert(cert_in ? PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr)
                                               : nullptr);

  if (Status s = ReadRegularFile(key_path, kMaxClientFile, &text); !s.ok()) return s.Wrap("reading client_key_path");
  BioPtr key_in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  bool asked = false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, RefusePassphrase, &asked) : nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  ERR_clear_error();
  if (asked) {
    return Status::Error("client_key_path " + key_path +
                         ": the key is encrypted; the agent takes no passphrase (decrypt it with openssl pkey)");
  }
  if (!key) return Status::Error("client_key_path " + key_path + ": no valid PEM private key found");
  if (!cert || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("client_key_path " + key_path + ": the key does not belong to the certificate of client_cert_path");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Status::Error("client_key_path " + key_path + ": the key cannot be re-encoded");
  }
  char* pem = nullptr;
  long n = BIO_get_mem_data(out.get(), &pem);
  key_pem->assign(pem, static_cast<size_t>(n));
  OPENSSL_cleanse(pem, static_cast<size_t>(n));
  return Status();
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Of the last response (with redirects followed, the one that counts): the
// status line's code and reason phrase, and the Location and Retry-After
// headers.
struct LastResponse {
  std::string status_text;
  std::string location;
  std::string retry_after;
};

size_t CaptureResponse(char* data, size_t size, size_t n, void* last) {
  auto* r = static_cast<LastResponse*>(last);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    r->status_text.assign(line);
    r->location.clear();
    r->retry_after.clear();
  } else if (StartsWithNoCase(line, "retry-after:")) {
    line.remove_prefix(12);
    r->retry_after.assign(line);
  } else if (StartsWithNoCase(line, "location:")) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    r->location.assign(line);
  }
  return size * n;
}

// The response body is never wanted.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl's own socket opener, but that it keeps why the last socket was
// refused in *errno_out (when given; 0 when it was not): libcurl reports
// only "Couldn't connect to server", which would hide a process at its
// limit of open files.
curl_socket_t OpenSocket(void* errno_out, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (errno_out != nullptr) *static_cast<int*>(errno_out) = s == CURL_SOCKET_BAD ? errno : 0;
  return s;
}

// What a refused socket's errno means for the operator.
std::string SocketRefused(int err) {
  std::string why = std::string("cannot open a socket: ") + std::strerror(err);
  if (err == EMFILE) why += " (the agent has as many files open as its limit allows)";
  if (err == ENFILE) why += " (the system has as many files open as its limit allows)";
  return why;
}

// An easy handle with the multi handle that runs it: the multi handle keeps
// the connections open for the next request, and its wait also watches the
// request's cancel signal.
struct Connection {
  CurlHandle easy;
  std::unique_ptr<CURLM, CurlMultiCleanup> multi;
};

using ShareLocks = std::array<Mutex, CURL_LOCK_DATA_LAST>;

// libcurl locks and unlocks the shared data through these, in pairs.
void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* locks) NO_THREAD_SAFETY_ANALYSIS {
  (*static_cast<ShareLocks*>(locks))[data].Lock();
}
void UnlockShared(CURL*, curl_lock_data data, void* locks) NO_THREAD_SAFETY_ANALYSIS {
  (*static_cast<ShareLocks*>(locks))[data].Unlock();
}

// Runs the connection's request until it ends or cancel is given (then
// *cancelled). meanwhile, when given, is called once the body_size bytes of
// the body are out while the answer is still to come.
CURLcode Perform(const Connection& conn, const StopSignal& cancel, bool* cancelled, curl_off_t body_size,
                 const std::function<void()>* meanwhile) {
  CURL* c = conn.easy.get();
  CURLM* m = conn.multi.get();
  *cancelled = false;
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  curl_waitfd stop{cancel.fd(), CURL_WAIT_POLLIN, 0};
  CURLcode rc = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(m, &left);
      if (msg != nullptr && msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (cancel.given()) {
      *cancelled = true;
      break;
    }
    curl_off_t sent = 0;
    if (meanwhile != nullptr && curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent == body_size) {
      (*meanwhile)();
      meanwhile = nullptr;
      continue;
    }
    // Returns early when libcurl's own timers fall due.
    if (curl_multi_poll(m, &stop, 1, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

// Requests are made on connections taken from a pool of idle ones; each
// keeps its connections to the server open for the next request made on it.
// libcurl does not support one connection cache shared by threads at the
// same time, so connections are reused through the pool instead, while name
// lookups and TLS sessions are shared between them.
class HttpClient final : public Client {
 public:
  ~HttpClient() override { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }
  Status Init(const Config& cfg, std::string host_os, DeliveryMetrics* metrics, HeartbeatMembers members);
  Status SendEvents(const std::vector<Event>& events, const StopSignal& cancel) override {
    return SendEventsThen(events, cancel, nullptr);
  }
  Status SendEventsThen(const std::vector<Event>& events, const StopSignal& cancel,
                        const std::function<void()>& meanwhile) override;
  Status SendHeartbeat(const StopSignal& cancel) override;

 private:
  Status NewConnection(Connection* out) const;
  Status Take(Connection* out);
  void Give(Connection conn);
  // gzipped: body is gzip-compressed, and said so in "Content-Encoding".
  // Counted into counts unless it is nullptr. Posts body, or when streamed
  // is given, what it reads; meanwhile as SendEventsThen's, when not empty.
  Status post(std::string_view path, std::string_view body, bool gzipped, DeliveryMetrics* counts,
              const StopSignal& cancel, EventsReader* streamed = nullptr,
              const std::function<void()>& meanwhile = nullptr);

  // Constant after Init.
  Config cfg;
  std::string host_os;
  DeliveryMetrics* metrics = nullptr;
  HeartbeatMembers heartbeat_members;  // nullptr: none
  std::string ca_pem;  // empty: the system's trusted roots
  // Empty: no client certificate.
  std::string cert_pem;
  std::string key_pem;
  bool api_key_valid = true;
  bool url_valid = true;
  ShareLocks share_locks;
  std::unique_ptr<CURLSH, CurlShareCleanup> share;
  std::unique_ptr<curl_slist, SlistFree> headers;
  // The same with "Content-Encoding: gzip", for compressed batches.
  std::unique_ptr<curl_slist, SlistFree> gzip_headers;
  bool gzip = false;

  Mutex mu;
  // Declared last so that the handles go before the share and the header
  // list that they point to.
  std::vector<Connection> idle GUARDED_BY(mu);
};

Status HttpClient::Init(const Config& config, std::string os, DeliveryMetrics* counts, HeartbeatMembers members) {
  cfg = config;
  host_os = std::move(os);
  metrics = counts;
  heartbeat_members = std::move(members);
  if (!cfg.CACertPath.empty()) {
    std::string text;
    // A bundle of every public root is a few hundred KiB; the bound only
    // keeps a FIFO or a device at the path from hanging or filling memory.
    Status s = ReadRegularFile(cfg.CACertPath, kMaxCACertFile, &text);
    if (!s.ok()) return s.Wrap("reading ca_cert_path");
    ca_pem = GoodCertificates(text);
    if (ca_pem.empty()) {
      return Status::Error("ca_cert_path " + cfg.CACertPath + ": no valid PEM certificates found");
    }
  }
  if (!cfg.ClientCertPath.empty() || !cfg.ClientKeyPath.empty()) {
    if (Status s = ReadClientIdentity(cfg.ClientCertPath, cfg.ClientKeyPath, &cert_pem, &key_pem); !s.ok()) return s;
  }
  // A line break in the key would end the header early and let the rest be
  // read as headers of its own.
  api_key_valid = cfg.APIKey.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  // libcurl takes the URL as a C string: a NUL would silently cut it.
  url_valid = cfg.ServerURL.find('\0') == std::string::npos;

  share.reset(curl_share_init());
  if (!share) return Status::Error("curl_share_init failed");
  curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(share.get(), CURLSHOPT_USERDATA, &share_locks);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  std::string auth = "Authorization: Bearer " + cfg.APIKey;
  gzip = cfg.Compression == kCompressionGzip;
  std::vector<std::string> extra;
  for (const auto& [name, value] : cfg.Headers) {
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it
    // empty.
    extra.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (bool gzipped : {false, true}) {
    curl_slist* list = nullptr;
    std::vector<const char*> lines = {"Content-Type: application/json", auth.c_str(),
                                      // The body is small and complete;
                                      // waiting for a "100 Continue" would
                                      // only add a round trip.
                                      "Expect:"};
    if (gzipped) lines.push_back("Content-Encoding: gzip");
    for (const std::string& h : extra) lines.push_back(h.c_str());
    for (const char* h : lines) {
      curl_slist* next = curl_slist_append(list, h);
      if (next == nullptr) {
        curl_slist_free_all(list);
        return Status::Error("curl_slist_append failed");
      }
      list = next;
    }
    (gzipped ? gzip_headers : headers).reset(list);
  }

  // The first handle is made here so that a libcurl that lacks a setting
  // fails at start-up rather than on every request.
  Connection first;
  if (Status s = NewConnection(&first); !s.ok()) return s;
  MutexLock lock(&mu);
  idle.push_back(std::move(first));
  return Status();
}

Status HttpClient::NewConnection(Connection* out) const {
  std::unique_ptr<CURLM, CurlMultiCleanup> multi(curl_multi_init());
  if (!multi) return Status::Error("curl_multi_init failed");
  CurlHandle h(curl_easy_init());
  if (!h) return Status::Error("curl_easy_init failed");
  CURL* c = h.get();
  // Every setting matters (a trust or redirect rule silently missing would
  // weaken the client), so the first one that libcurl refuses is an error.
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_SHARE, share.get());
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  // Several threads use the client; the alarm-based resolver time-out would
  // not be safe among them.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT, kRequestTimeoutSecs);
  if (cfg.ProxyURL.empty()) {
    // Straight to the server whatever the environment says about proxies.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_PROXY, cfg.ProxyURL.c_str());
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Every request, http ones too, goes through a CONNECT tunnel: the proxy
    // sees only where it leads, and TLS runs end to end with every setting
    // below. The environment's no_proxy is not consulted either.
    set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    set(CURLOPT_NOPROXY, "");
    // The request's headers (the key among them) go to the server only.
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  }
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // By default libcurl follows a 301, 302 or 303 with a GET without the
  // body; a server answering that GET with 200 would then count as having
  // accepted events it never saw. Every redirect keeps the POST and its
  // body.
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // A redirect from https to plain http would carry the events in clear
  // text; it is refused. libcurl itself keeps the Authorization header to
  // the first scheme, host and port.
  set(CURLOPT_REDIR_PROTOCOLS_STR,
      StartsWithNoCase(cfg.ServerURL, "https:") ? "https" : "http,https");
  if (cfg.InsecureSkipVerify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    // Only the file's certificates: neither the built-in bundle nor the
    // certificate directory is consulted.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(cert_pem.data()), cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLKEYTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
  }
  set(CURLOPT_HEADERFUNCTION, CaptureResponse);
  set(CURLOPT_WRITEFUNCTION, Discard);
  // A streamed body goes to the socket in pieces of this size: most batches
  // in one, rather than one per 64 KiB (libcurl's default), each a system
  // call and a wait for the socket. The buffer is allocated, and its pages
  // touched, only as far as bodies need it.
  set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (rc != CURLE_OK) return Status::Error(std::string("setting up libcurl: ") + curl_easy_strerror(rc));
  out->easy = std::move(h);
  out->multi = std::move(multi);
  return Status();
}

Status HttpClient::Take(Connection* out) {
  {
    MutexLock lock(&mu);
    if (!idle.empty()) {
      *out = std::move(idle.back());
      idle.pop_back();
      return Status();
    }
  }
  return NewConnection(out);
}

void HttpClient::Give(Connection conn) {
  MutexLock lock(&mu);
  idle.push_back(std::move(conn));
}

}  // namespace

Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out, DeliveryMetrics* metrics,
                 HeartbeatMembers heartbeat_members) {
  static std::once_flag curl_init;
  static CURLcode curl_init_result;
  std::call_once(curl_init, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) {
    return Status::Error(std::string("curl_global_init: ") + curl_easy_strerror(curl_init_result));
  }
  auto c = std::make_unique<HttpClient>();
  if (Status s = c->Init(cfg, std::move(host_os), metrics, std::move(heartbeat_members)); !s.ok()) return s;
  *out = std::move(c);
  return Status();
}

namespace {

Status HttpClient::SendEventsThen(const std::vector<Event>& events, const StopSignal& cancel,
                                  const std::function<void()>& meanwhile) {
  if (events.empty()) return Status();
  if (!gzip && EventsReader::Readable(events)) {
    // Read into libcurl's own buffer as it sends: no body of its own, and
    // one copy of the events' bytes fewer. Handed over whole, a body under
    // 64 KiB would go with the headers in one system call rather than two,
    // but libcurl would first copy it behind them: the second call weighs
    // about what that copy does, and this way the delivery holds no body of
    // its own while it posts.
    EventsReader reader(&events);
    return post("/v1/events", std::string_view(), /*gzipped=*/false, metrics, cancel, &reader, meanwhile);
  }
  EncodedEvents body;
  if (Status s = EncodeEvents(events, &body); !s.ok()) {
    return s.Wrap("marshaling " + std::to_string(events.size()) + " events");
  }
  if (!gzip) return post("/v1/events", body.view(), /*gzipped=*/false, metrics, cancel, nullptr, meanwhile);
  // One per thread: deliveries run side by side, and each thread's
  // compressor keeps its state and its buffer for the next batch. A retry
  // compresses again, to the same bytes.
  thread_local GzipCompressor compressor;
  std::string_view gzipped;
  if (Status s = compressor.Compress(body.view(), &gzipped); !s.ok()) {
    return s.Wrap("compressing " + std::to_string(events.size()) + " events");
  }
  // The JSON is not needed while the request is under way.
  body = EncodedEvents();
  return post("/v1/events", gzipped, /*gzipped=*/true, metrics, cancel, nullptr, meanwhile);
}

Status HttpClient::SendHeartbeat(const StopSignal& cancel) {
  std::string body = "{\"agent.id\":";
  AppendJsonString(cfg.AgentID, &body);
  body += ",\"agent.os\":";
  AppendJsonString(host_os, &body);
  if (heartbeat_members) heartbeat_members(&body);
  body += '}';
  // Never compressed: gzip's header and trailer alone are half its size.
  return post("/v1/heartbeat", body, /*gzipped=*/false, nullptr, cancel);
}

size_t ReadBody(char* buffer, size_t size, size_t n, void* reader) {
  return static_cast<EventsReader*>(reader)->Read(buffer, size * n);
}

// A redirect followed with the same POST sends the body again from its
// start; that is the only seek libcurl asks for.
int SeekBody(void* reader, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<EventsReader*>(reader)->Rewind();
  return CURL_SEEKFUNC_OK;
}

Status HttpClient::post(std::string_view path, std::string_view body, bool gzipped, DeliveryMetrics* counts,
                        const StopSignal& cancel, EventsReader* streamed, const std::function<void()>& meanwhile) {
  std::string url = cfg.ServerURL;
  url.append(path);
  auto fail = [&url](std::string_view why) {
    return Status::Error("Post \"" + RedactURL(url) + "\": " + std::string(why));
  };
  if (!url_valid) return fail("the URL holds a NUL byte");
  if (!api_key_valid) return fail("invalid header field value for \"Authorization\"");
  if (cancel.given()) return fail("cancelled");
  Connection conn;
  if (Status s = Take(&conn); !s.ok()) return fail(s.message());
  CURL* c = conn.easy.get();
  LastResponse last;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, (gzipped ? gzip_headers : headers).get());
  if (streamed != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed->size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, static_cast<void*>(streamed));
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, static_cast<void*>(streamed));
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &last);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  int socket_errno = 0;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&socket_errno));
  bool cancelled = false;
  const size_t body_size = streamed != nullptr ? streamed->size() : body.size();
  CURLcode rc =
      Perform(conn, cancel, &cancelled, static_cast<curl_off_t>(body_size), meanwhile ? &meanwhile : nullptr);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (counts != nullptr) {
    counts->bytes_posted.fetch_add(streamed != nullptr ? streamed->size() : body.size(), std::memory_order_relaxed);
    if (rc != CURLE_OK) {
      counts->failed_transport.fetch_add(1, std::memory_order_relaxed);
    } else if (code >= 300) {
      counts->failed_status.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::string refused_scheme;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    // A redirect whose scheme the rules above refuse; libcurl would only say
    // that the protocol is "not supported".
    size_t colon = last.location.find(':');
    refused_scheme = colon == std::string::npos ? "another scheme" : last.location.substr(0, colon);
  }
  // The handle goes back without pointers into this frame.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (streamed != nullptr) {
    curl_easy_setopt(c, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
    curl_easy_setopt(c, CURLOPT_READDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
    curl_easy_setopt(c, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
  Give(std::move(conn));
  if (!refused_scheme.empty()) {
    return fail("refused to follow a redirect (" + last.status_text + ") from " +
                (StartsWithNoCase(cfg.ServerURL, "https:") ? "https" : "http") + " to " +
                refused_scheme);
  }
  if (cancelled) return fail("cancelled");
  if (rc == CURLE_COULDNT_CONNECT && socket_errno != 0) return fail(SocketRefused(socket_errno));
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(rc));
  if (code < 300) return Status();
  std::string message = std::string(path) + ": server returned " + last.status_text;
  if (code == 413) return Status::TooLarge(std::move(message));
  if ((code == 429 || code == 503) && !last.retry_after.empty()) {
    if (std::optional<std::chrono::seconds> after =
            ParseRetryAfter(last.retry_after, std::chrono::system_clock::now())) {
      return Status::RetryLater(std::move(message), *after);
    }
  }
  return Status::Error(std::move(message));
}

}  // namespace
}  // namespace agent
