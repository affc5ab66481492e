/*
 * Feeds SequenceOf a full cursor, cursors with a missing or malformed timestamp and text that is
 * no cursor, and compares each parsed member with the expected one.
 */
#include "agents/linux/journal/journal_sequence.h"

#include "gtest/gtest.h"

namespace agent {
namespace {

TEST(JournalSequenceTest, WhatACursorTells) {
  // Numbers in a cursor are hexadecimal: i=156 is 342. A timestamp that cannot be read stays 0 and
  // leaves timed false, while the other one keeps its value.
  struct Case {
    const char* cursor;
    const char* id;
    uint64_t number, realtime, monotonic;
    const char* boot;
    bool timed;
  } cases[] = {
      {"s=1266d903eb5a4ae4b91d798ac6598db6;i=156;b=d386a03ef6d14199b29f769ece79164e;m=15971b6c;t=662bd3ee14f59;"
       "x=d4420b497c55a54d",
       "1266d903eb5a4ae4b91d798ac6598db6", 0x156, 0x662bd3ee14f59, 0x15971b6c, "d386a03ef6d14199b29f769ece79164e",
       true},
      // Without one of the timestamps, or with one that is no number.
      {"s=a;i=2;b=c;t=5", "a", 2, 5, 0, "c", false},
      {"s=a;i=2;b=c;m=4", "a", 2, 0, 4, "c", false},
      {"s=a;i=2;b=c;m=x4;t=5", "a", 2, 5, 0, "c", false},
      {"s=a;i=2;b=c;m=4;t=", "a", 2, 0, 4, "c", false},
      {"not a cursor", "", 0, 0, 0, "", false},
      {"", "", 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    // The views in at point into the cursor literal, which lives as long as the program.
    const JournalSequence at = SequenceOf(c.cursor);
    EXPECT_EQ(at.id, c.id) << c.cursor;
    EXPECT_EQ(at.number, c.number) << c.cursor;
    EXPECT_EQ(at.realtime, c.realtime) << c.cursor;
    EXPECT_EQ(at.monotonic, c.monotonic) << c.cursor;
    EXPECT_EQ(at.boot, c.boot) << c.cursor;
    EXPECT_EQ(at.timed, c.timed) << c.cursor;
  }
}

}  // namespace
}  // namespace agent
