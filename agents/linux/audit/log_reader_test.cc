/*
 * Checks a line reader against real files in a temporary directory: what each pass hands out,
 * where the reader says it stands, which paths it opens and how it recognises its file. In the
 * fixture, Append grows the log as a writer would, Open puts a reader on it, and Pass drains that
 * reader into strings, so a test can state a whole pass as one list. Where it matters what is held
 * between passes, one reader is kept while the file grows. The last test needs no file and pins
 * the head fingerprint on plain strings.
 */
#include "agents/linux/audit/log_reader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test.h"

namespace agent {
namespace {

using ::testing::ElementsAreArray;

// The limit leaves the newline out: kMax bytes and a newline still come out as a line, kMax + 1
// bytes and a newline do not.
constexpr size_t kMax = LogReader::kMaxLine;

class LogReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/audit.log";
  }

  // Creates the file when it is missing, so Append("") is enough to give Open an empty log. A
  // failed ASSERT here returns from this helper only; the calling test runs on with the failure
  // recorded.
  void Append(const std::string& text) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  std::unique_ptr<LogReader> Open() {
    std::unique_ptr<LogReader> r;
    Status s = LogReader::Open(Env::Default(), path_, &r);
    EXPECT_TRUE(s.ok()) << s.message();
    return r;
  }

  agent::testing::TempDir tmp_;
  std::string dir_, path_;
};

// Everything one pass hands out: each line as read, each skip as
// "<skipped N>", then what is held: "<fragment TEXT>" or "<skipping N>".
std::vector<std::string> Pass(LogReader* r) {
  std::vector<std::string> out;
  std::string_view line;
  int64_t skipped;
  for (LogReader::Read got; (got = r->Next(&line, &skipped)) != LogReader::Read::kEnd;) {
    if (got == LogReader::Read::kLine) {
      // Copied at once, so the result does not depend on how long the view stays valid.
      out.emplace_back(line);
    } else {
      out.push_back("<skipped " + std::to_string(skipped) + ">");
    }
  }
  // Asked for after kEnd, when the pass has taken in all there was: "a=1\nb=" gives "a=1\n" from
  // the loop and then "<fragment b=>" from here.
  if (!r->fragment().empty()) out.push_back("<fragment " + std::string(r->fragment()) + ">");
  if (r->skipping() > 0) out.push_back("<skipping " + std::to_string(r->skipping()) + ">");
  return out;
}

std::string Skipped(size_t n) { return "<skipped " + std::to_string(n) + ">"; }

TEST_F(LogReaderTest, HandsOutWholeLinesKeepsFragmentsAndPassesOverOverlongLines) {
  const std::string at_limit = std::string(kMax, 'a') + "\n";
  const std::string past_limit = std::string(kMax + 1, 'b') + "\n";
  struct Case {
    const char* what;
    // Each pass: what is appended before it, and what it hands out.
    std::vector<std::pair<std::string, std::vector<std::string>>> passes;
  };
  // Skip counts take in the newline: kMax + 1 bytes of 'b' and "\n" make kMax + 2. In the last
  // case kMax - 10 bytes are held as a fragment, 300000 more turn them into a skip of kMax +
  // 299990, and "cc\n" ends it at kMax + 299993, told once as a finished skip.
  const Case cases[] = {
      {"whole lines, an empty one among them",
       {{"a=1\n\nb=2\r\n", {"a=1\n", "\n", "b=2\r\n"}}}},
      {"nothing new", {{"a=1\n", {"a=1\n"}}, {"", {}}}},
      {"a line written in two pieces",
       {{"a=1\nb=", {"a=1\n", "<fragment b=>"}}, {"2\nc", {"b=2\n", "<fragment c>"}}}},
      {"a line longer than the buffer",
       {{std::string(200000, 'x') + "\n", {std::string(200000, 'x') + "\n"}}}},
      {"a line of exactly the limit is shipped", {{at_limit + "n=1\n", {at_limit, "n=1\n"}}}},
      {"one byte over the limit is skipped, the next line shipped",
       {{"n=0\n" + past_limit + "n=1\n", {"n=0\n", Skipped(kMax + 2), "n=1\n"}}}},
      {"an overlong line still being written, over three passes",
       {{"n=0\n" + std::string(kMax - 10, 'c'), {"n=0\n", "<fragment " + std::string(kMax - 10, 'c') + ">"}},
        {std::string(300000, 'c'), {"<skipping " + std::to_string(kMax + 299990) + ">"}},
        {"cc\nn=1\nn=", {Skipped(kMax + 299993), "n=1\n", "<fragment n=>"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a file and a reader of its own, so nothing held or counted carries over from
    // the case before.
    std::filesystem::remove(path_);
    Append("");
    auto r = Open();
    int64_t appended = 0;
    for (const auto& [text, want] : c.passes) {
      Append(text);
      appended += static_cast<int64_t>(text.size());
      EXPECT_THAT(Pass(r.get()), ElementsAreArray(want));
      // The position counts each byte taken in, held or skipped ones too: after "a=1\nb=" it is 6,
      // not the 4 where the last whole line ended.
      EXPECT_EQ(r->position(), appended);
    }
  }
}

TEST_F(LogReaderTest, SeekContinuesAtTheOffsetWithNothingHeld) {
  Append("a=1\nb=2\nc=");
  auto r = Open();
  EXPECT_THAT(Pass(r.get()), ElementsAreArray({"a=1\n", "b=2\n", "<fragment c=>"}));
  // "a=1\n" is four bytes, so offset 4 is the start of "b=2\n". The fragment "c=" held from the
  // first pass has to go, or the next line would come out as "c=b=2\n".
  r->Seek(4);
  EXPECT_EQ(r->position(), 4);
  EXPECT_THAT(Pass(r.get()), ElementsAreArray({"b=2\n", "<fragment c=>"}));
}

TEST_F(LogReaderTest, OpensOnlyRegularFilesAndNeverBlocks) {
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir_ + "/sock";
  // The copy stops one byte short and addr starts zeroed, so the path stays terminated.
  sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding is what creates the socket file. Linux refuses to open one with ENXIO, so its expected
  // message comes from the open and names no file type.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir_ + "/dir", dir_ + "/dir is not a regular file (a directory)"},
      {dir_ + "/fifo", dir_ + "/fifo is not a regular file (a FIFO)"},
      {"/dev/zero", "/dev/zero is not a regular file (a character device)"},
      {dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory"},
      {sock_path, "open " + sock_path + ": No such device or address"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LogReader> r;
    EXPECT_EQ(LogReader::Open(Env::Default(), c.path, &r).message(), c.error);
    EXPECT_EQ(r, nullptr);
  }
  ::close(sock);
}

TEST_F(LogReaderTest, KnowsItsFileByIdentity) {
  Append("a=1\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  auto r = Open();
  EXPECT_EQ(r->id(), FileId::Of(st));
  EXPECT_EQ(r->ModifiedNs(), ModifiedNs(st));
  EXPECT_EQ(r->path(), path_);
}

TEST_F(LogReaderTest, TellsWhereLinesEndAndFingerprintsTheFirstLine) {
  Append("type=A n=1\ntype=B n=2\n");
  auto r = Open();
  struct Case {
    int64_t offset;
    bool line_ends;
  };
  // Each line is 11 bytes, so 11 and 22 follow a newline, and 0 counts as a line start with
  // nothing before it. 5 and 12 fall inside a line; 23 and 1 << 62 lie past the end, which has to
  // give false as well.
  for (const Case& c : {Case{0, true}, Case{11, true}, Case{22, true}, Case{5, false},
                        Case{12, false}, Case{23, false}, Case{1LL << 62, false}}) {
    EXPECT_EQ(r->LineEndsBefore(c.offset), c.line_ends) << c.offset;
  }
  EXPECT_EQ(r->Size(), 22);
  const uint64_t head = r->HeadFingerprint();
  EXPECT_EQ(head, FingerprintHead("type=A n=1\n"));
  Append("type=C n=3\n");
  EXPECT_EQ(r->HeadFingerprint(), head) << "later lines change nothing";
  // Truncating keeps the inode, so the same reader sees the new text. The new first line is as
  // long as the old one and the file is shorter only by the third line; the content has to tell
  // them apart.
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Append("type=A n=9\ntype=B n=2\n");
  EXPECT_NE(r->HeadFingerprint(), head) << "a first line rewritten in place";
}

TEST(FingerprintHeadTest, CoversTheFirstLineOrItsFirstBytes) {
  const std::string long_line(300, 'x');
  struct Case {
    std::string text;
    std::string same_as;  // a text with the same fingerprint; "" for none
  };
  // The first newline ends what counts, so "b=2" and "b=3" after it make no difference. Without a
  // newline, kHeadBytes bytes are enough, and what follows them is ignored.
  const Case cases[] = {
      {"a=1\nb=2\n", "a=1\n"},
      {"a=1\nb=3\n", "a=1\nzzz"},
      {long_line, long_line.substr(0, LogReader::kHeadBytes)},
      {long_line + "\n", long_line.substr(0, LogReader::kHeadBytes) + "y"},
  };
  for (const Case& c : cases) {
    // Zero stands for no fingerprint; without this check two texts that both have none would pass
    // as equal.
    EXPECT_NE(FingerprintHead(c.text), 0u) << c.text;
    EXPECT_EQ(FingerprintHead(c.text), FingerprintHead(c.same_as)) << c.text;
  }
  // Not yet a whole first line: no fingerprint.
  EXPECT_EQ(FingerprintHead(""), 0u);
  EXPECT_EQ(FingerprintHead("a=1"), 0u);
  EXPECT_EQ(FingerprintHead(long_line.substr(0, LogReader::kHeadBytes - 1)), 0u);
  EXPECT_NE(FingerprintHead("a=1\n"), FingerprintHead("a=2\n"));
  // The value is saved in state files: it must never change.
  EXPECT_EQ(FingerprintHead("a=1\n"), 0xed9ed282c45f76f4u);
}

}  // namespace
}  // namespace agent
