/*
 * Checks the state file against real files in a temporary directory. The load tests write
 * hand-made JSON and compare the whole resulting state, so a field changed by mistake shows up as
 * well. The save tests compare exact bytes, then look at the file's mode and type and at what
 * happens around the ".tmp" path beside it. That suffix and the escaping of special characters
 * come from the helpers below the state code, so a change there can fail these tests too.
 */
#include "agents/linux/resume/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {

// GoogleTest finds this through the namespace of state, so it has to stay in agent and outside the
// unnamed namespace below. Failed comparisons then print the fields. The head is shown in hex, as
// in the file, and std::dec sets the stream back.
void PrintTo(const state& s, std::ostream* os) {
  *os << "{cursor \"" << s.JournaldCursor << "\", offset " << s.Auditd.offset;
  if (const std::optional<AuditdFile>& f = s.Auditd.file) {
    *os << ", file " << f->device << ":" << f->inode << " modified " << f->modified_ns << " head "
        << std::hex << f->head << std::dec << " path \"" << f->path << "\"";
  }
  *os << "}";
}

namespace {

class StateFileTest : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a test goes on to load it.
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadAll(const std::string& path) { return testing::ReadFileOrEmpty(path); }

  // GoogleTest builds a new fixture for each test, so no file carries over. tmp_ must stay
  // declared before dir_ and path_, which are initialised from it.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path(), path_ = tmp_.Path("state.json");
};

TEST_F(StateFileTest, LoadTakesWhatIsValidAndFallsBackToStartValues) {
  // At 4097 bytes the second cursor is one over the limit, so the first one, "c", must survive.
  // The string is a named variable because the table keeps just a pointer into it.
  const std::string kHugeCursor =
      R"({"journald_cursor": "c", "journald_cursor": ")" + std::string(4097, 'x') + R"("})";
  struct Case {
    const char* name;
    const char* content;
    const char* cursor;
    int64_t offset;
  };
  // An empty cursor and -1 are the start values. The cut-off case loses even its complete first
  // member, since the whole text has to parse before a member is looked at. In the long s case the
  // bytes c5 bf are U+017F, which the key comparison treats as an s.
  const Case cases[] = {
      {"empty object", "{}", "", -1},
      {"offset only", R"({"auditd_offset": 512})", "", 512},
      {"both", R"({"journald_cursor": "s=1;i=2", "auditd_offset": 9})", "s=1;i=2", 9},
      {"offset as string", R"({"journald_cursor": "c", "auditd_offset": "512"})", "c", -1},
      {"cursor as number", R"({"journald_cursor": 5, "auditd_offset": 7})", "", 7},
      {"cursor too long to be one", kHugeCursor.c_str(), "c", -1},
      {"offset with fraction", R"({"auditd_offset": 1.0})", "", -1},
      {"offset with exponent", R"({"auditd_offset": 1e3})", "", -1},
      {"offset beyond int64", R"({"auditd_offset": 9223372036854775808})", "", -1},
      {"smallest int64", R"({"auditd_offset": -9223372036854775808})", "",
       INT64_MIN},
      {"cut off in the second member", R"({"journald_cursor": "c", "auditd_of)", "", -1},
      {"text after the object", R"({"auditd_offset": 3} x)", "", -1},
      {"empty file", "", "", -1},
      {"capital letters", R"({"JOURNALD_CURSOR": "c", "Auditd_Offset": 4})", "c", 4},
      {"long s folds to s", "{\"journald_cur\xc5\xbfor\": \"c\"}", "c", -1},
      {"hyphen for underscore", R"({"journald-cursor": "c", "auditd-offset": 4})", "", -1},
      {"null leaves the field", R"({"auditd_offset": 5, "auditd_offset": null})", "", 5},
      {"last one wins", R"({"auditd_offset": 1, "journald_cursor": "a", "auditd_offset": 2,
                           "journald_cursor": "b"})",
       "b", 2},
      {"wrong kind keeps earlier", R"({"auditd_offset": 1, "auditd_offset": true})", "", 1},
      {"unknown keys ignored", R"({"other": 1, "auditd_offset": 6})", "", 6},
      {"null document", "null", "", -1},
      {"array", R"([{"auditd_offset": 1}])", "", -1},
      {"string", R"("auditd_offset")", "", -1},
      {"number", "12", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    // The offset initialises the first field of the nested position and leaves its file empty, so
    // this also checks that no audit file appears.
    EXPECT_EQ(loadState(path_), (state{c.cursor, c.offset}));
  }
}

TEST_F(StateFileTest, AuditdFileIsTakenWholeOrNotAtAll) {
  // The head has its top bit set, so a loader that read it as a signed number would fail here.
  const AuditdFile named{2049, 1835023, 1765843200123456789, 0xfedcba9876543210, "/l/audit.log.1"};
  const std::string valid =
      R"({"device": 2049, "inode": 1835023, "modified_ns": 1765843200123456789, )"
      R"("head": "fedcba9876543210", "path": "/l/audit.log.1"})";
  struct Case {
    const char* name;
    std::string file_member;  // the value of auditd_file
    std::optional<AuditdFile> file;
  };
  AuditdFile no_path = named;
  no_path.path = "";
  AuditdFile short_head = named;
  short_head.head = 0x1f;
  // The extra member holds an array, to show that unknown keys may have values of other kinds. The
  // head that is too long has 17 digits, one more than 64 bits can hold.
  const Case cases[] = {
      {"whole", valid, named},
      {"capital letters and unknown members",
       R"({"DEVICE": 2049, "Inode": 1835023, "modified_NS": 1765843200123456789, "extra": [1],)"
       R"( "HEAD": "FEDCBA9876543210", "path": "/l/audit.log.1"})",
       named},
      {"no path", R"({"device": 2049, "inode": 1835023, "modified_ns": 1765843200123456789, "head": "fedcba9876543210"})",
       no_path},
      {"short head", R"({"device": 2049, "inode": 1835023, "modified_ns": 1765843200123456789, "head": "1f", "path": "/l/audit.log.1"})",
       short_head},
      {"null", "null", std::nullopt},
      {"not an object", "[2049, 1835023]", std::nullopt},
      {"no head", R"({"device": 2049, "inode": 1835023, "modified_ns": 1})", std::nullopt},
      {"no device", R"({"inode": 1835023, "modified_ns": 1, "head": "1"})", std::nullopt},
      {"device as text", R"({"device": "2049", "inode": 1, "modified_ns": 1, "head": "1"})", std::nullopt},
      {"negative inode", R"({"device": 1, "inode": -1, "modified_ns": 1, "head": "1"})", std::nullopt},
      {"inode beyond int64", R"({"device": 1, "inode": 9223372036854775808, "modified_ns": 1, "head": "1"})",
       std::nullopt},
      {"head not hexadecimal", R"({"device": 1, "inode": 1, "modified_ns": 1, "head": "xyz"})", std::nullopt},
      {"head too long", R"({"device": 1, "inode": 1, "modified_ns": 1, "head": "10000000000000000"})",
       std::nullopt},
      {"head empty", R"({"device": 1, "inode": 1, "modified_ns": 1, "head": ""})", std::nullopt},
      {"path too long",
       R"({"device": 1, "inode": 1, "modified_ns": 1, "head": "1", "path": ")" + std::string(4097, 'p') + R"("})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, R"({"auditd_offset": 7, "auditd_file": )" + c.file_member + "}");
    // The offset of 7 is expected even where the file is refused: the two members are judged
    // apart.
    EXPECT_EQ(loadState(path_), (state{"", AuditdPosition{7, c.file}}));
    // A member not taken leaves what stood before it.
    WriteFile(path_, R"({"auditd_offset": 7, "auditd_file": )" + valid + R"(, "auditd_file": )" +
                         c.file_member + "}");
    // Here a valid member stands first. A second one that is taken replaces it, and a refused one
    // leaves it in place.
    EXPECT_EQ(loadState(path_), (state{"", AuditdPosition{7, c.file ? c.file : named}}));
  }
}

TEST_F(StateFileTest, LoadGivesStartValuesWhenTheFileCannotBeRead) {
  // The two paths fail differently: nothing exists at the first, while the second exists but is
  // not a regular file.
  for (const std::string& path : {path_ /* missing */, dir_ /* a directory */}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(loadState(path), state{});
  }
}

TEST_F(StateFileTest, SaveWritesTheExactLayout) {
  // A default state has no cursor line, but its offset of -1 is still written.
  saveState(Env::Default(), path_, state{});
  EXPECT_EQ(ReadAll(path_), "{\n  \"auditd_offset\": -1\n}");

  // The cursor mixes characters that need escaping with a lone ff byte, which is not valid UTF-8
  // and comes out as U+FFFD (ef bf bd). Such a cursor would not load back unchanged.
  saveState(Env::Default(), path_, state{"s=1;q=\"x\"\\<>&\n\x01\xff", 42});
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"journald_cursor\": \"s=1;q=\\\"x\\\"\\\\\\u003c\\u003e\\u0026\\n\\u0001\xef\xbf\xbd\",\n"
            "  \"auditd_offset\": 42\n"
            "}");
}

TEST_F(StateFileTest, SaveWritesTheAuditdFileAfterTheOffset) {
  // 0xab must be padded to 16 digits, a negative modification time is legal, and the quote in the
  // path must be escaped.
  saveState(Env::Default(), path_, state{"", AuditdPosition{42, AuditdFile{2049, 17, -5, 0xab, "/l/a\"b"}}});
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"auditd_offset\": 42,\n"
            "  \"auditd_file\": {\"device\": 2049, \"inode\": 17, \"modified_ns\": -5, "
            "\"head\": \"00000000000000ab\", \"path\": \"/l/a\\\"b\"}\n"
            "}");
}

TEST_F(StateFileTest, SavedStateLoadsBack) {
  // ~uint64_t{0} >> 1 is 9223372036854775807, the largest device or inode the loader takes, while
  // the head may use all 64 bits. The other values sit at the ends of their ranges as well: both
  // int64 limits, an empty path and a head of 0.
  const state saved[] = {
      {"s=abc;i=1f;b=00;m=2;t=5;x=\"q\"", 1234567890123},
      {"c", AuditdPosition{0, AuditdFile{~uint64_t{0} >> 1, 1, INT64_MIN, ~uint64_t{0}, ""}}},
      {"", AuditdPosition{-1, AuditdFile{1, ~uint64_t{0} >> 1, INT64_MAX, 0, "/var/log/audit/audit.log"}}},
  };
  for (const state& s : saved) {
    saveState(Env::Default(), path_, s);
    EXPECT_EQ(loadState(path_), s);
  }
}

TEST_F(StateFileTest, SaveCreatesTheFileOwnerOnly) {
  // With this umask a file created with the usual 0666 would end up as 0644, so 0600 must come
  // from the save itself. The umask belongs to the whole process and is put back before the
  // checks.
  mode_t old = ::umask(022);
  saveState(Env::Default(), path_, state{});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, SaveGoesThroughTheTmpPath) {
  WriteFile(path_, R"({"auditd_offset": 1})");
  // A directory where the temporary file belongs makes every save fail.
  std::filesystem::create_directory(path_ + ".tmp");
  saveState(Env::Default(), path_, state{"c", 2});
  // The old bytes have no line feeds, unlike what saveState writes, so a rewrite would show
  // whatever its values were.
  EXPECT_EQ(ReadAll(path_), R"({"auditd_offset": 1})");
}

TEST_F(StateFileTest, LeftoverTmpFileIsIgnoredAndOverwritten) {
  WriteFile(path_, R"({"auditd_offset": 1})");
  // The leftover is longer than the 24 bytes saved below, so writing over it without cutting it
  // off would leave some x behind.
  WriteFile(path_ + ".tmp", std::string(100, 'x'));
  EXPECT_EQ(loadState(path_).Auditd.offset, 1);
  saveState(Env::Default(), path_, state{"", 2});
  EXPECT_EQ(ReadAll(path_), "{\n  \"auditd_offset\": 2\n}");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, LinksPlantedAtTheTmpPathAreReplacedNotWrittenThrough) {
  const std::string victim = dir_ + "/victim";
  // Opening either kind of link for writing would change the victim's content, so both are tried.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    WriteFile(victim, "precious");
    const std::string tmp = path_ + ".tmp";
    // Neither link call replaces an existing name, so the path is cleared first; remove() accepts
    // that nothing is there.
    std::filesystem::remove(tmp);
    ASSERT_EQ(hard ? ::link(victim.c_str(), tmp.c_str()) : ::symlink(victim.c_str(), tmp.c_str()), 0);
    ASSERT_TRUE(saveState(Env::Default(), path_, state{"c", 3}));
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(loadState(path_), (state{"c", 3}));
    struct stat st;
    // lstat does not follow links, so a symlink moved into place would be seen as one.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(StateFileTest, LoadTakesNoMoreThan64KiB) {
  const std::string body = R"({"auditd_offset": 3})";
  // The 20 bytes of JSON are filled up with spaces to exactly 65536. Trailing spaces are valid
  // JSON, so size is the one difference from the file below, which is a byte longer and refused.
  WriteFile(path_, body + std::string(64 * 1024 - body.size(), ' '));
  EXPECT_EQ(loadState(path_), (state{"", 3}));
  WriteFile(path_, body + std::string(64 * 1024 - body.size() + 1, ' '));
  EXPECT_EQ(loadState(path_), state{});
}

TEST_F(StateFileTest, SaveNeverReplacesWhatIsNotARegularFile) {
  // A plain open of a FIFO for reading waits for a writer, so a loader that did that would hang
  // the test here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(loadState(path_), state{});  // without waiting for a writer
  EXPECT_FALSE(saveState(Env::Default(), path_, state{"c", 1}));
  struct stat st;
  // A save that renamed its new file over the path would have turned the FIFO into a regular file.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, SaveReportsWhetherTheFileHoldsTheRecord) {
  EXPECT_TRUE(saveState(Env::Default(), path_, state{"c", 1}));
  EXPECT_EQ(loadState(path_), (state{"c", 1}));

  const std::string in_missing_dir = dir_ + "/missing/state.json";
  EXPECT_FALSE(saveState(Env::Default(), in_missing_dir, state{"c", 1}));
  // Saving does not create the directory it lacks.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  EXPECT_EQ(loadState(in_missing_dir), state{});
}

}  // namespace
}  // namespace agent
