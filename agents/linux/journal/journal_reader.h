// JournalReader: how the journal collector gets its entries. There are two:
// JournalctlReader parses the JSON lines of a `journalctl` child, and
// NativeJournalReader reads the journal files in place through sd-journal;
// both hand over the same entries with the same members.
//
// The collector owns everything that does not depend on how the journal
// is read (the events, their cursors, acknowledgement, the resume state);
// a reader owns its way of reading and recovering, and its log lines.
//
// Threads: the collector's thread calls a reader's methods, and the reader
// calls back into JournalEntries on that same thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/pipeline/event_template.h"

namespace agent {

// The collector, as a reader sees it.
class JournalEntries {
 public:
  virtual ~JournalEntries() = default;

  // The cursor of the last entry handed over: where a reader that starts
  // (again) continues. Empty: read only entries that come from now on.
  virtual const std::string& cursor() const = 0;
  // The journal refused cursor(); from now on read new entries only.
  virtual void ForgetCursor() = 0;

  // One entry: the reader hands its members to the sink Begin returns (each
  // as journalctl's JSON holds it), then calls End. An entry begun and not
  // ended (not a JSON object after all) is dropped by the next Begin.
  virtual JsonMemberSink* Begin() = 0;
  virtual void End() = 0;
  // One entry as a line of journalctl's output (without its line feed):
  // taken whole, as Begin, the line's members and End would take it, or
  // false, with nothing taken, when its members must come one by one.
  virtual bool Line(std::string_view line) = 0;
  // One entry whose members are all text, in ascending order of their names
  // (no name twice): taken whole, as Begin, the members and End would take
  // it, or false, with nothing taken, when they must come one by one. When
  // taken, *members may have been added to (the event is built in place).
  virtual bool Texts(std::vector<TextMember>* /*members*/) { return false; }
  // The reader has no more entries at hand for now: what was gathered goes
  // on its way before the reader waits.
  virtual void Flush() = 0;

  // For the counters: an entry passed over (longer than the limit, or not
  // readable as an entry: not a JSON object, or damaged), a journalctl that
  // ended by itself being started again, entries the journal's numbering
  // shows were never read, and a cursor whose entry the journal no longer
  // had.
  enum class Skip { kTooLong, kUnreadable };
  virtual void Skipped(Skip) {}
  virtual void ReaderRestarted() {}
  virtual void Lost(uint64_t /*entries*/) {}
  virtual void CursorNotFound() {}
  // Entries the selection left out, for the counters: kSelection, entries
  // the journal's numbering shows were passed over between entries read
  // (with matches the journal applies itself, which leave them out; lost
  // ones cannot be told apart from them); kMatch, entries read and left out
  // by an exclusion.
  enum class Rule { kSelection, kMatch };
  virtual void LeftOut(Rule, uint64_t /*entries*/) {}
  // Every entry up to that of cursor has been handed over or left out, so
  // a restart may go on after it: an entry left out, or the newest entry
  // once the selection takes none after the last one handed over.
  virtual void PassedTo(std::string_view /*cursor*/) {}
  // For the source's health: whether the reader can read the journal now.
  virtual void Reading(bool) {}
};

class JournalReader {
 public:
  virtual ~JournalReader() = default;

  // The cursor of the journal's newest entry; "" when the journal is empty
  // or cannot be read. Gives up at once when stop is given.
  virtual std::string NewestCursor(const StopSignal& stop) = 0;

  // Reads entries after out->cursor() and hands them to out, following the
  // journal as it grows, until stop is given. Recovers from what it can
  // (logging it); returns early only when it cannot read at all.
  virtual void Follow(JournalEntries* out, const StopSignal& stop) = 0;
};

}  // namespace agent
