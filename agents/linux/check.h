// RunCheck: what -check does. It takes the start-up's own steps (startup.h)
// up to where a real start would begin to run, then sends one heartbeat (one
// attempt within the client's 15 seconds, never retried), and logs one line
// a step (URLs without any user part):
//   check: linux-agent <version>
//   config <path>: ok
//   config <path>: warning: ... (an unknown key; a server_url with a final
//     "/", a query or a fragment; the check still passes)
//   client: events to <URL>/v1/events, <how certificates are checked>
//     [, client certificate <path>][, through the proxy <URL>][, headers
//     <names>]
//   sources: journald (<reader> reader), auditd (<log path>, <auditd_format>)
//   metrics: <address> can be listened on (when configured: the listener
//     is opened and closed again; a port in use fails the check with the
//     start's "metrics: cannot listen on ..." unless an agent holds this
//     state's lock, which may be the one holding the port)
//   state <path>: journald_cursor ..., auditd_offset ... [in <file> (inode N)]
//   heartbeat to <URL>/v1/heartbeat: ok
//   check passed
// A failed step logs the line a real start would ("heartbeat failed: <error>"
// for the heartbeat) and the process exits with status 1. The state file is
// only read, as loadState reads it; no file is written or locked, and no
// thread started but the metrics listener's for the moment it is open, so
// a check may run beside an agent. For the entry's
// thread; returns 0 when every step passed.
#pragma once

#include "agents/linux/flags.h"

namespace agent {

int RunCheck(const Flags& flags, const char* version);

}  // namespace agent
