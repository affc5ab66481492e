// The limits both sources keep to, defined once: the largest record taken
// whole (a longer journal entry or audit line is skipped and counted), and
// how large a group a collector gathers before it hands the events to the
// batcher together (EventSink::SubmitAll): kSubmitGroup events, or fewer
// once their footprint reaches SubmitGroupBytes. A group being gathered is
// outside the batcher's budget, so it must stay small beside the budget
// for buffer_max_bytes to bound memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/common/pipeline/config.h"

namespace agent {

inline constexpr size_t kMaxRecordBytes = 1024 * 1024;
inline constexpr size_t kSubmitGroup = 128;
// The share of buffer_max_bytes at which a group closes: one sixteenth.
inline constexpr int64_t kSubmitGroupBudgetShare = 16;

// buffer_max_bytes: the configured budget; 0 or less: the default.
inline size_t SubmitGroupBytes(int64_t buffer_max_bytes) {
  const int64_t budget = buffer_max_bytes > 0 ? buffer_max_bytes : kDefaultBufferMaxBytes;
  return static_cast<size_t>(budget / kSubmitGroupBudgetShare);
}

}  // namespace agent
