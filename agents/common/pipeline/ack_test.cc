#include "agents/common/pipeline/ack.h"

#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

TEST(AckTracker, AcceptedStaysAtTheStartUntilTheFirstEventIsAccepted) {
  AckTracker<int64_t> t(100);
  uint64_t a = t.Track(110);
  uint64_t b = t.Track(120);
  EXPECT_EQ(t.Accepted(), 100);
  t.Acknowledge(b, b);  // a later batch first
  EXPECT_EQ(t.Accepted(), 100);
  // b is still held: accepting a moves the position past both.
  t.Acknowledge(a, a);
  EXPECT_EQ(t.Accepted(), 120);
  EXPECT_TRUE(testing::NothingPending(&t, -1));
}

TEST(AckTracker, OutOfOrderRangesMoveOnlyPastTheContiguousAcceptedPrefix) {
  AckTracker<int64_t> t(0);
  for (int64_t pos = 10; pos <= 60; pos += 10) t.Track(pos);  // seq 0..5
  t.Acknowledge(4, 5);
  t.Acknowledge(0, 1);
  EXPECT_EQ(t.Accepted(), 20);  // seq 2 is still out
  t.Acknowledge(2, 3);
  EXPECT_EQ(t.Accepted(), 60);
  // Repeats and ranges of events long gone change nothing.
  t.Acknowledge(0, 5);
  t.Acknowledge(40, 50);
  EXPECT_EQ(t.Accepted(), 60);
  EXPECT_TRUE(testing::NothingPending(&t, -1));
}

TEST(AckTracker, EventsWithoutPositionMoveNothingButDoNotBlock) {
  AckTracker<std::string> t("start");
  uint64_t a = t.Track(std::nullopt);
  uint64_t b = t.Track(std::string("cursor-b"));
  uint64_t c = t.Track(std::nullopt);
  t.Acknowledge(a, a);
  EXPECT_EQ(t.Accepted(), "start");
  t.Acknowledge(b, c);
  EXPECT_EQ(t.Accepted(), "cursor-b");
  EXPECT_TRUE(testing::NothingPending(&t, "probe"));
}

TEST(AckTracker, RebaseMovesThePositionAndPendingEventsMoveItAgain) {
  AckTracker<int64_t> t(-1);
  t.Rebase(500);  // the follower learned where it starts
  EXPECT_EQ(t.Accepted(), 500);
  uint64_t a = t.Track(600);
  t.Rebase(0);  // the file was rotated; the pending event still counts
  EXPECT_EQ(t.Accepted(), 0);
  t.Acknowledge(a, a);
  EXPECT_EQ(t.Accepted(), 600);
}

TEST(AckTracker, GroupTrackedAtOnceIsNumberedInOrderAmongSingleEvents) {
  AckTracker<int64_t> t(0);
  EXPECT_EQ(t.Track(10), 0u);
  const std::vector<int64_t> group = {20, 30, 40};
  EXPECT_EQ(t.TrackAll(group), 1u);
  EXPECT_EQ(t.TrackAll(std::vector<int64_t>{}), 4u);
  EXPECT_EQ(t.Track(50), 4u);
  t.Acknowledge(1, 2);
  EXPECT_EQ(t.Accepted(), 0);
  t.Acknowledge(0, 0);
  EXPECT_EQ(t.Accepted(), 30);
  t.Acknowledge(3, 4);
  EXPECT_EQ(t.Accepted(), 50);
  EXPECT_TRUE(testing::NothingPending(&t, -1));
}

// Remembers every position it is told of.
class RecordingPositions : public PositionSink<int64_t> {
 public:
  void Accepted(const int64_t& pos) override { told.push_back(pos); }
  std::vector<int64_t> told;
};

TEST(AckTracker, SinkIsToldEachMoveOfTheAcceptedPositionInOrder) {
  RecordingPositions sink;
  AckTracker<int64_t> t(0, &sink);
  for (int64_t pos = 10; pos <= 40; pos += 10) t.Track(pos);  // seq 0..3
  uint64_t none = t.Track(std::nullopt);                     // seq 4
  t.Acknowledge(2, 3);  // not contiguous yet: nothing moves
  EXPECT_TRUE(sink.told.empty());
  t.Acknowledge(0, 0);
  t.Acknowledge(1, 1);  // moves past 1, 2 and 3 at once
  t.Acknowledge(1, 1);  // a repeat
  t.Acknowledge(none, none);  // no position of its own
  t.Rebase(5);
  EXPECT_EQ(sink.told, (std::vector<int64_t>{10, 40, 5}));
}

}  // namespace
}  // namespace agent
