/*
 * Checks the system-backed Env on real files in a temporary directory and on a real thread, and
 * the fake Env through a clock that the test advances by hand. The file cases look at what is left
 * on disk, including at the ".tmp" path that ReplaceFile writes before renaming. The fake sleep
 * needs a fixed order: the sleeper must be waiting before the clock moves.
 */
#include "agents/common/base/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using testing::FakeEnv;
using testing::TempDir;

TEST(EnvReplaceFile, WritesANewFileInPlaceOfTheOld) {
  TempDir dir;
  std::string path = dir.Write("state.json", "old");
  ASSERT_TRUE(Env::Default()->ReplaceFile(path, "new", 0600).ok());
  EXPECT_EQ(dir.Read("state.json"), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode comes from the argument given for the new file, not from the file replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The rename moves the temporary file onto the target, so its own name must be gone.
  EXPECT_EQ(::access(dir.Path("state.json.tmp").c_str(), F_OK), -1);
}

TEST(EnvReplaceFile, ReplacesALinkPlantedAtTheTemporaryPathNotItsTarget) {
  TempDir dir;
  std::string victim = dir.Write("victim", "keep");
  // unlink removes the link itself, and the O_EXCL open then makes a fresh file, so no byte goes
  // through the link to its target.
  ASSERT_EQ(::symlink(victim.c_str(), dir.Path("state.json.tmp").c_str()), 0);
  ASSERT_TRUE(Env::Default()->ReplaceFile(dir.Path("state.json"), "new", 0600).ok());
  EXPECT_EQ(dir.Read("victim"), "keep");
  EXPECT_EQ(dir.Read("state.json"), "new");
}

TEST(EnvReplaceFile, LeavesAFifoAlone) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  Status s = Env::Default()->ReplaceFile(dir.Path("fifo"), "new", 0600);
  EXPECT_EQ(s.message(), "replace " + dir.Path("fifo") + ": not a regular file");
  struct stat st;
  ASSERT_EQ(::lstat(dir.Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(EnvListDirectory, ListsEveryEntryButTheDots) {
  TempDir dir;
  dir.Write("a", "1");
  dir.Write("b", "22");
  std::vector<Env::DirEntry> entries;
  ASSERT_TRUE(Env::Default()->ListDirectory(dir.path(), &entries).ok());
  // readdir promises no order, so the entries are sorted before they are compared by index.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].st.st_size, 2);
  EXPECT_EQ(Env::Default()->ListDirectory(dir.Path("none"), &entries).message(),
            "open " + dir.Path("none") + ": No such file or directory");
}

TEST(EnvSleep, AStopCutsASleepShort) {
  StopSignal stop;
  std::thread giver([&] { stop.Give(); });
  EXPECT_TRUE(Env::Default()->SleepFor(stop, std::chrono::hours(1)));
  giver.join();
}

TEST(FakeEnv, ASleepEndsWhenTheClockIsAdvancedPastItsDeadline) {
  FakeEnv env;
  StopSignal stop;
  const Env::SteadyTime start = env.SteadyNow();
  const Env::RealTime real_start = env.RealNow();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_FALSE(env.SleepFor(stop, std::chrono::seconds(30)));
    woke = true;
  });
  // The sleeper works out its deadline from the clock when it starts. Were the clock advanced by
  // 29 s before that, the deadline would fall at 59 s and the join below would hang.
  ASSERT_TRUE(env.AwaitSleepers(1));
  env.Advance(std::chrono::seconds(29));
  EXPECT_TRUE(testing::StaysFalse([&] { return woke.load(); }, std::chrono::milliseconds(20)));
  env.Advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_EQ(env.SteadyNow() - start, std::chrono::seconds(30));
  EXPECT_EQ(env.RealNow() - real_start, std::chrono::seconds(30));
}

TEST(FakeEnv, AWaitOnACondVarReportsItsDeadline) {
  FakeEnv env;
  Mutex mu;
  CondVar cv(&mu);
  MutexLock lock(&mu);
  const Env::SteadyTime deadline = env.SteadyNow() + std::chrono::seconds(1);
  // Nobody signals here: true means only that the deadline is still ahead. Once the clock stands
  // exactly at the deadline the answer is false.
  EXPECT_TRUE(env.WaitUntil(&cv, deadline));
  env.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(env.WaitUntil(&cv, deadline));
}

}  // namespace
}  // namespace agent
