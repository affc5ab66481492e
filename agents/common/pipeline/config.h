// Config: the settings the shared runtime uses (server, credentials,
// identity, TLS trust, batching and heartbeat timing).
//
// A plain value; every holder has its own copy and nobody changes it after
// the configuration has been loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

// What the loader fills in for BufferMaxBytes and BatchMaxBytes when they
// are not set (the batcher does the same for a Config made by hand).
inline constexpr int64_t kDefaultBufferMaxBytes = 16 << 20;
inline constexpr int64_t kDefaultBatchMaxBytes = 4 << 20;

// The values of Compression: batch bodies as they are, or gzip-compressed
// and sent with "Content-Encoding: gzip".
inline constexpr char kCompressionNone[] = "none";
inline constexpr char kCompressionGzip[] = "gzip";

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string AgentID;
  std::string CACertPath;
  bool InsecureSkipVerify = false;
  int64_t BatchSize = 0;
  int64_t BatchIntervalSecs = 0;
  int64_t HeartbeatIntervalSecs = 0;
  // Memory the events held between the collectors and the server (queued,
  // buffered, being delivered) may take, in bytes; see Batcher.
  int64_t BufferMaxBytes = 0;
  // A batch goes out once its JSON body reaches this many bytes.
  int64_t BatchMaxBytes = 0;
  // kCompressionGzip, or anything else (the loader allows only
  // kCompressionNone) for bodies as they are.
  std::string Compression;
  // Each pause between attempts drawn at random (see RetrySchedule), the
  // first heartbeat at a random moment of the first interval, and
  // deliveries waiting out a pause tried again soon once the server is
  // heard from (a heartbeat or a batch accepted).
  bool RetryJitter = false;
  // On a 429 or 503 with Retry-After, the next attempt waits at least what
  // the server asked (up to kMaxRetryAfter).
  bool HonorRetryAfter = false;
  // A client certificate (with any intermediates) and its unencrypted
  // private key, PEM files read when the client is built; both or neither.
  std::string ClientCertPath;
  std::string ClientKeyPath;
  // Request headers added to every request, in the file's order; the
  // loader has checked them (CheckRequestHeader).
  std::vector<std::pair<std::string, std::string>> Headers;
  // An http:// proxy through which every request tunnels (CONNECT); empty:
  // none, whatever the environment says.
  std::string ProxyURL;

  // The intervals as durations. The loader rejects values whose nanosecond
  // count would not fit, so these never overflow on a loaded Config.
  std::chrono::nanoseconds BatchInterval() const { return std::chrono::seconds(BatchIntervalSecs); }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::seconds(HeartbeatIntervalSecs);
  }
};

}  // namespace agent
