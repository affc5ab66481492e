// EventServer: the development event server (tools/event-server) run as a
// child process for tests, on a free loopback port, with its files in a
// temporary directory of its own.
//
// The constructor starts the server and waits until it listens; started()
// tells whether that worked (a failure is also reported to GoogleTest).
// url() is the base URL to configure as ServerURL. The fault switches (Fail,
// Delay, Hang, Redirect, Reset) each act on the next `count` agent requests
// (events or heartbeats); Clear drops them and zeroes the counters. The
// reading methods (Events, Heartbeats, Stats, LastHeaders) see everything
// the server answered before the call, because it flushes its files before
// answering.
//
// Ownership: the object owns the process and its directory; destroying it
// stops the server (SIGTERM, then SIGKILL after a grace period), reaps it
// and removes the directory. Stop and Restart let a test take the server
// away and bring it back on the same port with the same files.
//
// Threads: one thread at a time per object; the server itself serves any
// number of clients at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/subprocess.h"
#include "tests/support/agent_process.h"

namespace agent::testing {

struct EventServerStats {
  int64_t events = 0;      // events stored
  int64_t batches = 0;     // event requests stored
  int64_t heartbeats = 0;  // heartbeats stored
  int64_t requests = 0;    // agent requests received, faulted and rejected ones included
  int64_t rejected = 0;    // answered 400 (bad body), 401 (bad key), 413 (too large) or 415 (coding)
  int64_t connections = 0; // distinct client connections that carried them
  int64_t event_bytes = 0; // bodies of the batches stored, as they came (compressed or not)
};

class EventServer {
 public:
  struct Options {
    std::string api_key = "test-key";
    // Serve HTTPS with these PEM files when both are set.
    std::string tls_cert;
    std::string tls_key;
    // With HTTPS: require a client certificate issued by a CA of this file;
    // the test's own control requests then present control_cert and
    // control_key.
    std::string tls_client_ca;
    std::string control_cert;
    std::string control_key;
    // Answer agent requests with bodies larger than this with 413; 0: no limit.
    size_t max_body_bytes = 0;
    // Answer gzip bodies that inflate to more than this with 413; 0: the
    // server's default.
    size_t max_inflated_bytes = 0;
    // Log each agent request's arrival to requests_path().
    bool record_requests = false;
    // Connections served at once; 0: the server's default.
    size_t threads = 0;
  };

  static std::string BinaryPath();

  EventServer();
  explicit EventServer(Options options);
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  bool started() const { return child_ != nullptr; }
  pid_t pid() const { return child_->pid(); }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://...", without a trailing slash.
  const std::string& url() const { return url_; }
  const std::string& api_key() const { return options_.api_key; }
  // The server's files: received events, heartbeat bodies, its request log.
  std::string events_path() const { return dir_.Path("events.jsonl"); }
  std::string heartbeats_path() const { return dir_.Path("heartbeats.jsonl"); }
  std::string log_path() const { return dir_.Path("server.err"); }
  // With record_requests: "<Unix milliseconds> <path>" per agent request.
  std::string requests_path() const { return dir_.Path("requests.log"); }

  EventServerStats Stats();
  // With retry_after not empty, the answers carry "Retry-After: <it>".
  void Fail(int status, int count = 1, const std::string& retry_after = "");
  // The server stores the request first, then waits before answering.
  void Delay(std::chrono::milliseconds delay, int count = 1);
  // The server holds the request unanswered until the client gives up.
  void Hang(int count = 1);
  // Answers 307 with Location `to` followed by the request's path.
  void Redirect(const std::string& to, int count = 1);
  // Closes the connection without an answer.
  void Reset(int count = 1);
  void Clear();

  // Received events in arrival order: the raw lines, and each line parsed.
  std::vector<std::string> EventLines() const;
  std::vector<JsonValue> Events() const;
  std::vector<std::string> Heartbeats() const;
  // Waits until at least n events have been stored.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;
  // Headers of the last agent request, names in lower case, with the
  // pseudo-headers ":method" and ":path".
  std::map<std::string, std::string> LastHeaders();

  // Stops the server (SIGTERM) and reaps it; clients then meet a refused
  // connection.
  void Stop();
  // Starts it again on the same port with the same files (counters and
  // faults start afresh); false on failure, for instance when something
  // else took the port meanwhile.
  bool Restart();

 private:
  bool Start(int port);
  // A control request; the answer's body, or "" (and a test failure) when
  // it fails.
  std::string Control(const std::string& method, const std::string& path_and_query);

  // Constant after construction.
  const Options options_;
  TempDir dir_;

  int port_ = 0;
  std::string url_;
  std::unique_ptr<Subprocess> child_;
};

}  // namespace agent::testing
