// ProcessStats: what the process_* metrics say of the agent's own process
// (its CPU time, memory, descriptors and start), read from /proc/self when
// a scrape comes. Only /proc/self is read, which the unit's ProcSubset=pid
// leaves visible; the boot time comes from the clocks instead of
// /proc/stat. Threads: any; nothing is kept between calls.
#pragma once

#include <string_view>

#include "agents/common/base/status.h"

namespace agent {

struct ProcessStats {
  double cpu_seconds = 0;         // user and system time
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // Unix time
  double open_fds = 0;
  double max_fds = 0;             // the soft limit
};

// What the numbers of /proc/<pid>/stat are counted in.
struct ProcUnits {
  double ticks_per_second = 100;  // sysconf(_SC_CLK_TCK)
  double page_bytes = 4096;
  double boot_time_seconds = 0;   // Unix time of the boot
};

// Sets the CPU time, the memory and the start time from the text of
// /proc/<pid>/stat. Error: "unexpected /proc stat line" when it lacks a
// field or holds a non-number where a number belongs.
Status ParseProcStat(std::string_view text, const ProcUnits& units, ProcessStats* out);

// Everything, for this process. Error: what could not be read.
Status ReadProcessStats(ProcessStats* out);

}  // namespace agent
