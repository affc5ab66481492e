#include "agents/common/base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "agents/common/base/file_lock.h"
#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) { return tmp_.Write(name, content); }

  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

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
    std::string out = "stale";
    Status s = ReadRegularFile(c.path, 8, &out);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(out, c.content);
    } else {
      std::string want = c.error;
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
  first.reset();
  EXPECT_TRUE(FileLock::Acquire(path, &second).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileTest, FileLockRefusesWhatIsPlantedAtItsPath) {
  const std::string victim = Write("victim", "keep");
  const std::string link = dir_ + "/link.lock";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::unique_ptr<FileLock> lock;
  EXPECT_EQ(FileLock::Acquire(link, &lock).sys_errno(), ELOOP);
  const std::string fifo = dir_ + "/fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(FileLock::Acquire(fifo, &lock).message(), "open " + fifo + ": not a regular file");
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
}  // namespace agent
