// RunCheck: what -check does. It takes the start-up's own steps (startup.h)
// up to where a real start would begin to run, then sends one heartbeat (one
// attempt within the client's 15 seconds, never retried), and logs one line
// a step (URLs without any user part):
//   check: linux-agent <version>
//   config <path>: ok
//   client: events to <URL>/v1/events, <how certificates are checked>
//   sources: journald (<reader> reader), auditd (<log path>, <auditd_format>)
//   state <path>: journald_cursor ..., auditd_offset ... [in <file> (inode N)]
//   heartbeat to <URL>/v1/heartbeat: ok
//   check passed
// A failed step logs the line a real start would ("heartbeat failed: <error>"
// for the heartbeat) and the process exits with status 1. The state file is
// only read, as loadState reads it; no file is written or locked and no
// thread started, so a check may run beside an agent. For the entry's
// thread; returns 0 when every step passed.
#pragma once

#include "agents/linux/flags.h"

namespace agent {

int RunCheck(const Flags& flags, const char* version);

}  // namespace agent
