/*
 * Checks the SIGBUS handler against real faults: a file is mapped, shortened, then read past its
 * new end. One test expects the read to survive and be counted; the other runs child processes
 * that must die, since the handler is installed once per process and its count and saved action
 * are process-wide.
 */
#include "agents/linux/journal/mapped_file_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "agents/common/base/scoped_fd.h"
#include <gtest/gtest.h>

#include "tests/support/test.h"

namespace agent {
namespace {

// A file of two pages, mapped, then cut to one: reading its second page
// raises SIGBUS.
class CutFile {
 public:
  explicit CutFile(const std::string& path) : path_(path), page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(2 * page_)), 0);
    // The mapping outlives the descriptor, which closes when the constructor returns. With
    // 4096-byte pages, the later read at offset 4196 lies inside the mapping but past the cut
    // file.
    map_ = static_cast<char*>(::mmap(nullptr, 2 * page_, PROT_READ, MAP_SHARED, fd.get(), 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(page_)), 0);
  }
  ~CutFile() {
    ::munmap(map_, 2 * page_);
    ::unlink(path_.c_str());
  }
  // Reads a byte of the page past the cut.
  char ReadPastTheCut() const { return *static_cast<volatile const char*>(map_ + page_ + 100); }

 private:
  const std::string path_;
  const size_t page_;
  char* map_ = nullptr;
};

// The action the handler hands over to: the default, as in the agent.
void InstallOverTheDefault() {
  ::signal(SIGBUS, SIG_DFL);
  // Must follow the reset: installing saves the current action as the one to fall back on.
  InstallMappedFileFaultHandler();
}

TEST(MappedFileFaultsTest, AJournalFileCutShortReadsAsZerosAndIsNoted) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/system@0005-0006.journal~";
  CutFile file(path);
  InstallMappedFileFaultHandler();
  // The count is process-wide, so only its growth is compared.
  const uint64_t before = MappedFileFaults();
  EXPECT_EQ(file.ReadPastTheCut(), 0);
  EXPECT_EQ(MappedFileFaults(), before + 1);
  EXPECT_EQ(LastFaultedFile(), path);
  EXPECT_EQ(file.ReadPastTheCut(), 0) << "the zeros stay in place";
  EXPECT_EQ(MappedFileFaults(), before + 1);
}

TEST(MappedFileFaultsDeathTest, AnyOtherBusErrorStillEndsTheProcess) {
  // This style runs the binary afresh for each child, so an install by another test does not carry
  // over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        CutFile file(dir.path() + "/data.journal.bak");
        InstallOverTheDefault();
        file.ReadPastTheCut();
      },
      ::testing::KilledBySignal(SIGBUS), "");
  // A signal sent by kill has si_code 0, so the handler restores the default and raises it again.
  EXPECT_EXIT(
      {
        InstallOverTheDefault();
        ::kill(::getpid(), SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace agent
