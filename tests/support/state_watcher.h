// Watching the agent's resume state while it runs, for the end-to-end
// tests: StateWatcher samples the state file on a thread of its own, and
// CheckSamples checks every sample against what the server held at that
// moment (a saved position never passes an event the server does not hold;
// the file is never torn). A watcher is made and stopped on the test's
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/mutex.h"
#include "agents/linux/resume/state_file.h"
#include "tests/support/event_server.h"

namespace agent::testing {

// The state file's content in one of its two layouts, or nullopt when the
// bytes are anything else (a torn or foreign file).
std::optional<state> ParseStateLayout(const std::string& content);

struct StateSample {
  std::chrono::steady_clock::time_point at;  // just before the state file was read
  std::string content;   // empty: no file yet
  size_t server_bytes;   // size of the server's events file right after
  std::chrono::steady_clock::time_point read{};  // just after the state file was read
};

// Reads the state file every 10 ms on a thread of its own, each time
// followed by the size of the server's events file. Since a position is
// saved only after the server answered for its events, and the server
// writes them before answering, every position read must be covered by
// the events in the file at the moment after.
class StateWatcher {
 public:
  StateWatcher(std::string state_path, std::string events_path);
  // Stops the thread; every sample taken, in order.
  std::vector<StateSample> Stop();

 private:
  Mutex mu_;
  std::vector<StateSample> samples_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// What a case wrote, for checking saved positions against it.
struct Written {
  std::string tag;
  std::vector<int64_t> audit_ends;  // offset just past audit line n, the log's first line being line 0
  int64_t journal = 0;              // journal entries 0 .. journal-1
};

// Checks every sample: the file is exactly one valid layout (never torn or
// empty once written), and neither saved position passes a record that the
// server did not yet hold.
void CheckSamples(const std::vector<StateSample>& samples, const EventServer& server, const Written& w);

}  // namespace agent::testing
