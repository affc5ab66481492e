// Client: the agent's only way to the event server.
//
// Posts batches of events to ServerURL + "/v1/events" and heartbeats to
// ServerURL + "/v1/heartbeat" (plain concatenation: no slash added or
// removed), each as one JSON body sent with its length, "Content-Type:
// application/json" and "Authorization: Bearer <APIKey>". A final status
// below 300 is success; any other is "<path>: server returned <code>
// <reason>", and a 413 is marked so (Status::IsTooLarge) for a caller that
// can send less. With Compression "gzip", a batch's body goes out
// gzip-compressed (GzipCompressor) with "Content-Encoding: gzip"; the
// server's body limit then meets the compressed size. Heartbeats are never
// compressed. A request that gets no answer fails with
// `Post "<url>": <cause>`, the URL shown as RedactURL gives it (without any
// user name or password). The client never retries and never logs.
//
// Each request has 15 seconds as a whole, goes straight to the server
// whatever the environment says about proxies, speaks HTTP/1.1 only and
// follows at most nine redirects, each with the same POST and body,
// whatever the redirect's code. The Authorization header goes along only
// while the redirects stay on the same scheme, host and port, and a
// redirect from https to plain http is refused (`Post "<url>": refused to
// follow a redirect (<code> <reason>) from https to http`). With CACertPath set, the
// certificates of that PEM file are the only trusted roots; otherwise the
// system's. InsecureSkipVerify turns off both the chain and the host-name
// check.
//
// With metrics given, each post of events counts its body's bytes, and a
// failed one its cause (a status, or no answer).
//
// Built once by NewClient; afterwards only read, so every method may be
// called from any number of threads at once. Connections are kept and
// reused across calls; there is no limit on requests under way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/config.h"
#include "agents/common/pipeline/metrics.h"
#include "agents/common/base/status.h"

namespace agent {

class Client {
 public:
  virtual ~Client();

  // The whole list as one request; an empty list sends nothing.
  virtual Status SendEvents(const std::vector<Event>& events);
  virtual Status SendHeartbeat();

 protected:
  Client();  // for test doubles; out of line because Impl is incomplete here

 private:
  friend Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out,
                          DeliveryMetrics* metrics);
  struct Impl;
  // gzipped: body is gzip-compressed, and said so in "Content-Encoding".
  // Counts into metrics unless it is nullptr. Posts body, or when streamed
  // is given, what it reads.
  Status post(std::string_view path, std::string_view body, bool gzipped, DeliveryMetrics* metrics,
              EventsReader* streamed = nullptr);

  std::unique_ptr<Impl> impl_;
};

// Builds the client: reads the CA file when one is configured; touches no
// network. Errors: "reading ca_cert_path: ..." and
// "ca_cert_path <path>: no valid PEM certificates found". metrics, when
// given, must outlive the client.
Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out,
                 DeliveryMetrics* metrics = nullptr);

}  // namespace agent
