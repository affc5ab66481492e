/*
 * Takes journald cursors apart, counts the entries missing between two of them and words the log
 * lines about a cursor that reading cannot resume from. CursorGoneLine puts both cursors through
 * SequenceOf and, unless a selection is in force, uses EntriesBetween to tell the loss. The parsed
 * id and boot are views into the cursor's text, which must outlive the result.
 */
#include "agents/linux/journal/journal_sequence.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agents/common/base/logger.h"

namespace agent {
namespace {

// A cursor member's hexadecimal value; false, *v 0, when it is not one.
bool Hex(std::string_view s, uint64_t* v) {
  *v = 0;
  // from_chars stops at the first character that is no digit and still succeeds, so 4x would pass
  // as 4 without the comparison with the end.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
  if (ec == std::errc() && end == s.data() + s.size()) return true;
  *v = 0;
  return false;
}

}  // namespace

JournalSequence SequenceOf(std::string_view cursor) {
  JournalSequence at;
  bool monotonic = false, realtime = false;
  while (!cursor.empty()) {
    const size_t end = std::min(cursor.find(';'), cursor.size());
    const std::string_view member = cursor.substr(0, end);
    // The last member may have no semicolon: find then gives npos, cut to the size above, and this
    // second min keeps remove_prefix within the view.
    cursor.remove_prefix(std::min(end + 1, cursor.size()));
    if (member.size() < 2 || member[1] != '=') continue;
    const std::string_view value = member.substr(2);
    switch (member[0]) {
      case 's':
        at.id = value;
        break;
      case 'i':
        Hex(value, &at.number);
        break;
      case 't':
        realtime = Hex(value, &at.realtime);
        break;
      case 'm':
        monotonic = Hex(value, &at.monotonic);
        break;
      case 'b':
        at.boot = value;
        break;
    }
  }
  at.timed = monotonic && realtime;
  return at;
}

uint64_t EntriesBetween(const JournalSequence& from, const JournalSequence& to) {
  // The order is checked before subtracting, since unsigned numbers would wrap. From 5 to 9 gives
  // 3 (6, 7 and 8); from 5 to 6 gives 0.
  if (from.id.empty() || to.id != from.id || to.number <= from.number + 1) return 0;
  return to.number - from.number - 1;
}

std::string CursorGoneLine(std::string_view cursor, std::string_view next, bool selective) {
  const JournalSequence from = SequenceOf(cursor), to = SequenceOf(next);
  std::string lost;
  if (selective) {
    lost = "how much is lost cannot be told, since the selection leaves entries out";
  } else if (const uint64_t missing = EntriesBetween(from, to); missing > 0) {
    lost = missing == 1 ? "1 entry after it is lost" : std::to_string(missing) + " entries after it are lost";
  } else if (to.id == from.id) {
    lost = "no entry after it is lost";
  } else {
    lost = "how much is lost cannot be told";
    // A clock set back counts as no time passed, and a gap under one second rounds down to 0 and
    // is not mentioned.
    const auto between = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::microseconds(to.realtime > from.realtime ? to.realtime - from.realtime : 0));
    if (between.count() > 0) lost += " (" + FormatDuration(between) + " passed between them)";
  }
  return "journald: the entry of cursor " + std::string(cursor) +
         " is no longer in the journal (vacuumed, or of another journal or boot); reading on at the first entry "
         "after its place, " +
         std::string(next) + "; " + lost;
}

std::string CursorPastTheEndLine(std::string_view cursor, std::string_view newest) {
  return "journald: cursor " + std::string(cursor) +
         " is past the newest entry of the journal (was the clock set back, or the journal removed?); reading on "
         "after the newest entry" +
         (newest.empty() ? std::string() : ", " + std::string(newest));
}

}  // namespace agent
