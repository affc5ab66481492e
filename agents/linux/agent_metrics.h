// AgentMetrics: every counter of the running agent, in one record that the
// entry owns and that outlives every component counting into it. Counting is
// as agents/common/pipeline/metrics.h says; the exporter (metrics_exporter.h)
// reads the record when it is scraped. Threads: any.
#pragma once

#include <atomic>
#include <cstdint>

#include "agents/common/pipeline/metrics.h"

namespace agent {

// Files of a log deleted before they were read to their end, and the bytes
// of them not read, as far as a listing saw their size.
struct LostFiles {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> bytes{0};
};

struct AgentMetrics {
  DeliveryMetrics delivery;
  SourceMetrics journal;
  SourceMetrics audit;
  LostFiles audit_lost;
  // journalctl children started again after one ended by itself.
  std::atomic<uint64_t> journalctl_restarts{0};
  // Journal entries that gaps in the journal's numbering show were never
  // read, and cursors to go on after whose entry the journal no longer had.
  std::atomic<uint64_t> journal_entries_lost{0};
  std::atomic<uint64_t> journal_cursors_not_found{0};
  // Journal entries left out: passed over by the journal's matches (native
  // reader: gaps in the numbering between entries read), and read and left
  // out by an exclusion.
  std::atomic<uint64_t> journal_excluded_selection{0};
  std::atomic<uint64_t> journal_excluded_match{0};
  // Writes of the resume-state file, and those that failed.
  std::atomic<uint64_t> state_saves{0};
  std::atomic<uint64_t> state_save_failures{0};
};

}  // namespace agent
