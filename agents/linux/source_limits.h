// The limits both sources keep to, defined once: the largest record taken
// whole (a longer journal entry or audit line is skipped and counted), and
// how many events a collector gathers before it hands them to the batcher
// together (EventSink::SubmitAll).
#pragma once

#include <cstddef>

namespace agent {

inline constexpr size_t kMaxRecordBytes = 1024 * 1024;
inline constexpr size_t kSubmitGroup = 128;

}  // namespace agent
