// Client: the agent's only way to the event server. NewClient builds the
// HTTP one: batches to ServerURL + "/v1/events", heartbeats to ServerURL +
// "/v1/heartbeat", each a JSON POST with the bearer key (batches gzipped
// under Compression "gzip"); a status below 300 is success, a 413 is marked
// (Status::IsTooLarge), a 429 or 503 with a Retry-After carries the pause
// asked for (Status::retry_after), and a request has 15 seconds as a whole. It never
// retries and never logs. Tests hand the batcher a double of their own.
//
// Every method may be called from any number of threads at once; a request
// ends early, failed, once its cancel signal is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/pipeline/batch_encoding.h"
#include "agents/common/pipeline/config.h"
#include "agents/common/pipeline/metrics.h"
#include "agents/common/base/status.h"
#include "agents/common/base/stop_signal.h"

namespace agent {

class Client {
 public:
  virtual ~Client() = default;

  // The whole list as one request; an empty list sends nothing.
  virtual Status SendEvents(const std::vector<Event>& events, const StopSignal& cancel) = 0;
  // SendEvents, but that once the whole request is out and before it waits
  // for the server's answer, it calls meanwhile() (at most once, on the
  // calling thread): the caller waits for its own next work there, and the
  // answer, most likely come by then, is read without a wait of its own.
  // A client that cannot tell when its request is out sends as SendEvents.
  virtual Status SendEventsThen(const std::vector<Event>& events, const StopSignal& cancel,
                                const std::function<void()>& meanwhile) {
    (void)meanwhile;
    return SendEvents(events, cancel);
  }
  virtual Status SendHeartbeat(const StopSignal& cancel) = 0;
};

// What a heartbeat carries besides "agent.id" and "agent.os": appends its
// members to *json, each as ,"key":value, with keys that sort after
// "agent.os". Called for every heartbeat, on the thread that sends it.
using HeartbeatMembers = std::function<void(std::string* json)>;

// Builds the client: reads the CA file and the client certificate and key
// when configured; touches no network. Errors:
//   "reading ca_cert_path: ...", "ca_cert_path <path>: no valid PEM
//   certificates found", "reading client_cert_path: ...", "client_cert_path
//   <path>: no valid PEM certificates found", "reading client_key_path: ...",
//   "client_key_path <path>: " followed by "no valid PEM private key found",
//   "the key is encrypted; ..." or "the key does not belong to the
//   certificate of client_cert_path".
// Config's Headers go out on every request; with a ProxyURL every request
// tunnels through that proxy. metrics, when given, must outlive the client;
// without heartbeat_members a heartbeat is {"agent.id":...,"agent.os":...}
// alone.
Status NewClient(const Config& cfg, std::string host_os, std::unique_ptr<Client>* out,
                 DeliveryMetrics* metrics = nullptr, HeartbeatMembers heartbeat_members = nullptr);

}  // namespace agent
