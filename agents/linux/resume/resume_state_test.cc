#include "agents/linux/resume/resume_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {

void PrintTo(const state& s, std::ostream* os) {
  *os << "{cursor \"" << s.JournaldCursor << "\", offset " << s.Auditd.offset << "}";
}

namespace {

using namespace std::chrono_literals;

using testing::FakeEnv;
using testing::FileIdentity;
using testing::StaysFalse;
using testing::TempDir;
using testing::WaitFor;

// The saver's interval between two saves while the positions move.
constexpr auto kInterval = 1s;

// The saver runs on a fake clock; every save goes on to the real file and
// is counted.
class ResumeStateTest : public ::testing::Test {
 protected:
  ResumeStateTest() {
    env_.replace_file = [this](const std::string& path, std::string_view data) {
      ++replaces_;
      return Env::Default()->ReplaceFile(path, data, 0600);
    };
  }

  bool FileHolds(const state& want) { return loadState(path_) == want; }
  // Waits until the saver sleeps out its interval, then lets one pass.
  void PassInterval() {
    ASSERT_TRUE(env_.AwaitSleepers(1));
    env_.Advance(kInterval);
  }

  FakeEnv env_;
  std::atomic<int> replaces_{0};
  TempDir tmp_;
  const std::string dir_ = tmp_.path(), path_ = tmp_.Path("state.json");
};

TEST_F(ResumeStateTest, PositionsThatDoNotMoveAreNeverWritten) {
  const state loaded{"s=1", 100};
  ASSERT_TRUE(saveState(Env::Default(), path_, loaded));
  const std::string before = FileIdentity(path_);
  ResumeState resume(&env_, path_, loadState(path_));
  ASSERT_TRUE(resume.Start().ok());
  EXPECT_EQ(resume.loaded(), loaded);
  // Reports of the positions it already holds change nothing.
  resume.journal()->Accepted("s=1");
  resume.audit()->Accepted(AuditdPosition{100});
  EXPECT_TRUE(StaysFalse([&] { return FileIdentity(path_) != before; }));
  env_.Advance(kInterval);
  resume.Finish();
  EXPECT_EQ(FileIdentity(path_), before);
  EXPECT_EQ(replaces_.load(), 0);
}

TEST_F(ResumeStateTest, MissingFileStaysMissingUntilAPositionMoves) {
  ResumeState resume(&env_, path_, loadState(path_));
  ASSERT_TRUE(resume.Start().ok());
  EXPECT_TRUE(StaysFalse([&] { return std::filesystem::exists(path_); }));
  resume.Finish();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(replaces_.load(), 0);
}

TEST_F(ResumeStateTest, FirstMoveIsWrittenAtOnceAndLaterOnesWaitForTheInterval) {
  ResumeState resume(&env_, path_, state{});
  ASSERT_TRUE(resume.Start().ok());
  resume.audit()->Accepted(AuditdPosition{10});
  ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"", 10}); }));

  resume.audit()->Accepted(AuditdPosition{20});
  resume.journal()->Accepted("s=2");
  ASSERT_TRUE(env_.AwaitSleepers(1));
  env_.Advance(kInterval - 1ms);
  EXPECT_TRUE(StaysFalse([&] { return !FileHolds(state{"", 10}); }));
  EXPECT_EQ(resume.Current(), (state{"s=2", 20}));
  resume.Finish();
  EXPECT_TRUE(FileHolds(state{"s=2", 20}));
  EXPECT_EQ(replaces_.load(), 2);
}

TEST_F(ResumeStateTest, LaterMoveIsWrittenOnceTheIntervalHasPassed) {
  ResumeState resume(&env_, path_, state{});
  ASSERT_TRUE(resume.Start().ok());
  resume.journal()->Accepted("s=1");
  ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"s=1", -1}); }));
  resume.journal()->Accepted("s=2");
  ASSERT_TRUE(env_.AwaitSleepers(1));
  env_.Advance(kInterval - 1ms);
  EXPECT_TRUE(StaysFalse([&] { return FileHolds(state{"s=2", -1}); }, 50ms));
  env_.Advance(1ms);
  // Without a Finish: the saver writes it.
  EXPECT_TRUE(WaitFor([&] { return FileHolds(state{"s=2", -1}); }));
  EXPECT_EQ(replaces_.load(), 2);
}

TEST_F(ResumeStateTest, MovesWhileSavingAreWrittenWithinAnInterval) {
  ResumeState resume(&env_, path_, state{});
  ASSERT_TRUE(resume.Start().ok());
  // Fifty moves over two and a half intervals.
  for (int i = 1; i <= 50; ++i) {
    resume.audit()->Accepted(AuditdPosition{i});
    env_.Advance(kInterval / 20);
  }
  resume.journal()->Accepted("s=last");
  // Without a Finish: the saver itself catches up once one interval has
  // passed, whether it is saving or sleeping now.
  const state last{"s=last", 50};
  ASSERT_TRUE(WaitFor([&] { return FileHolds(last) || env_.sleepers() > 0; }));
  env_.Advance(kInterval);
  EXPECT_TRUE(WaitFor([&] { return FileHolds(last); }));
}

TEST_F(ResumeStateTest, FailedSaveIsTriedAgainSilently) {
  const std::string dir = dir_ + "/later";
  const std::string path = dir + "/state.json";
  AgentMetrics metrics;
  ResumeState resume(&env_, path, loadState(path), &metrics);
  ASSERT_TRUE(resume.Start().ok());
  resume.journal()->Accepted("s=9");
  ASSERT_TRUE(WaitFor([&] { return metrics.state_save_failures.load() == 1; }));
  // Tried again after each interval.
  PassInterval();
  EXPECT_TRUE(WaitFor([&] { return metrics.state_save_failures.load() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(metrics.state_saves.load(), 0u);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  PassInterval();
  EXPECT_TRUE(WaitFor([&] { return loadState(path) == state{"s=9", -1}; }));
  EXPECT_TRUE(WaitFor([&] { return metrics.state_saves.load() == 1; }));
  // Nothing moved since: the final save is not needed, nor counted.
  resume.Finish();
  EXPECT_EQ(metrics.state_saves.load(), 1u);
  EXPECT_EQ(metrics.state_save_failures.load(), 2u);
}

TEST_F(ResumeStateTest, FinishWritesWhatTheSaverHasNotYet) {
  ResumeState resume(&env_, path_, state{"s=1", 5});
  ASSERT_TRUE(resume.Start().ok());
  resume.journal()->Accepted("s=2");
  ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"s=2", 5}); }));
  const std::string before = FileIdentity(path_);
  resume.Finish();  // nothing new since
  EXPECT_EQ(FileIdentity(path_), before);
}

TEST_F(ResumeStateTest, DestroyingWithoutFinishWritesNothingMore) {
  {
    ResumeState resume(&env_, path_, state{});
    ASSERT_TRUE(resume.Start().ok());
    resume.audit()->Accepted(AuditdPosition{1});
    ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"", 1}); }));
    resume.audit()->Accepted(AuditdPosition{2});
  }
  EXPECT_TRUE(FileHolds(state{"", 1}));
}

}  // namespace
}  // namespace agent
