// Reading back what the event server stored, for the end-to-end tests: each
// event told apart by the tag and number its record carried (an audit line's
// key="<tag>-<n>", a journal entry's MESSAGE "<tag>-<n>"), and the tallies
// of what was written, received, lost and received twice. Plain functions;
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/json.h"
#include "tests/support/event_server.h"

namespace agent::testing {

// The member key of e (of several, the first), or nullptr.
const JsonValue* Member(const JsonValue& e, std::string_view key);
// The text member key of e, or "".
std::string Text(const JsonValue& e, std::string_view key);

// The n of "<tag>-<n>" at text's start, ended by a '"', or -1.
int64_t IdAfter(std::string_view text, const std::string& tag);

// The sequence number in a journal cursor ("...;i=1f2e;..."), or -1.
int64_t CursorSeqnum(const std::string& cursor);

enum class Source { kOther, kAudit, kJournal };

// One line of the server's events file.
struct Received {
  size_t end_byte = 0;  // just past the line in the file
  Source source = Source::kOther;
  int64_t id = -1;      // n of one of this case's records, or -1
  int64_t seqnum = -1;  // journal events: the cursor's sequence number
};

// Every event the server stored, in arrival order. Each must be a JSON
// object (a failure otherwise): the agent never sends anything else,
// whatever it read.
std::vector<Received> ReadReceived(const EventServer& server, const std::string& tag);

struct Tally {
  int64_t written = 0, received = 0, lost = 0, duplicated = 0, unknown = 0;
};

// The tally of source's events when ids 0 .. written-1 were written.
Tally Count(const std::vector<Received>& received, Source source, int64_t written);

// Count, printed as
//   [ fault ] <name> <source>: written=N received=N lost=N duplicated=N
// with a failure that names the first lost ids, and one for ids never
// written.
Tally Report(const std::string& name, Source source, const std::vector<Received>& received, int64_t written);

// Waits until the server holds every one of `written` ids of source; on
// time-out the figures are reported, the lost ids named.
bool WaitForAll(const EventServer& server, const std::string& tag, Source source, int64_t written,
                std::chrono::milliseconds timeout);

// The agent's log without its heartbeat failures: what its deliveries and
// collectors said.
std::string Deliveries(const std::string& log);

}  // namespace agent::testing
