/*
 * Runs ReadRegularFile and FileLock against real files, FIFOs, sockets, links and directories in a
 * temporary directory. Tables of cases pair a way of setting up or changing a path with the
 * expected outcome, and error messages are compared in full, path included. The lock cases take a
 * second lock in the same process to show whether the first still keeps others out, and Intact()
 * is checked against changes made behind the holder's back.
 */
#include "agents/common/base/file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "agents/common/base/file_lock.h"
#include "agents/common/base/scoped_fd.h"
#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) { return tmp_.Write(name, content); }

  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in the order of
  // their declaration.
  const std::string dir_ = tmp_.path();
};

// A bound of 8 bytes applies to each case, so the eight-byte file is the largest that passes and
// the nine-byte one is refused by its size alone.
TEST_F(FileTest, ReadRegularFileTakesOnlyRegularFilesUpToTheBound) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string content;  // on success
    std::string error;    // %p stands for the path
  } cases[] = {
      {"empty", Write("empty", ""), "", ""},
      {"exactly the bound", Write("eight", "12345678"), "12345678", ""},
      {"one byte over", Write("nine", "123456789"), "", "read %p: larger than 8 bytes"},
      {"missing", dir_ + "/missing", "", "open %p: No such file or directory"},
      {"directory", dir_, "", "read %p: Is a directory"},
      {"FIFO without a writer", fifo, "", "open %p: not a regular file"},
      {"endless device", "/dev/zero", "", "open %p: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content shows that the output is replaced on success, even by an empty file, and
    // emptied on failure rather than left as it was.
    std::string out = "stale";
    Status s = ReadRegularFile(c.path, 8, &out);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(out, c.content);
    } else {
      std::string want = c.error;
      // Replaces the two characters of "%p" with the path, which is known only once the temporary
      // directory exists.
      want.replace(want.find("%p"), 2, c.path);
      EXPECT_EQ(s.message(), want);
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(FileTest, FileLockIsExclusiveUntilItsOwnerLetsGo) {
  const std::string path = dir_ + "/state.json.lock";
  std::unique_ptr<FileLock> first, second;
  ASSERT_TRUE(FileLock::Acquire(path, &first).ok());
  // flock conflicts between open files, so a second open in this process
  // stands for a second agent.
  Status s = FileLock::Acquire(path, &second);
  EXPECT_EQ(s.sys_errno(), EWOULDBLOCK);
  EXPECT_EQ(s.message(), "lock " + path + ": Resource temporarily unavailable");
  EXPECT_EQ(second, nullptr);
  // Destroying the object gives the lock up; the file itself stays, and the next Acquire locks
  // that same file.
  first.reset();
  EXPECT_TRUE(FileLock::Acquire(path, &second).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Two owners have held the lock by now, and neither wrote to the file.
  EXPECT_EQ(st.st_size, 0);
}

// Anything but a regular file at the path would keep the lock from being
// taken (a FIFO, a directory) or make a lock on it mean nothing (a device):
// it is put out of the way, never followed, and a lock file made instead.
TEST_F(FileTest, FileLockReplacesWhatIsPlantedAtItsPath) {
  // Target of one of the planted links. Its content is checked after the loop, to show that the
  // link was removed without touching what it led to.
  const std::string victim = Write("victim", "keep");
  const struct {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string replaced;
  } cases[] = {
      {"empty directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "a directory"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"dangling symlink", [&](const std::string& p) { ASSERT_EQ(::symlink((dir_ + "/none").c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"symlink to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a symbolic link"},
      {"symlink to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"socket",
       [](const std::string& p) {
         sockaddr_un addr{.sun_family = AF_UNIX};
         // sun_path is a fixed array, so the path must fit together with the terminating null that
         // the copy below includes.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         // The descriptor closes when the lambda returns, but the name made by bind stays in the
         // file system, and that is what Acquire meets.
         ScopedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       "a socket"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, "1.lock", "2.lock" and so on, so nothing left by one can
    // affect the next.
    const std::string path = dir_ + "/" + std::to_string(++n) + ".lock";
    // A failed ASSERT inside the lambda returns from the lambda only; the loop goes on, with the
    // failure recorded.
    c.plant(path);
    std::unique_ptr<FileLock> lock, second;
    std::string replaced;
    Status s = FileLock::Acquire(path, &lock, &replaced);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(replaced, c.replaced);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode is that of the newly made lock file, not of what was planted there.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(lock->Intact());
    // Held: the lock file is a real one.
    EXPECT_EQ(FileLock::Acquire(path, &second).sys_errno(), EWOULDBLOCK);
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(victim), "keep");

  // A directory with something in it is not the agent's to empty.
  const std::string full = dir_ + "/full.lock";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  Write("full.lock/kept", "x");
  std::unique_ptr<FileLock> lock;
  std::string replaced;
  Status s = FileLock::Acquire(full, &lock, &replaced);
  // rmdir refuses the directory, and Acquire returns that error before it sets replaced or the
  // lock, so both keep their initial values.
  EXPECT_EQ(s.sys_errno(), ENOTEMPTY);
  EXPECT_EQ(s.message(), "remove " + full + ": Directory not empty");
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(replaced, "");
  EXPECT_EQ(testing::ReadFileOrEmpty(full + "/kept"), "x");
}

TEST_F(FileTest, FileLockIsIntactWhileItsPathNamesTheLockedFile) {
  const std::string path = dir_ + "/state.json.lock";
  const struct {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"renamed away", [&] { ASSERT_EQ(::rename(path.c_str(), (dir_ + "/elsewhere").c_str()), 0); }},
      {"replaced by another file", [&] { ASSERT_EQ(::rename(Write("new", "").c_str(), path.c_str()), 0); }},
      {"replaced by a symlink to itself",
       [&] {
         // The link leads to the very inode that is locked, so a check that followed it would see
         // no change. Intact() uses lstat, which reports the link's own inode.
         ASSERT_EQ(::rename(path.c_str(), (dir_ + "/real").c_str()), 0);
         ASSERT_EQ(::symlink((dir_ + "/real").c_str(), path.c_str()), 0);
       }},
  };
  // The cases share one path, so each round ends by unlinking it and the next Acquire starts with
  // a new file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileLock> lock, again;
    ASSERT_TRUE(FileLock::Acquire(path, &lock).ok());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // not a change of identity
    EXPECT_TRUE(lock->Intact());
    c.change();
    // The old lock is still held here, but on a file the path no longer names.
    EXPECT_FALSE(lock->Intact());
    // What the path names now can be locked beside the old lock: that is
    // what the lost identity means.
    EXPECT_TRUE(FileLock::Acquire(path, &again).ok());
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace agent
