/*
 * Feeds hand-made audit lines to an AuditAssembler and checks which events come out, in what
 * order, whether they are marked incomplete, and from where the log could be read again. A Feeder
 * plays the log's reader: it gives each line the offset at which it would begin in a file and
 * gathers the closed events in one list. Time is handed in by the tests, so nothing waits.
 */
#include "agents/linux/audit/audit_assembler.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One time stamp serves all records, so the serial alone tells their events apart unless a test
// puts a node in front.
std::string rec(const std::string& type, int serial, const std::string& rest = "x=1") {
  return "type=" + type + " msg=audit(1700000000.001:" + std::to_string(serial) + "): " + rest + "\n";
}

// Feeds lines in order, each at the offset after the one before; collects
// what closes, each event as its lines.
class Feeder {
 public:
  explicit Feeder(AuditAssembler::Limits limits = {}) : a_(limits) {}
  void Add(const std::string& line) {
    // The place passed is where the line begins, so the offset moves on after the call. The first
    // member stays 1, so places differ by offset alone.
    a_.Add(line, AuditLineEnd{1, offset_}, &closed_);
    offset_ += static_cast<int64_t>(line.size());
  }
  void Add(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) Add(l);
  }
  // The closed events, each its lines joined.
  std::vector<std::string> Closed() const {
    std::vector<std::string> out;
    for (const AuditEventLines& e : closed_) out.push_back(e.text);
    return out;
  }
  std::vector<bool> Incomplete() const {
    std::vector<bool> out;
    for (const AuditEventLines& e : closed_) out.push_back(e.incomplete);
    return out;
  }
  // Not a mere query: it may drop remembered spans and raise the place that later calls cannot go
  // below, so it matters where a test calls it.
  int64_t Safe() { return a_.Safe(AuditLineEnd{1, offset_}).offset; }
  int64_t offset() const { return offset_; }
  AuditAssembler& assembler() { return a_; }
  std::vector<AuditEventLines>* closed() { return &closed_; }

 private:
  AuditAssembler a_;
  int64_t offset_ = 0;
  std::vector<AuditEventLines> closed_;
};

TEST(AuditAssemblerTest, ClosingRules) {
  const std::string s1 = rec("SYSCALL", 1), e1 = rec("EXECVE", 1), c1 = rec("CWD", 1), p1 = rec("PATH", 1),
                    t1 = rec("PROCTITLE", 1);
  const std::string s2 = rec("SYSCALL", 2), p2 = rec("PATH", 2), t2 = rec("PROCTITLE", 2);
  const std::string login = rec("USER_LOGIN", 3, "msg='op=login res=success'");
  const std::string eoe = rec("EOE", 4, "");
  const std::string s4 = rec("SYSCALL", 4);
  const std::string daemon = rec("DAEMON_START", 5);
  const std::string bare = "no header here\n";
  // closed is in closing order, not opening order: in the interleaved case event 2 gets its
  // PROCTITLE first and so comes out before event 1.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> closed;
    size_t open;
  } cases[] = {
      {"an execve event ends at its PROCTITLE", {s1, e1, c1, p1, t1}, {s1 + e1 + c1 + p1 + t1}, 0},
      {"interleaved events", {s1, s2, e1, p2, c1, t2, p1, t1}, {s2 + p2 + t2, s1 + e1 + c1 + p1 + t1}, 0},
      {"a USER_ record at once, amid another", {s1, login, e1}, {login}, 1},
      {"a DAEMON_ record at once", {daemon}, {daemon}, 0},
      {"EOE ends its event", {s4, eoe}, {s4 + eoe}, 0},
      {"without an end the event stays open", {s1, e1}, {}, 1},
      {"a line without a header stands alone", {bare, s1}, {bare}, 1},
      {"a PROCTITLE whose event began earlier stands alone", {t1}, {t1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    f.Add(c.lines);
    EXPECT_THAT(f.Closed(), ElementsAreArray(c.closed));
    EXPECT_EQ(f.assembler().open_events(), c.open);
  }
}

// Stamp and serial are equal here. Were the node not part of the key, a, b and tb would form one
// event and ta would stand alone.
TEST(AuditAssemblerTest, NodeTellsEventsOfOneSerialApart) {
  Feeder f;
  const std::string a = "node=a " + rec("SYSCALL", 7), b = "node=b " + rec("SYSCALL", 7);
  const std::string ta = "node=a " + rec("PROCTITLE", 7), tb = "node=b " + rec("PROCTITLE", 7);
  f.Add({a, b, tb, ta});
  EXPECT_THAT(f.Closed(), ElementsAre(b + tb, a + ta));
}

TEST(AuditAssemblerTest, AnEventIdleForTwoSecondsCloses) {
  Feeder f;
  const auto t0 = Env::SteadyTime() + std::chrono::hours(1);
  f.assembler().set_now(t0);
  f.Add({rec("SYSCALL", 1), rec("PATH", 1)});
  f.assembler().set_now(t0 + std::chrono::seconds(1));
  f.Add(rec("SYSCALL", 2));
  // Event 1 was last read at t0, event 2 a second later. At 1999 ms neither has waited two
  // seconds; at 2 s event 1 has, exactly; at 3 s event 2 has too.
  f.assembler().CloseIdle(t0 + std::chrono::milliseconds(1999), f.closed());
  EXPECT_TRUE(f.Closed().empty());
  f.assembler().CloseIdle(t0 + std::chrono::seconds(2), f.closed());
  EXPECT_THAT(f.Closed(), ElementsAre(rec("SYSCALL", 1) + rec("PATH", 1)));
  f.assembler().CloseIdle(t0 + std::chrono::seconds(3), f.closed());
  EXPECT_EQ(f.Closed().size(), 2u);
}

TEST(AuditAssemblerTest, AnEventClosesOnceTheBoundIsReadPastItsLastRecord) {
  Feeder f;
  f.Add(rec("SYSCALL", 1));
  for (size_t i = 0; i < AuditAssembler::kCloseAfterLines; ++i) f.Add(rec("USER_CMD", 100 + static_cast<int>(i)));
  EXPECT_EQ(f.assembler().open_events(), 1u);
  f.Add(rec("USER_CMD", 99));
  EXPECT_EQ(f.assembler().open_events(), 0u);
  EXPECT_EQ(f.Closed()[AuditAssembler::kCloseAfterLines], rec("SYSCALL", 1));
}

TEST(AuditAssemblerTest, PastItsBoundsTheOldestOpenEventClosesIncomplete) {
  Feeder by_count(AuditAssembler::Limits{.max_events = 2});
  by_count.Add({rec("SYSCALL", 1), rec("SYSCALL", 2), rec("SYSCALL", 3)});
  EXPECT_THAT(by_count.Closed(), ElementsAre(rec("SYSCALL", 1)));
  EXPECT_THAT(by_count.Incomplete(), ElementsAre(true));

  const std::string a = rec("SYSCALL", 1, std::string(100, 'a')), b = rec("SYSCALL", 2, std::string(100, 'b'));
  // One byte too few for both, so adding b closes a. What remains fits, and event 2 then ends by
  // its PROCTITLE, not marked incomplete.
  Feeder by_bytes(AuditAssembler::Limits{.max_bytes = a.size() + b.size() - 1});
  by_bytes.Add({a, b, rec("PROCTITLE", 2)});
  EXPECT_THAT(by_bytes.Closed(), ElementsAre(a, b + rec("PROCTITLE", 2)));
  EXPECT_THAT(by_bytes.Incomplete(), ElementsAre(true, false));
}

TEST(AuditAssemblerTest, SafePlaceIsTheFirstLineOfTheOldestUnfinishedEvent) {
  Feeder f;
  EXPECT_EQ(f.Safe(), 0);
  f.Add(rec("USER_CMD", 9));
  EXPECT_EQ(f.Safe(), f.offset());  // nothing open: where reading is
  const int64_t c_start = f.offset();
  f.Add(rec("SYSCALL", 1));  // C
  const int64_t a_start = f.offset();
  f.Add(rec("SYSCALL", 2));  // A
  EXPECT_EQ(f.Safe(), c_start);
  f.Add({rec("PATH", 1), rec("PROCTITLE", 1)});  // C done; A still open
  // C has lines on both sides of A's first: read again from A's, C would
  // come back in part, so it comes back whole.
  EXPECT_EQ(f.Safe(), c_start);
  // Safe needs two passes here: D's first line lies within A's span, which moves the place to A's
  // first line; that lies within C's span, which the first pass had already gone by.
  f.Add({rec("SYSCALL", 3), rec("PROCTITLE", 2)});  // D opens, A done
  // A ends past D's first line, and C past A's.
  EXPECT_EQ(f.Safe(), c_start);
  f.Add(rec("PROCTITLE", 3));
  EXPECT_EQ(f.Safe(), f.offset());

  // Without a crossing the place is the open event's first line.
  f.Add({rec("SYSCALL", 4), rec("PROCTITLE", 4)});
  const int64_t e_start = f.offset();
  // Event 4 closed with nothing else open and the USER_CMD is a single line, so neither left a
  // span that could pull the place back.
  f.Add({rec("SYSCALL", 5), rec("USER_CMD", 6)});
  EXPECT_EQ(f.Safe(), e_start);
  EXPECT_GT(e_start, a_start);
}

}  // namespace
}  // namespace agent
