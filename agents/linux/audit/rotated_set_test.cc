/*
 * Tests which names count as rotated, how a directory listing is ordered and filtered, and which
 * files count as written after a given one. The fixture makes real files with set modification
 * times, so order never depends on how fast the test runs, and Listed reduces a listing to bare
 * names. The tests of names and of WrittenAfter work on plain values and touch no disk.
 */
#include "agents/linux/audit/rotated_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(IsRotatedNameTest, NamesTheRotatorsGiveAndNothingElse) {
  struct Case {
    const char* name;
    bool rotated;
  };
  // "audit.log..1" and "audit.log.-1" fail because a digit must follow the first separator
  // directly, "audit.logs.1" because its suffix would start with 's'. In "audit.log.1.gz" the
  // start is right, but the letters further on rule it out.
  const Case cases[] = {
      // The audit daemon's and logrotate's numbers.
      {"audit.log.1", true},
      {"audit.log.12", true},
      // logrotate's dateext, default and custom dateformats.
      {"audit.log-20261216", true},
      {"audit.log-20261216-1765843200", true},
      {"audit.log.2026-12-16", true},
      {"audit.log_2026_12_16", true},
      // The log itself, and names that only look alike.
      {"audit.log", false},
      {"audit.log.", false},
      {"audit.log-", false},
      {"audit.log..1", false},
      {"audit.log.-1", false},
      {"audit.logs.1", false},
      {"xaudit.log.1", false},
      {"audit.lo.1", false},
      // Compressed copies and leftovers of other tools.
      {"audit.log.1.gz", false},
      {"audit.log.2.xz", false},
      {"audit.log-20261216.zst", false},
      {"audit.log.1.bz2", false},
      {"audit.log.copy", false},
      {"audit.log.tmp", false},
      {"audit.log.1~", false},
      {"audit.log.1.swp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRotatedName("audit.log", c.name), c.rotated) << c.name;
  }
}

class RotatedSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_ = dir_ + "/audit.log";
  }

  // Creates name (in the test directory) modified at `second` (from a fixed
  // epoch) and returns its full path.
  std::string Make(const std::string& name, int second) {
    // The times are set after the write, since writing would stamp the file with the current time
    // again.
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, "x=1\n", 4), 4);
    struct timespec times[2] = {{1765843200 + second, 0}, {1765843200 + second, 0}};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    return path;
  }

  // Passes no list for refused files, so those are simply absent from the names. The + 1 drops the
  // slash after the directory.
  std::vector<std::string> Listed() {
    std::vector<RotatedFile> set;
    Status s = ListRotated(Env::Default(), log_, &set);
    EXPECT_TRUE(s.ok()) << s.message();
    std::vector<std::string> names;
    for (const RotatedFile& f : set) names.push_back(f.path.substr(dir_.size() + 1));
    return names;
  }

  agent::testing::TempDir tmp_;
  std::string dir_, log_;
};

TEST_F(RotatedSetTest, OrderIsTheOrderWrittenWithSuffixesBreakingTies) {
  struct File {
    const char* name;
    int second;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> oldest_first;
  };
  // As text "audit.log.10" would come before "audit.log.2"; as numbers the order is 10, 9, 2, 1.
  // "audit.log.1-20261216" has a separator inside its suffix and so counts as a date; it follows
  // "audit.log-20261216" because '-' sorts before '.'.
  const Case cases[] = {
      {"the audit daemon's numbering",
       {{"audit.log.1", 30}, {"audit.log.3", 10}, {"audit.log.2", 20}},
       {"audit.log.3", "audit.log.2", "audit.log.1"}},
      {"times decide against numbers",
       {{"audit.log.1", 10}, {"audit.log.2", 20}, {"audit.log.3", 30}},
       {"audit.log.1", "audit.log.2", "audit.log.3"}},
      {"numbers alike in time: the highest first, as numbers",
       {{"audit.log.1", 5}, {"audit.log.9", 5}, {"audit.log.10", 5}, {"audit.log.2", 5}},
       {"audit.log.10", "audit.log.9", "audit.log.2", "audit.log.1"}},
      {"dates alike in time: in text order",
       {{"audit.log-20261216", 5}, {"audit.log-20261214", 5}, {"audit.log-20261215", 5}},
       {"audit.log-20261214", "audit.log-20261215", "audit.log-20261216"}},
      {"dates by time",
       {{"audit.log-20261216", 1}, {"audit.log-20261215", 2}},
       {"audit.log-20261216", "audit.log-20261215"}},
      {"dates before numbers when alike in time",
       {{"audit.log.1", 5}, {"audit.log-20261216", 5}, {"audit.log.1-20261216", 5}},
       {"audit.log-20261216", "audit.log.1-20261216", "audit.log.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one directory, and files left from the case before would show up in the next
    // listing.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    // Files are made in table order, which often differs from the expected one, so creation order
    // cannot pass for the right result.
    for (const File& f : c.files) Make(f.name, f.second);
    EXPECT_THAT(Listed(), ElementsAreArray(c.oldest_first));
  }
}

TEST_F(RotatedSetTest, LeavesOutTheLogCompressedCopiesLinksDirectoriesAndOtherLogs) {
  Make("audit.log", 50);
  Make("audit.log.1", 40);
  Make("audit.log.2.gz", 30);
  Make("audit.log-20261215.xz", 20);
  Make("messages.1", 10);
  Make("audit.log.copy", 10);
  // The link, the directory and the FIFO all have names that pass the name check; only their file
  // type keeps them out.
  ASSERT_EQ(::symlink((dir_ + "/audit.log").c_str(), (dir_ + "/audit.log.3").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/audit.log.4").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/audit.log.5").c_str(), 0600), 0);
  EXPECT_THAT(Listed(), ElementsAreArray({"audit.log.1"}));
}

TEST_F(RotatedSetTest, FilesWithASecondLinkOrAnotherOwnerAreRefused) {
  Make("audit.log", 50);
  Make("audit.log.1", 40);
  // A link planted beside the log to a file elsewhere, and a file planted
  // by another user: neither is a file the log was rotated into.
  const std::string elsewhere = Make("secret", 30);
  // A hard link raises the count to 2 for both names. "secret" itself has no rotated name, so only
  // audit.log.2 is reported.
  ASSERT_EQ(::link(elsewhere.c_str(), (dir_ + "/audit.log.2").c_str()), 0);
  const std::string foreign = Make("audit.log.3", 20);
  // Giving a file to another user takes root. Without it audit.log.3 keeps the log's owner and is
  // rightly listed, before audit.log.1 because it is older (20 against 40), and only the linked
  // file is refused.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::vector<RotatedFile> set;
  std::vector<RefusedFile> refused;
  ASSERT_TRUE(ListRotated(Env::Default(), log_, &set, &refused).ok());
  std::vector<std::string> names;
  for (const RotatedFile& f : set) names.push_back(f.path.substr(dir_.size() + 1));
  // Keyed by name, so the order in which files were refused does not matter.
  std::map<std::string, std::pair<uint64_t, uint64_t>> why;  // name -> links, uid
  for (const RefusedFile& r : refused) why[r.file.path.substr(dir_.size() + 1)] = {r.links, r.uid};
  if (root) {
    EXPECT_THAT(names, ElementsAre("audit.log.1"));
    // audit.log.2 belongs to root like the log, so its two links alone refuse it; audit.log.3 has
    // one link, so its owner does.
    EXPECT_EQ(why, (std::map<std::string, std::pair<uint64_t, uint64_t>>{{"audit.log.2", {2, 0}},
                                                                          {"audit.log.3", {1, 65534}}}));
  } else {
    EXPECT_THAT(names, ElementsAre("audit.log.3", "audit.log.1"));
    EXPECT_EQ(why.size(), 1u);
    EXPECT_EQ(why["audit.log.2"].first, 2u);
  }
}

TEST_F(RotatedSetTest, FilesAreKnownByIdentity) {
  // No audit.log is made here, so this file's owner is compared with the directory's.
  std::string one = Make("audit.log.1", 10);
  struct stat st;
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  std::vector<RotatedFile> set;
  ASSERT_TRUE(ListRotated(Env::Default(), log_, &set).ok());
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].path, one);
  EXPECT_EQ(set[0].id, FileId::Of(st));
  EXPECT_EQ(set[0].modified_ns, (1765843200LL + 10) * 1000000000);
}

TEST_F(RotatedSetTest, ADirectoryThatCannotBeReadIsAnError) {
  // Starts with an entry in it to show that a failed listing empties the vector instead of leaving
  // old files in it.
  std::vector<RotatedFile> set{RotatedFile{"stale", {}, 0}};
  Status s = ListRotated(Env::Default(), dir_ + "/missing/audit.log", &set);
  EXPECT_EQ(s.message(), "open directory " + dir_ + "/missing: No such file or directory");
  EXPECT_TRUE(set.empty());
}

TEST(WrittenAfterTest, FollowsTheFileByIdentityOrElseByTime) {
  // Built by hand, oldest first as ListRotated would give it; each id is a device and an inode.
  const std::vector<RotatedFile> set = {
      {"a.3", {1, 30}, 100}, {"a.2", {1, 20}, 200}, {"a.1", {1, 10}, 300}};
  auto names = [](const std::vector<RotatedFile>& files) {
    std::vector<std::string> out;
    for (const RotatedFile& f : files) out.push_back(f.path);
    return out;
  };
  struct Case {
    const char* what;
    FileId id;
    int64_t modified_ns;
    std::vector<std::string> after;
  };
  // With the stale time 999 a choice by time would return nothing, so {"a.1"} shows that identity
  // goes first. A file that is gone is placed by time: 150 leaves the files at 200 and 300, and
  // 200 itself still takes in a.2. Id {2, 30} shares only its inode with a.3, so its time of 250
  // decides and leaves a.1; matching by inode alone would have added a.2.
  const Case cases[] = {
      {"oldest in the set", {1, 30}, 100, {"a.2", "a.1"}},
      // Known by identity, whatever the time it was last seen with.
      {"in the set, stale time", {1, 20}, 999, {"a.1"}},
      {"newest in the set", {1, 10}, 300, {}},
      {"gone, written between", {1, 99}, 150, {"a.2", "a.1"}},
      {"gone, stamped like another: both", {1, 99}, 200, {"a.2", "a.1"}},
      {"gone, older than all", {1, 99}, 1, {"a.3", "a.2", "a.1"}},
      {"gone, newer than all", {1, 99}, 400, {}},
      {"same inode on another device", {2, 30}, 250, {"a.1"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(names(WrittenAfter(set, c.id, c.modified_ns)), ElementsAreArray(c.after)) << c.what;
  }
}

}  // namespace
}  // namespace agent
