// Client: the agent's only way to the event server.
//
// Posts batches of events to ServerURL + "/v1/events" and heartbeats to
// ServerURL + "/v1/heartbeat", each as one JSON body with "Content-Type:
// application/json" and "Authorization: Bearer <APIKey>". A status below
// 300 is success. The client never retries and never logs.
//
// Built once by NewClient; afterwards only read, so every method may be
// called from any number of threads at once. Connections are reused across
// calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/config.h"
#include "agents/common/event.h"
#include "agents/common/status.h"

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
  friend Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out);
  struct Impl;
  Status post(std::string_view path, std::string_view body);

  std::unique_ptr<Impl> impl_;
};

// Builds the client: reads the CA file when one is configured; touches no
// network. Errors: "reading ca_cert_path: ..." and
// "ca_cert_path <path>: no valid PEM certificates found".
Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out);

}  // namespace agent
