#include "agents/linux/resume/resume_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {

void PrintTo(const state& s, std::ostream* os) {
  *os << "{cursor \"" << s.JournaldCursor << "\", offset " << s.Auditd.offset << "}";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::FileIdentity;
using testing::StaysFalse;
using testing::TempDir;
using testing::WaitFor;

class ResumeStateTest : public ::testing::Test {
 protected:
  bool FileHolds(const state& want) { return loadState(path_) == want; }

  TempDir tmp_;
  const std::string dir_ = tmp_.path(), path_ = tmp_.Path("state.json");
};

TEST_F(ResumeStateTest, PositionsThatDoNotMoveAreNeverWritten) {
  const state loaded{"s=1", 100};
  ASSERT_TRUE(saveState(path_, loaded));
  const std::string before = FileIdentity(path_);
  ResumeState resume(path_, loadState(path_), ResumeState::Options{1ms});
  ASSERT_TRUE(resume.Start().ok());
  EXPECT_EQ(resume.loaded(), loaded);
  // Reports of the positions it already holds change nothing.
  resume.journal()->Accepted("s=1");
  resume.audit()->Accepted(AuditdPosition{100});
  EXPECT_TRUE(StaysFalse([&] { return FileIdentity(path_) != before; }));
  resume.Finish();
  EXPECT_EQ(FileIdentity(path_), before);
}

TEST_F(ResumeStateTest, MissingFileStaysMissingUntilAPositionMoves) {
  ResumeState resume(path_, loadState(path_), ResumeState::Options{1ms});
  ASSERT_TRUE(resume.Start().ok());
  EXPECT_TRUE(StaysFalse([&] { return std::filesystem::exists(path_); }));
  resume.Finish();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ResumeStateTest, FirstMoveIsWrittenAtOnceAndLaterOnesWaitForTheInterval) {
  ResumeState resume(path_, state{}, ResumeState::Options{1h});
  ASSERT_TRUE(resume.Start().ok());
  resume.audit()->Accepted(AuditdPosition{10});
  ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"", 10}); }));

  resume.audit()->Accepted(AuditdPosition{20});
  resume.journal()->Accepted("s=2");
  EXPECT_TRUE(StaysFalse([&] { return !FileHolds(state{"", 10}); }));
  EXPECT_EQ(resume.Current(), (state{"s=2", 20}));
  resume.Finish();
  EXPECT_TRUE(FileHolds(state{"s=2", 20}));
}

TEST_F(ResumeStateTest, MovesWhileSavingAreWrittenWithinAnInterval) {
  ResumeState resume(path_, state{}, ResumeState::Options{20ms});
  ASSERT_TRUE(resume.Start().ok());
  for (int i = 1; i <= 50; ++i) {
    resume.audit()->Accepted(AuditdPosition{i});
    std::this_thread::sleep_for(1ms);
  }
  resume.journal()->Accepted("s=last");
  // Without a Finish: the saver itself catches up.
  EXPECT_TRUE(WaitFor([&] { return FileHolds(state{"s=last", 50}); }));
}

TEST_F(ResumeStateTest, FailedSaveIsTriedAgainSilently) {
  const std::string dir = dir_ + "/later";
  const std::string path = dir + "/state.json";
  AgentMetrics metrics;
  ResumeState resume(path, loadState(path), ResumeState::Options{10ms, &metrics});
  ASSERT_TRUE(resume.Start().ok());
  resume.journal()->Accepted("s=9");
  EXPECT_TRUE(StaysFalse([&] { return std::filesystem::exists(dir); }, 50ms));
  EXPECT_GE(metrics.state_save_failures.load(), 1u);
  EXPECT_EQ(metrics.state_saves.load(), 0u);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  EXPECT_TRUE(WaitFor([&] { return loadState(path) == state{"s=9", -1}; }));
  EXPECT_TRUE(WaitFor([&] { return metrics.state_saves.load() == 1; }));
  // Nothing moved since: the final save is not needed, nor counted.
  const uint64_t failures = metrics.state_save_failures.load();
  resume.Finish();
  EXPECT_EQ(metrics.state_saves.load(), 1u);
  EXPECT_EQ(metrics.state_save_failures.load(), failures);
}

TEST_F(ResumeStateTest, FinishWritesWhatTheSaverHasNotYet) {
  ResumeState resume(path_, state{"s=1", 5}, ResumeState::Options{1h});
  ASSERT_TRUE(resume.Start().ok());
  resume.journal()->Accepted("s=2");
  ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"s=2", 5}); }));
  const std::string before = FileIdentity(path_);
  resume.Finish();  // nothing new since
  EXPECT_EQ(FileIdentity(path_), before);
}

TEST_F(ResumeStateTest, DestroyingWithoutFinishWritesNothingMore) {
  {
    ResumeState resume(path_, state{}, ResumeState::Options{1h});
    ASSERT_TRUE(resume.Start().ok());
    resume.audit()->Accepted(AuditdPosition{1});
    ASSERT_TRUE(WaitFor([&] { return FileHolds(state{"", 1}); }));
    resume.audit()->Accepted(AuditdPosition{2});
  }
  EXPECT_TRUE(FileHolds(state{"", 1}));
}

}  // namespace
}  // namespace agent
