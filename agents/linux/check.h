// RunCheck: what -check does. It answers "would this configuration start,
// and does it reach the server?" without starting anything, also beside a
// running agent.
//
// It takes the start-up's own steps (startup.h) up to the point where a real
// start would begin to run, then sends one heartbeat, and logs one line per
// step (URLs as the client's messages show them, without any user part):
//   check: linux-agent <version>
//   config <path>: ok
//   client: events to <URL>/v1/events, <how certificates are checked>
//   sources: journald (<reader> reader), auditd (<log path>)
//   state <path>: journald_cursor ..., auditd_offset ... [in <file> (inode N)]
//   heartbeat to <URL>/v1/heartbeat: ok
//   check passed
// A failed step logs its line and the process exits with status 1: the
// start-up steps with the texts a real start would log, the heartbeat as
// "heartbeat failed: <error>", the line a running agent logs for it. The
// heartbeat is one attempt within the client's 15 seconds, never retried;
// the server counts it as any heartbeat from the agent.
//
// The state file is only read, as loadState reads it (a missing or damaged
// file shows as "none saved", and is no fault: a real start begins afresh
// from it). The check writes and creates no file: it takes no lock on the
// state, so a running agent that holds it is neither disturbed nor a reason
// to fail; the positions shown are then the ones that agent last saved. No
// collector, batcher or other thread is started.
//
// For the entry's thread; returns the exit status when every step passed
// (0), and does not return otherwise.
#pragma once

#include "agents/linux/flags.h"

namespace agent {

int RunCheck(const Flags& flags, const char* version);

}  // namespace agent
