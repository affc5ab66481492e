/*
 * Plays two agents on one state file inside a single process, by way of several StateLock and
 * FileLock objects on the same lock path. This works because an flock belongs to the open file and
 * not to the process, so a second open conflicts as it would from another agent. The tests remove
 * or replace the lock file behind the holder's back, then check the returned status, held() and
 * the exact log lines. CapturedLog is created right before the calls whose lines matter.
 */
#include "agents/linux/resume/state_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/file_lock.h"
#include "gtest/gtest.h"
#include "tests/support/captured_log.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using testing::CapturedLog;
using testing::TempDir;
using Lines = std::vector<std::string>;

class StateLockTest : public ::testing::Test {
 protected:
  // Another agent on the same state file: a lock of its own on the path.
  std::unique_ptr<FileLock> OtherAgent() {
    std::unique_ptr<FileLock> other;
    Status s = FileLock::Acquire(lock_path_, &other);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(s.ok()) << s.message();
    return other;
  }

  TempDir tmp_;
  // Must match the name StateLock makes, the state path plus ".lock", or the two sides would lock
  // different files.
  const std::string path_ = tmp_.Path("state.json"), lock_path_ = path_ + ".lock";
};

TEST_F(StateLockTest, TakeHoldsTheLockOrSaysWhyNot) {
  {
    CapturedLog log;
    StateLock lock(path_);
    ASSERT_TRUE(lock.Take().ok());
    EXPECT_TRUE(lock.held());
    // Getting the lock in the ordinary way is silent.
    EXPECT_EQ(log.Messages(), Lines{});
    StateLock second(path_);
    EXPECT_EQ(second.Take().message(),
              "state: " + path_ + " is in use by another agent, which holds " + lock_path_);
    EXPECT_FALSE(second.held());
  }
  {
    // The locks of the block above are released at its end, but the lock file stays, so it has to
    // be unlinked before something else can take its name.
    ASSERT_EQ(::unlink(lock_path_.c_str()), 0);
    ASSERT_EQ(::mkfifo(lock_path_.c_str(), 0600), 0);
    CapturedLog log;
    StateLock lock(path_);
    ASSERT_TRUE(lock.Take().ok());
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(log.Messages(), Lines{"state: replaced a FIFO at " + lock_path_ + " with a lock file"});
  }
  {
    ASSERT_EQ(::unlink(lock_path_.c_str()), 0);
    // The entry inside makes the directory impossible to remove, and Take() treats ENOTEMPTY as a
    // reason to refuse the start instead of running without the lock.
    ASSERT_TRUE(std::filesystem::create_directories(lock_path_ + "/inside"));
    CapturedLog log;
    StateLock lock(path_);
    EXPECT_EQ(lock.Take().message(), "state: cannot take the lock: remove " + lock_path_ + ": Directory not empty");
    EXPECT_EQ(log.Messages(), Lines{});
  }
  {
    // No directory to make the lock file in: the state cannot be saved
    // either, and the agent goes on without both.
    const std::string nowhere = tmp_.Path("missing/state.json");
    CapturedLog log;
    StateLock lock(nowhere);
    ASSERT_TRUE(lock.Take().ok());
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(log.Messages(), Lines{"state: running without the lock (open " + nowhere +
                                    ".lock: No such file or directory): a second agent on " + nowhere +
                                    " would not be refused"});
  }
}

TEST_F(StateLockTest, KeepTakesARemovedLockAgainAndSaysSo) {
  StateLock lock(path_);
  ASSERT_TRUE(lock.Take().ok());
  CapturedLog log;
  // Starts as true to show that Keep() clears it when nothing was taken.
  bool taken = true;
  ASSERT_TRUE(lock.Keep(&taken).ok());
  EXPECT_FALSE(taken);
  // The holder's descriptor stays open and locked, but the path no longer leads to it, so another
  // agent could lock a new file there.
  ASSERT_EQ(::unlink(lock_path_.c_str()), 0);
  ASSERT_TRUE(lock.Keep(&taken).ok());
  EXPECT_TRUE(taken);
  EXPECT_EQ(log.Messages(), Lines{"state: the lock file " + lock_path_ + " was removed; took the lock again"});
  // The new file is the one locked.
  std::unique_ptr<FileLock> other;
  EXPECT_EQ(FileLock::Acquire(lock_path_, &other).sys_errno(), EWOULDBLOCK);
  ASSERT_TRUE(lock.Keep(&taken).ok());
  EXPECT_FALSE(taken);
  // Still the one line from before: a Keep() that finds its lock intact logs nothing.
  EXPECT_EQ(log.Messages().size(), 1u);
}

// The state's directory removed and made again: without it the agent runs
// without the lock (said once), and takes it when the directory is back.
TEST_F(StateLockTest, KeepRunsWithoutTheLockWhileItCannotBeHad) {
  // A directory of its own, so that it can be removed without touching the fixture's.
  const std::string dir = tmp_.Path("state"), path = dir + "/state.json", lock_path = path + ".lock";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  StateLock lock(path);
  ASSERT_TRUE(lock.Take().ok());
  CapturedLog log;
  std::filesystem::remove_all(dir);
  bool taken = true;
  // The first round drops the lost lock and logs that. In the later ones there is no lock left to
  // lose, so the same failure stays silent.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lock.Keep(&taken).ok());
    EXPECT_FALSE(taken);
    EXPECT_FALSE(lock.held());
  }
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(lock.Keep(&taken).ok());
  EXPECT_TRUE(taken);
  EXPECT_TRUE(lock.held());
  // The second line lacks "again", since Keep() held no lock when the directory came back.
  EXPECT_EQ(log.Messages(), (Lines{"state: the lock file " + lock_path +
                                       " was removed; running without the lock (open " + lock_path +
                                       ": No such file or directory)",
                                   "state: took the lock " + lock_path}));
}

TEST_F(StateLockTest, KeepFailsOnceAnotherAgentHasTakenTheRemovedLock) {
  StateLock lock(path_);
  ASSERT_TRUE(lock.Take().ok());
  ASSERT_EQ(::unlink(lock_path_.c_str()), 0);
  // The other agent gets in between the removal and the next Keep(). Its lock must live until the
  // end of the test, or Keep() would succeed.
  std::unique_ptr<FileLock> other = OtherAgent();
  CapturedLog log;
  bool taken = true;
  EXPECT_EQ(lock.Keep(&taken).message(),
            "state: " + path_ + " is in use by another agent, which holds " + lock_path_);
  EXPECT_FALSE(taken);
  // Keep() lets go of the old lock before it tries for a new one, so a failure leaves none held.
  EXPECT_FALSE(lock.held());
  // The message travels in the status, and logging it is left to the caller.
  EXPECT_EQ(log.Messages(), Lines{});
}

}  // namespace
}  // namespace agent
