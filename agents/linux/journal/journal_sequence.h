// Journal sequence: where an entry stands in journald's numbering, read
// from its cursor ("s=ID;i=NUMBER;b=...;m=...;t=TIME;x=..."). journald
// numbers the entries it writes, in all of its files, one after the other
// within a sequence of that ID, so a number skipped between two entries
// read is an entry that was never read. Both readers tell with it what a
// cursor that the journal no longer knows cost.
//
// Threads: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

struct JournalSequence {
  std::string_view id;  // empty: not a cursor
  uint64_t number = 0;
  uint64_t realtime = 0;  // µs since the epoch
  // The entry's header as the cursor carries it: the boot ID (32
  // lower-case hex digits) and the µs since that boot; timed when the
  // cursor gave both timestamps.
  std::string_view boot;
  uint64_t monotonic = 0;
  bool timed = false;
};

JournalSequence SequenceOf(std::string_view cursor);

// Entries numbered between from and to that are not there: 0 when to does
// not come after from in one sequence.
uint64_t EntriesBetween(const JournalSequence& from, const JournalSequence& to);

// The log lines for a cursor whose entry the journal no longer has, when
// reading goes on at the entry of next, and for one past the newest entry,
// when reading goes on after newest ("" for an empty journal). selective:
// a selection leaves entries out, so a gap in the numbering tells nothing.
std::string CursorGoneLine(std::string_view cursor, std::string_view next, bool selective = false);
std::string CursorPastTheEndLine(std::string_view cursor, std::string_view newest);

}  // namespace agent
