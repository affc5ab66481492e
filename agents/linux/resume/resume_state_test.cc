#include "agents/linux/resume/resume_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/file_lock.h"
#include "agents/linux/resume/state_lock.h"
#include "gtest/gtest.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {

void PrintTo(const state& s, std::ostream* os) {
  *os << "{cursor \"" << s.JournaldCursor << "\", offset " << s.Auditd.offset << "}";
}

namespace {

using namespace std::chrono_literals;

using testing::CapturedLog;
using testing::FakeEnv;
using testing::FileIdentity;
using testing::StaysFalse;
using testing::TempDir;
using testing::WaitFor;

// The saver's interval between two saves while the positions move.
constexpr auto kInterval = 1s;
// How often an idle saver looks at the state's lock.
constexpr auto kLockCheck = 5s;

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


// The state's directory removed and made again under a running agent takes
// its lock file and its state file with it; an idle saver notices within
// its check interval, takes the lock again and writes the positions back.
TEST_F(ResumeStateTest, IdleSaverTakesARemovedLockAgainAndWritesThePositionsOnceMore) {
  const std::string dir = dir_ + "/state", path = dir + "/state.json", lock_path = path + ".lock";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  StateLock lock(path);
  ASSERT_TRUE(lock.Take().ok());
  CapturedLog log;
  ResumeState resume(&env_, path, loadState(path), nullptr, &lock);
  ASSERT_TRUE(resume.Start().ok());
  resume.audit()->Accepted(AuditdPosition{7});
  ASSERT_TRUE(WaitFor([&] { return loadState(path) == state{"", 7}; }));

  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(env_.AwaitSleepers(1));
  env_.Advance(kLockCheck - 1ms);
  EXPECT_TRUE(StaysFalse([&] { return std::filesystem::exists(lock_path); }));
  env_.Advance(1ms);
  EXPECT_TRUE(WaitFor([&] { return loadState(path) == state{"", 7}; }));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"state: the lock file " + lock_path +
                                                     " was removed; took the lock again"});
  std::unique_ptr<FileLock> other;
  EXPECT_EQ(FileLock::Acquire(lock_path, &other).sys_errno(), EWOULDBLOCK);
  resume.Finish();
  EXPECT_EQ(log.Messages().size(), 1u);
}

// Once another agent has the lock, this one's positions would overwrite
// that agent's: the process ends before the next save.
TEST_F(ResumeStateTest, SaverEndsTheProcessWhenAnotherAgentHoldsTheLockBeforeASave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(saveState(Env::Default(), path_, state{"", 3}));
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log line, for the matcher
        StateLock lock(path_);
        if (!lock.Take().ok()) std::_Exit(3);
        ResumeState resume(&env_, path_, loadState(path_), nullptr, &lock);
        if (!resume.Start().ok()) std::_Exit(3);
        ::unlink((path_ + ".lock").c_str());
        std::unique_ptr<FileLock> other;
        if (!FileLock::Acquire(path_ + ".lock", &other).ok()) std::_Exit(3);
        resume.audit()->Accepted(AuditdPosition{4});
        WaitFor([] { return false; });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "state: .* is in use by another agent, which holds .*\\.lock");
  EXPECT_EQ(loadState(path_), (state{"", 3}));
}

}  // namespace
}  // namespace agent
