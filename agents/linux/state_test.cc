/*
 * Checks loadState and saveState against real files: which contents load, the exact bytes a save
 * writes, and what happens when something unexpected sits at the state path or at its temporary
 * path. Each test gets a fresh directory from the fixture, plants files there, calls the two
 * functions and compares whole records or raw bytes. Expected records are written as state{cursor,
 * offset}: brace elision lets the second value initialise Auditd.offset, so a new field ahead of
 * it would shift its meaning.
 */
#include "agents/linux/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace agent {

// GoogleTest finds this by argument-dependent lookup, so it must stay in state's own namespace;
// inside the unnamed namespace below, failures would no longer print the fields.
void PrintTo(const state& s, std::ostream* os) {
  *os << "{cursor \"" << s.JournaldCursor << "\", offset " << s.Auditd.offset << "}";
}

namespace {

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateFileTest, LoadTakesWhatIsValidAndFallsBackToStartValues) {
  // The second cursor is 4097 bytes, one over the 4 KiB limit, so the earlier "c" must survive.
  // The string is a named local because the table keeps only its c_str() pointer.
  const std::string kHugeCursor =
      R"({"journald_cursor": "c", "journald_cursor": ")" + std::string(4097, 'x') + R"("})";
  struct Case {
    const char* name;
    const char* content;
    const char* cursor;
    int64_t offset;
  };
  // Rejection works at two levels. A member of the wrong kind loses only itself: an offset of
  // "512" still leaves cursor "c". A document that does not parse whole loses everything: the
  // cut-off case has a complete cursor member, yet the cursor stays empty.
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
    EXPECT_EQ(loadState(path_), (state{c.cursor, c.offset}));
  }
}

TEST_F(StateFileTest, LoadGivesStartValuesWhenTheFileCannotBeRead) {
  for (const std::string& path : {path_ /* missing */, dir_ /* a directory */}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(loadState(path), state{});
  }
}

TEST_F(StateFileTest, SaveWritesTheExactLayout) {
  saveState(path_, state{});
  EXPECT_EQ(ReadAll(path_), "{\n  \"auditd_offset\": -1\n}");

  // The input mixes the escaping cases: quote and backslash, the HTML characters, a line feed, a
  // control byte, and 0xff, which is not valid UTF-8 and comes out as U+FFFD (ef bf bd).
  saveState(path_, state{"s=1;q=\"x\"\\<>&\n\x01\xff", 42});
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"journald_cursor\": \"s=1;q=\\\"x\\\"\\\\\\u003c\\u003e\\u0026\\n\\u0001\xef\xbf\xbd\",\n"
            "  \"auditd_offset\": 42\n"
            "}");
}

TEST_F(StateFileTest, SavedStateLoadsBack) {
  const state saved{"s=abc;i=1f;b=00;m=2;t=5;x=\"q\"", 1234567890123};
  saveState(path_, saved);
  EXPECT_EQ(loadState(path_), saved);
}

TEST_F(StateFileTest, SaveCreatesTheFileOwnerOnly) {
  // With this umask a file created with mode 0666 would end up 0644, so 0600 below shows that the
  // save asks for the narrow mode itself.
  mode_t old = ::umask(022);
  saveState(path_, state{});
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
  saveState(path_, state{"c", 2});
  EXPECT_EQ(ReadAll(path_), R"({"auditd_offset": 1})");
}

TEST_F(StateFileTest, LeftoverTmpFileIsIgnoredAndOverwritten) {
  WriteFile(path_, R"({"auditd_offset": 1})");
  // The leftover is 100 bytes and the new record 24, so writing over it without truncating would
  // leave x's after the brace.
  WriteFile(path_ + ".tmp", std::string(100, 'x'));
  EXPECT_EQ(loadState(path_).Auditd.offset, 1);
  saveState(path_, state{"", 2});
  EXPECT_EQ(ReadAll(path_), "{\n  \"auditd_offset\": 2\n}");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, LinksPlantedAtTheTmpPathAreReplacedNotWrittenThrough) {
  const std::string victim = dir_ + "/victim";
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    WriteFile(victim, "precious");
    const std::string tmp = path_ + ".tmp";
    std::filesystem::remove(tmp);
    // The hard link shares the victim's inode, so even truncating the temporary file would destroy
    // "precious"; the save has to unlink the name and create a new file.
    ASSERT_EQ(hard ? ::link(victim.c_str(), tmp.c_str()) : ::symlink(victim.c_str(), tmp.c_str()), 0);
    ASSERT_TRUE(saveState(path_, state{"c", 3}));
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(loadState(path_), (state{"c", 3}));
    struct stat st;
    // lstat, because stat would follow a symlink renamed into place and report the victim's type.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(StateFileTest, LoadTakesNoMoreThan64KiB) {
  const std::string body = R"({"auditd_offset": 3})";
  // The body is 20 bytes, so 65516 spaces bring the file to exactly 65536. Trailing spaces are
  // valid JSON, which leaves the size as the only reason the 65537-byte file below is refused.
  WriteFile(path_, body + std::string(64 * 1024 - body.size(), ' '));
  EXPECT_EQ(loadState(path_), (state{"", 3}));
  WriteFile(path_, body + std::string(64 * 1024 - body.size() + 1, ' '));
  EXPECT_EQ(loadState(path_), state{});
}

TEST_F(StateFileTest, SaveNeverReplacesWhatIsNotARegularFile) {
  // An ordinary blocking open of a FIFO for reading waits for a writer, so a loader that did that
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(loadState(path_), state{});  // without waiting for a writer
  EXPECT_FALSE(saveState(path_, state{"c", 1}));
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StateFileTest, SaveReportsWhetherTheFileHoldsTheRecord) {
  EXPECT_TRUE(saveState(path_, state{"c", 1}));
  EXPECT_EQ(loadState(path_), (state{"c", 1}));

  const std::string in_missing_dir = dir_ + "/missing/state.json";
  EXPECT_FALSE(saveState(in_missing_dir, state{"c", 1}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  EXPECT_EQ(loadState(in_missing_dir), state{});
}

}  // namespace
}  // namespace agent
