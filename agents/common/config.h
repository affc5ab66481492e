// Config: the settings the shared runtime uses (server, credentials,
// identity, TLS trust, batching and heartbeat timing).
//
// A plain value; every holder has its own copy and nobody changes it after
// the configuration has been loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace agent {

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string AgentID;
  std::string CACertPath;
  bool InsecureSkipVerify = false;
  int64_t BatchSize = 0;
  int64_t BatchIntervalSecs = 0;
  int64_t HeartbeatIntervalSecs = 0;

  // The intervals as durations. The loader rejects values whose nanosecond
  // count would not fit, so these never overflow on a loaded Config.
  std::chrono::nanoseconds BatchInterval() const { return std::chrono::seconds(BatchIntervalSecs); }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::seconds(HeartbeatIntervalSecs);
  }
};

}  // namespace agent
