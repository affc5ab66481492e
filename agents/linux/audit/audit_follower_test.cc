#include "agents/linux/audit/audit_follower.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/linux/audit/log_reader.h"
#include "agents/linux/source_limits.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testing::Keys;
using testing::RecordingSink;
using testing::WaitFor;

// The follower waits a second between passes.
constexpr auto kPeriod = std::chrono::seconds(1);

// The fake clock, counting the follower's sleeps: a pass is over once the
// follower sleeps again.
class PassEnv : public testing::FakeEnv {
 public:
  bool SleepUntil(const StopSignal& stop, SteadyTime deadline) override {
    ++sleeps_;
    return FakeEnv::SleepUntil(stop, deadline);
  }
  int sleeps() const { return sleeps_.load(); }
  // And its listings of the log's directory.
  Status ListDirectory(const std::string& dir, std::vector<DirEntry>* out) override {
    ++listings_;
    return FakeEnv::ListDirectory(dir, out);
  }
  int listings() const { return listings_.load(); }

 private:
  std::atomic<int> sleeps_{0};
  std::atomic<int> listings_{0};
};

// Records the accepted positions the follower reports.
class RecordingPositions : public PositionSink<AuditdPosition> {
 public:
  explicit RecordingPositions(AuditdPosition start) : last_(std::move(start)) {}
  void Accepted(const AuditdPosition& pos) override {
    MutexLock lock(&mu_);
    last_ = pos;
  }
  int64_t last() {
    MutexLock lock(&mu_);
    return last_.offset;
  }
  AuditdPosition last_position() {
    MutexLock lock(&mu_);
    return last_;
  }

 private:
  Mutex mu_;
  AuditdPosition last_ GUARDED_BY(mu_);
};

// Holds the first event handed over inside the sink until Open, as a
// batcher whose queue is full while the server is down holds its caller.
class Gate {
 public:
  void Close(RecordingSink* sink) {
    {
      MutexLock lock(&mu_);
      reached_ = open_ = false;
    }
    sink->on_submit = [this](size_t index, const Event&) {
      if (index != 0) return;
      MutexLock lock(&mu_);
      reached_ = true;
      cv_.SignalAll();
      while (!open_) cv_.Wait();
    };
  }
  // Waits (in real time) until the follower is held.
  bool AwaitReached() {
    MutexLock lock(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reached_) {
      if (!cv_.WaitUntil(deadline) && !reached_) return false;
    }
    return true;
  }
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool reached_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
};

std::string lines(int first, int count, const std::string& tag = "l") {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "type=SYSCALL msg=audit(1700000000." + std::to_string(100 + i) + ":" + std::to_string(i) +
           "): tag=" + tag + " n=" + std::to_string(i) + "\n";
  }
  return out;
}

// AuditRaw of each of the lines in text.
std::vector<std::string> raws(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class AuditFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/audit_follower_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/audit.log";
  }

  void TearDown() override {
    down_.Open();
    Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start(int64_t saved_offset, bool auto_ack = true) { Start(AuditdPosition{saved_offset}, auto_ack); }
  // Each start after a Stop is a restart: a new follower, sink and stop
  // signal. The follower opens the log at once and makes its first pass
  // when the test lets the clock on (Pass).
  void Start(const AuditdPosition& saved, bool auto_ack = true) {
    sink_ = std::make_unique<RecordingSink>(auto_ack);
    positions_ = std::make_unique<RecordingPositions>(saved);
    follower_ = std::make_unique<AuditFollower>(config(), sink_.get(), "host-1", saved, positions_.get(),
                                                NewStop(), AuditFollower::Options{.lost = &lost_, .env = &env_});
    thread_ = std::thread([this] { follower_->runAuditd(); });
  }

  LinuxConfig config() const {
    LinuxConfig cfg;
    cfg.AgentID = "agent-7";
    cfg.AuditdLogPath = log_;
    return cfg;
  }
  // The stop signal of the follower about to start, which counts its passes
  // from now.
  StopSignal* NewStop() {
    stop_ = std::make_unique<StopSignal>();
    sleeps_at_start_ = env_.sleeps();
    passes_ = 0;
    return stop_.get();
  }

  // Lets the next pass begin: waits until the follower sleeps, and moves
  // the clock on to its next pass.
  bool StartPass() {
    if (!WaitFor([&] { return env_.sleeps() - sleeps_at_start_ > passes_; })) return false;
    env_.Advance(kPeriod);
    ++passes_;
    return true;
  }
  // One whole pass: over once the follower sleeps again.
  bool Pass() { return StartPass() && WaitFor([&] { return env_.sleeps() - sleeps_at_start_ > passes_; }); }
  // Lets passes go by until cond holds; false when it did not within a few.
  bool PassUntil(const std::function<bool()>& cond, int passes = 10) {
    for (int i = 0; i < passes; ++i) {
      if (cond()) return true;
      if (!Pass()) return false;
    }
    return cond();
  }
  // Lets n passes go by; true when cond stayed false throughout.
  bool StaysFalseForPasses(int n, const std::function<bool()>& cond) {
    for (int i = 0; i < n; ++i) {
      if (cond() || !Pass()) return false;
    }
    return !cond();
  }

  void Stop() {
    if (stop_) stop_->Give();
    if (thread_.joinable()) thread_.join();
  }

  // While the follower is held in its sink: moves the clock on a second at
  // a time until the follower has looked at the log's directory, and
  // finished looking, once more.
  bool WatchLooks() {
    const int before = env_.listings();
    return WaitFor([&] {
      if (env_.listings() >= before + 2) return true;
      env_.Advance(kPeriod);
      return false;
    });
  }

  // What a saved position says of the file at path now.
  AuditdFile Named(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    std::ifstream in(path);
    std::string head(LogReader::kHeadBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return AuditdFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      ModifiedNs(st), FingerprintHead(head), path};
  }

  // Whether the reported position is offset in the file now at path.
  bool WaitForSavedIn(const std::string& path, int64_t offset) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return PassUntil([&] {
      AuditdPosition pos = positions_->last_position();
      return pos.offset == offset && pos.file && pos.file->device == static_cast<uint64_t>(st.st_dev) &&
             pos.file->inode == static_cast<uint64_t>(st.st_ino);
    });
  }

  void Append(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void Append(const std::string& text) { Append(log_, text); }

  // Sends the process's log lines to a file until LoggedText.
  void CaptureLog() { captured_.emplace(); }
  // What has been logged so far, capture going on.
  std::string Logged() { return captured_->Text(); }
  std::string LoggedText() {
    std::string text = captured_->Text();
    captured_.reset();
    return text;
  }

  // The accepted offset last reported.
  int64_t saved() { return positions_->last(); }
  bool WaitForSaved(int64_t want) {
    return PassUntil([&] { return saved() == want; });
  }
  bool WaitForCount(size_t n) {
    return PassUntil([&] { return sink_->events().size() >= n; });
  }

  // Starts the follower while the log cannot be opened and lets several
  // attempts fail; then make_openable clears the way and the log is
  // written. Its lines are read from its start, and the log says once why
  // the log could not be opened (reported) and once that it was.
  void ReadOnceItCanBeOpened(const std::string& reported, const std::function<void()>& make_openable);

  std::string dir_, log_;
  std::optional<testing::CapturedLog> captured_;
  PassEnv env_;
  Gate down_;  // closed by a test that holds the follower in its sink
  std::unique_ptr<StopSignal> stop_;  // one per Start
  int sleeps_at_start_ = 0;            // the follower's sleeps before its start
  int passes_ = 0;                     // passes let begin since
  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<RecordingPositions> positions_;
  LostFiles lost_;
  std::unique_ptr<AuditFollower> follower_;
  std::thread thread_;
};

// Each message once, however many attempts fail.
void expectLoggedOnce(const std::string& logged, const std::string& message) {
  size_t at = logged.find(message);
  ASSERT_NE(at, std::string::npos) << message << " not in:\n" << logged;
  EXPECT_EQ(at, logged.rfind(message)) << logged;
}

void AuditFollowerTest::ReadOnceItCanBeOpened(const std::string& reported,
                                              const std::function<void()>& make_openable) {
  CaptureLog();
  Start(-1);
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != -1; }));
  make_openable();
  const std::string text = lines(0, 3);
  Append(text);
  ASSERT_TRUE(WaitForCount(3));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
  Stop();
  const std::string logged = LoggedText();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(text)));
  expectLoggedOnce(logged, reported);
  expectLoggedOnce(logged, "auditd: opened " + log_ + "\n");
}

TEST_F(AuditFollowerTest, FirstStartShipsOnlyAppendedLinesAndReportsSizePlusBytesRead) {
  const std::string old = lines(0, 3, "old");
  Append(old);
  Start(-1);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(old.size())));  // the start offset is taken
  const std::string fresh = lines(3, 2, "new");
  Append(fresh);
  ASSERT_TRUE(WaitForCount(2));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(old.size() + fresh.size())));
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(fresh)));
}

TEST_F(AuditFollowerTest, SavedOffsetZeroShipsTheWholeFile) {
  const std::string all = lines(0, 5);
  Append(all);
  Start(0);
  ASSERT_TRUE(WaitForCount(5));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(all.size())));
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(all)));
}

TEST_F(AuditFollowerTest, SavedOffsetBeyondTheEndReadsTheFileAgainFromItsStart) {
  const std::string all = lines(0, 4);
  Append(all);
  Start(100000);
  ASSERT_TRUE(WaitForCount(4));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(all.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 4; }));
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(all)));
}

TEST_F(AuditFollowerTest, StopBeforeTheFirstTickReportsTheStartOffset) {
  const std::string old = lines(0, 3);
  Append(old);
  Start(-1);
  Stop();
  EXPECT_EQ(saved(), static_cast<int64_t>(old.size()));
  EXPECT_TRUE(sink_->Texts("AuditRaw").empty());
}

TEST_F(AuditFollowerTest, ReportsNothingBeforeALogIsOpened) {
  Start(1234);
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != 1234; }));
  Stop();
  EXPECT_EQ(saved(), 1234);
}

TEST_F(AuditFollowerTest, StopDuringALongBacklogEndsThePassEarly) {
  // A sink that takes a millisecond per hand-over: the backlog would take
  // minutes.
  Append(lines(0, 200000));
  sink_ = std::make_unique<RecordingSink>(true);
  class SlowSink : public EventSink {
   public:
    explicit SlowSink(RecordingSink* inner) : inner_(inner) {}
    void Submit(Event e) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      inner_->Submit(std::move(e));
    }

   private:
    RecordingSink* const inner_;
  } slow(sink_.get());
  positions_ = std::make_unique<RecordingPositions>(AuditdPosition{0});
  StopSignal* stop = NewStop();
  AuditFollower follower(config(), &slow, "host-1", AuditdPosition{0}, positions_.get(), stop,
                         AuditFollower::Options{.env = &env_});
  std::thread t([&] { follower.runAuditd(); });
  ASSERT_TRUE(StartPass());
  ASSERT_TRUE(sink_->WaitForCount(1));
  const auto stopped = Clock::now();
  stop->Give();
  t.join();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_LT(sink_->events().size(), 100000u);
}

TEST_F(AuditFollowerTest, EveryEventCarriesTheAgentFieldsRawLineAndParsedFieldsAsText) {
  Append("");
  Start(0);
  Append("type=USER_LOGIN msg=audit(1700000100.001:77): pid=900 acct=\"\" exe=\"/usr/sbin/sshd\" "
         "Computer=other\n");
  ASSERT_TRUE(WaitForCount(1));
  const Event e = sink_->events()[0];
  std::map<std::string, std::string> got;
  for (const std::string& key : Keys(e)) {
    std::optional<JsonValue> value = e.Find(key);
    ASSERT_TRUE(value.has_value() && value->is_string()) << key;
    got[key] = value->as_string();
  }
  EXPECT_FALSE(got["@timestamp"].empty());
  got.erase("@timestamp");
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"Channel", "auditd"},
                     {"Provider", "auditd"},
                     {"agent.id", "agent-7"},
                     {"agent.os", "linux"},
                     // A field of the line replaces the agent's own key.
                     {"Computer", "other"},
                     {"AuditRaw",
                      "type=USER_LOGIN msg=audit(1700000100.001:77): pid=900 acct=\"\" "
                      "exe=\"/usr/sbin/sshd\" Computer=other"},
                     {"audit_time", "1700000100.001"},
                     {"audit_serial", "77"},
                     {"type", "USER_LOGIN"},
                     {"pid", "900"},
                     {"exe", "/usr/sbin/sshd"},
                 }));
}

// The raw line sits among the fields in key order, also after names that
// sort before its own; a field of its name replaces it unless empty.
TEST_F(AuditFollowerTest, RawLineTakesItsPlaceAmongTheFieldsAndAFieldOfItsNameReplacesIt) {
  Append("");
  Start(0);
  struct Case {
    std::string line;
    std::vector<std::string> keys;
    std::string raw;
  };
  // The line's own keys with the event's: in byte order.
  auto keys = [](std::vector<std::string> own) {
    for (const char* k : {"@timestamp", "AuditRaw", "Channel", "Computer", "Provider", "agent.id", "agent.os"}) {
      own.push_back(k);
    }
    std::sort(own.begin(), own.end());
    return own;
  };
  const Case cases[] = {
      {"x=1 ARCH=x86_64 -y=2 AUID=\"alice\"", keys({"-y", "ARCH", "AUID", "x"}),
       "x=1 ARCH=x86_64 -y=2 AUID=\"alice\""},
      {"ARCH=a AuditRaw=mine x=1", keys({"ARCH", "x"}), "mine"},
      {"ARCH=a AuditRaw=\"\" x=1", keys({"ARCH", "x"}), "ARCH=a AuditRaw=\"\" x=1"},
      {"x=1", keys({"x"}), "x=1"},
  };
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  Append(text);
  ASSERT_TRUE(WaitForCount(std::size(cases)));
  const std::vector<Event> events = sink_->events();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Keys(events[i]), cases[i].keys) << cases[i].line;
    EXPECT_EQ(events[i].Find("AuditRaw")->as_string(), cases[i].raw) << cases[i].line;
  }
}

TEST_F(AuditFollowerTest, OddLinesKeepTheirBytesAndAdvanceTheOffsetByTheirLength) {
  Append("");
  CaptureLog();
  Start(0);
  // The longest line shipped, and one byte more, which is passed over.
  const std::string longest = "type=PROCTITLE proctitle=" + std::string((1 << 20) - 25, 'A');
  const std::string overlong = longest + "B";
  const std::string text =
      "\n" + std::string("a=b\r\n") + longest + "\n" + overlong + "\n" + "c=d\n";
  Append(text);
  ASSERT_TRUE(WaitForCount(4));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
  Stop();
  std::vector<Event> events = sink_->events();
  ASSERT_EQ(events.size(), 4u);
  // A line of only a line feed: no AuditRaw.
  EXPECT_FALSE(events[0].Find("AuditRaw").has_value());
  EXPECT_EQ(events[1].Find("AuditRaw")->as_string(), "a=b\r");
  EXPECT_EQ(events[1].Find("a")->as_string(), "b");
  EXPECT_EQ(events[2].Find("AuditRaw")->as_string(), longest);
  EXPECT_EQ(events[2].Find("proctitle")->as_string().size(), size_t{(1 << 20) - 25});
  EXPECT_EQ(events[3].Find("AuditRaw")->as_string(), "c=d");
  expectLoggedOnce(LoggedText(), "auditd: skipped a line of " + std::to_string(overlong.size() + 1) +
                                     " bytes at offset " + std::to_string(6 + longest.size() + 1) +
                                     " of " + log_ + " (longer than 1 MiB)\n");
}

TEST_F(AuditFollowerTest, LineWrittenInTwoPiecesArrivesAsOneEvent) {
  Append("");
  Start(0);
  Append("type=CWD msg=audit(1.5:9): cw");
  // The fragment is not consumed.
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != 0 || !sink_->events().empty(); }));
  Append("d=\"/root\"\nnext=1\n");
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_THAT(sink_->Texts("AuditRaw"),
              ElementsAre("type=CWD msg=audit(1.5:9): cwd=\"/root\"", "next=1"));
  EXPECT_EQ(sink_->events()[0].Find("cwd")->as_string(), "/root");
}

TEST_F(AuditFollowerTest, RenameAndCreateRotationLosesAndRepeatsNothing) {
  const std::string first = lines(0, 3, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(WaitForCount(3));
  // Written just before the rename, most likely between two passes; the last
  // line is never finished in the old file.
  const std::string late = lines(3, 2, "late");
  Append(late + "unfinished=1");
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(5, 3, "second");
  Append(second);
  ASSERT_TRUE(WaitForCount(9));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first + late);
  want.push_back("unfinished=1");
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(want));
}

// Whether this process holds path open: the follower runs in it.
bool heldOpen(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(AuditFollowerTest, LinesTheWriterAddsToTheRenamedFileUntilTheNextPassAreShippedFirst) {
  int writer = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(writer, 0);
  auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const std::string first = lines(0, 2, "first");
  write(first);
  Start(0);
  ASSERT_TRUE(WaitForCount(2));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  write("late=1\n");
  const std::string second = lines(2, 2, "second");
  Append(second);
  // The pass that ships late=1 sees the new log: the renamed file is read
  // once more at the next.
  ASSERT_TRUE(Pass());
  ASSERT_EQ(sink_->events().size(), 3u);
  write("late=2\nunfinished=3");
  ::close(writer);
  ASSERT_TRUE(WaitForCount(7));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first);
  for (const char* l : {"late=1", "late=2", "unfinished=3"}) want.push_back(l);
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, RotationIsSeenWhenTheNewFileAlreadyExceedsTheOffset) {
  const std::string first = lines(0, 2, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(WaitForCount(2));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(2, 6, "second");
  ASSERT_GT(second.size(), first.size());
  Append(second);
  ASSERT_TRUE(WaitForCount(8));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first + second);
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, CopyAndTruncateRotationLosesAndRepeatsNothing) {
  const std::string first = lines(0, 6, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(WaitForCount(6));
  std::filesystem::copy_file(log_, log_ + ".1");
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  const std::string second = lines(6, 2, "second");
  ASSERT_LT(second.size(), first.size());
  Append(second);
  ASSERT_TRUE(WaitForCount(8));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(first + second)));
}

TEST_F(AuditFollowerTest, LogThatAppearsAfterStartIsOpenedAndReadFromItsStart) {
  ReadOnceItCanBeOpened("auditd: open " + log_ +
                            ": No such file or directory (does the agent need root, or is "
                            "auditd not installed?)\n",
                        [] {});
}

TEST_F(AuditFollowerTest, LogThatCannotBeOpenedAfterRotationIsTriedAgain) {
  const std::string first = lines(0, 2, "first");
  Append(first);
  CaptureLog();
  Start(0);
  ASSERT_TRUE(WaitForCount(2));
  // A socket at the path: a new file that stat sees but open refuses.
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(log_.size(), sizeof addr.sun_path);
  std::copy(log_.begin(), log_.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(PassUntil([&] { return Logged().find("reopening after rotation") != std::string::npos; }));
  // Until the new log can be read, the position stays at the end of the old.
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != static_cast<int64_t>(first.size()); }));
  EXPECT_TRUE(WaitForSavedIn(log_ + ".1", static_cast<int64_t>(first.size())));
  ::close(sock);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  const std::string second = lines(2, 3, "second");
  Append(second);
  ASSERT_TRUE(WaitForCount(5));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  Stop();
  const std::string logged = LoggedText();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(first + second)));
  expectLoggedOnce(logged, "auditd: reopening after rotation: open " + log_ +
                               ": No such device or address\n");
  expectLoggedOnce(logged, "auditd: opened " + log_ + "\n");
}

TEST_F(AuditFollowerTest, SavedOffsetNeverPassesAnUnacceptedEvent) {
  const std::string first = lines(0, 3, "first");
  Append("");
  Start(0, /*auto_ack=*/false);
  Append(first);
  ASSERT_TRUE(WaitForCount(3));
  EXPECT_TRUE(StaysFalseForPasses(2, [&] { return saved() != 0; }));

  const int64_t line0 = static_cast<int64_t>(raws(first)[0].size() + 1);
  sink_->AckUpTo(1);
  ASSERT_TRUE(WaitForSaved(line0));
  sink_->AckUpTo(3);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(first.size())));

  // After a rotation with events of the old file still unaccepted, the
  // position stays in the old file until they are in; then it moves to the
  // new file's start, and on.
  const std::string late = lines(3, 1, "late");
  Append(late);
  ASSERT_TRUE(WaitForCount(4));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(4, 2, "second");
  Append(second);
  ASSERT_TRUE(WaitForCount(6));
  EXPECT_TRUE(StaysFalseForPasses(2, [&] { return saved() != static_cast<int64_t>(first.size()); }));
  EXPECT_TRUE(WaitForSavedIn(log_ + ".1", static_cast<int64_t>(first.size())));
  sink_->AckUpTo(4);
  ASSERT_TRUE(WaitForSavedIn(log_, 0));
  sink_->AckUpTo(5);
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(raws(second)[0].size() + 1)));
  sink_->AckUpTo(6);
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(second.size())));
}

TEST_F(AuditFollowerTest, SkippedLineMovesThePositionOnlyOnceTheEventsReadBeforeItAreAccepted) {
  Append("");
  Start(0, /*auto_ack=*/false);
  const std::string before = lines(0, 2, "before");
  const std::string overlong = "type=PROCTITLE proctitle=" + std::string(1 << 20, 'A') + "\n";
  const std::string after = lines(2, 1, "after");
  Append(before + overlong + after);  // read in one pass
  ASSERT_TRUE(WaitForCount(3));
  EXPECT_TRUE(StaysFalseForPasses(2, [&] { return saved() != 0; }));
  sink_->AckUpTo(2);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(before.size() + overlong.size())));
  sink_->AckUpTo(3);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(before.size() + overlong.size() + after.size())));
}

TEST_F(AuditFollowerTest, PositionWithoutAFileIsNotReportedAgainUntilItMoves) {
  const std::string text = lines(0, 3);
  Append(text);
  Start(static_cast<int64_t>(text.size()));
  ASSERT_TRUE(WaitFor([&] { return heldOpen(log_); }));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return positions_->last_position().file.has_value(); }));
  const std::string more = lines(3, 1);
  Append(more);
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(text.size() + more.size())));
}

TEST_F(AuditFollowerTest, ReportedPositionNamesItsFileByIdentityAndFirstLine) {
  const std::string text = lines(0, 3);
  Append(text);
  const AuditdFile named = Named(log_);
  Start(0);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
  EXPECT_EQ(positions_->last_position().file, named);
}

// The audit daemon's rotation: audit.log.N -> .N+1, ..., audit.log -> .1.
void RotateAsAuditd(const std::string& log) {
  for (int i = 8; i >= 1; --i) {
    std::string from = log + "." + std::to_string(i);
    if (::access(from.c_str(), F_OK) == 0) {
      ASSERT_EQ(::rename(from.c_str(), (log + "." + std::to_string(i + 1)).c_str()), 0);
    }
  }
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
}

// logrotate's dateext: audit.log -> audit.log-<date>, one day on each time.
void RotateWithDate(const std::string& log) {
  static int day = 10;
  ASSERT_EQ(::rename(log.c_str(), (log + "-202612" + std::to_string(day++)).c_str()), 0);
}

TEST_F(AuditFollowerTest, FilesRotatedWhileBehindAreEachReadInTheOrderWritten) {
  for (auto rotate : {RotateAsAuditd, RotateWithDate}) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Append("");
    Start(0);
    ASSERT_TRUE(WaitFor([&] { return heldOpen(log_); }));
    // The server is down: the follower waits in the middle of the file.
    down_.Close(sink_.get());
    const std::string a = lines(0, 300, "a");
    Append(a);
    ASSERT_TRUE(StartPass());
    ASSERT_TRUE(down_.AwaitReached());
    rotate(log_);
    const std::string b = lines(300, 50, "b");
    Append(b);
    rotate(log_);
    const std::string c = lines(350, 50, "c");
    Append(c);
    // Compressed copies are never read.
    Append(log_ + ".3.gz", "gz=1\n");
    Append(log_ + "-20261201.zst", "zst=1\n");
    down_.Open();
    ASSERT_TRUE(WaitForCount(400));
    ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(c.size())));
    EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 400; }));
    Stop();
    EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(a + b + c)));
  }
}

TEST_F(AuditFollowerTest, RestartInARotatedFileReadsOnThroughTheNewerOnes) {
  const std::string x = lines(0, 10, "x");
  Append(x);
  const AuditdFile named = Named(log_);
  const int64_t offset = static_cast<int64_t>(lines(0, 4, "x").size());
  RotateAsAuditd(log_);
  const std::string y = lines(10, 5, "y");
  Append(y);
  RotateAsAuditd(log_);
  const std::string z = lines(15, 5, "z");
  Append(z);
  Start(AuditdPosition{offset, named});
  ASSERT_TRUE(WaitForCount(16));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(z.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 16; }));
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(lines(4, 6, "x") + y + z)));
}

TEST_F(AuditFollowerTest, SavedFileGoneIsLoggedAndTheFilesWrittenSinceAreRead) {
  // An older rotated file, long shipped.
  Append(log_ + ".4", lines(90, 2, "old"));
  struct timespec past[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (log_ + ".4").c_str(), past, 0), 0);
  const std::string x = lines(0, 10, "x");
  Append(x);
  const AuditdFile named = Named(log_);
  RotateAsAuditd(log_);
  const std::string y = lines(10, 5, "y");
  Append(y);
  RotateAsAuditd(log_);
  const std::string z = lines(15, 5, "z");
  Append(z);
  ASSERT_EQ(::unlink((log_ + ".2").c_str()), 0);  // x, past num_logs
  CaptureLog();
  Start(AuditdPosition{123, named});
  ASSERT_TRUE(WaitForCount(10));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(z.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 10; }));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(y + z)));
  expectLoggedOnce(LoggedText(), "auditd: " + log_ + " (inode " + std::to_string(named.inode) +
                                     ") was deleted before it was read to its end: its lines from "
                                     "offset 123 could not be read (a larger num_logs in "
                                     "auditd.conf keeps rotated logs longer)\n");
}

TEST_F(AuditFollowerTest, FilesDeletedUnreadWhileHeldBackAreLoggedWithTheirBytesAndCounted) {
  Append("");
  CaptureLog();
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return heldOpen(log_); }));
  down_.Close(sink_.get());
  const std::string a = lines(0, 300, "a");
  Append(a);
  ASSERT_TRUE(StartPass());
  ASSERT_TRUE(down_.AwaitReached());
  // The audit daemon rotates on while the follower waits for the server.
  ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
  const std::string b = lines(300, 50, "b");
  Append(b);
  ASSERT_TRUE(WatchLooks());
  ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
  const std::string c = lines(350, 50, "c");
  Append(c);
  ASSERT_TRUE(WatchLooks());
  ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
  const std::string d = lines(400, 50, "d");
  Append(d);
  ASSERT_TRUE(WatchLooks());
  // num_logs 3: the two oldest go, b unread, a while it is read.
  struct stat b_st;
  ASSERT_EQ(::stat((log_ + ".2").c_str(), &b_st), 0);
  ASSERT_EQ(::unlink((log_ + ".3").c_str()), 0);
  ASSERT_EQ(::unlink((log_ + ".2").c_str()), 0);
  ASSERT_TRUE(WatchLooks());
  ASSERT_TRUE(WatchLooks());
  EXPECT_THAT(Logged(), HasSubstr("was deleted before it was read"));
  down_.Open();
  ASSERT_TRUE(WaitForCount(400));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(d.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 400; }));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(a + c + d)));
  const std::string logged = LoggedText();
  expectLoggedOnce(logged, "auditd: " + log_ + ".2 (inode " + std::to_string(b_st.st_ino) +
                               ") was deleted before it was read to its end: its lines from offset 0 (" +
                               std::to_string(b.size()) +
                               " bytes) could not be read (a larger num_logs in auditd.conf keeps rotated "
                               "logs longer)\n");
  // Told once, by its files: the serials' gap is the same loss.
  EXPECT_EQ(logged.find("was deleted"), logged.rfind("was deleted")) << logged;
  EXPECT_THAT(logged, Not(HasSubstr("serials")));
  EXPECT_EQ(lost_.files.load(), 1u);
  EXPECT_EQ(lost_.bytes.load(), b.size());
}

TEST_F(AuditFollowerTest, FileRotatedAndDeletedBetweenTwoLooksIsToldByTheGapInTheSerials) {
  Append("");
  CaptureLog();
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return heldOpen(log_); }));
  down_.Close(sink_.get());
  const std::string a = lines(0, 300, "a");
  Append(a);
  ASSERT_TRUE(StartPass());
  ASSERT_TRUE(down_.AwaitReached());
  // Written, rotated and deleted before the follower looks again.
  ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
  Append(lines(300, 50, "b"));
  ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
  ASSERT_EQ(::unlink((log_ + ".1").c_str()), 0);
  // The audit daemon's own record has a serial of its own.
  const std::string c = "type=DAEMON_ROTATE msg=audit(1700000000.400:3): op=rotate\n" + lines(350, 50, "c");
  Append(c);
  down_.Open();
  ASSERT_TRUE(WaitForCount(351));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(c.size())));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(a + c)));
  expectLoggedOnce(LoggedText(), "auditd: the audit serials jump from 299 at the end of " + log_ +
                                     " to 350 at the start of " + log_ +
                                     ": the lines between were not read (a rotated log deleted before it "
                                     "was seen, or records the kernel dropped)\n");
  EXPECT_EQ(lost_.files.load(), 1u);
  EXPECT_EQ(lost_.bytes.load(), 0u);
}

TEST_F(AuditFollowerTest, RotatedFilesReadInTurnTellOfNoLoss) {
  Append("");
  CaptureLog();
  Start(0);
  ASSERT_TRUE(WaitFor([&] { return heldOpen(log_); }));
  down_.Close(sink_.get());
  const std::string a = lines(0, 300, "a");
  Append(a);
  ASSERT_TRUE(StartPass());
  ASSERT_TRUE(down_.AwaitReached());
  std::string rest, last;
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(RotateAsAuditd(log_));
    last = lines(300 + 20 * i, 20, "r");
    Append(last);
    rest += last;
    ASSERT_TRUE(WatchLooks());
  }
  down_.Open();
  ASSERT_TRUE(WaitForCount(380));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(last.size())));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(a + rest)));
  EXPECT_EQ(LoggedText(), "");
  EXPECT_EQ(lost_.files.load(), 0u);
}

TEST_F(AuditFollowerTest, LinkedOrForeignFileNamedLikeARotatedOneIsNotReadAndToldOnce) {
  const std::string elsewhere = dir_ + "-secret";
  Append(elsewhere, "type=USER_AUTH msg=audit(1700000000.001:9): secret=1\n");
  Append("");
  CaptureLog();
  Start(0);
  const std::string a = lines(0, 3, "a");
  Append(a);
  ASSERT_TRUE(WaitForCount(3));
  ASSERT_NO_FATAL_FAILURE(RotateWithDate(log_));
  // Newer than the rotated log: it would be read next.
  ASSERT_EQ(::link(elsewhere.c_str(), (log_ + "-20991231").c_str()), 0);
  const std::string b = lines(3, 2, "b");
  Append(b);
  ASSERT_TRUE(WaitForCount(5));
  ASSERT_NO_FATAL_FAILURE(RotateWithDate(log_));
  const std::string c = lines(5, 2, "c");
  Append(c);
  ASSERT_TRUE(WaitForCount(7));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 7; }));
  Stop();
  ::unlink(elsewhere.c_str());
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(a + b + c)));
  expectLoggedOnce(LoggedText(), "auditd: not reading " + log_ + "-20991231: it has 2 links, a rotated log has one\n");
}

TEST_F(AuditFollowerTest, SavedFileOutsideTheLogsDirectoryIsTakenForNoneSilently) {
  const std::string text = lines(0, 6);
  Append(text);
  AuditdFile named = Named(log_);
  named.path = "/etc/shadow";
  CaptureLog();
  const int64_t two = static_cast<int64_t>(lines(0, 2).size());
  Start(AuditdPosition{two, named});
  ASSERT_TRUE(WaitForCount(4));
  const std::string more = lines(6, 1);
  Append(more);
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(text.size() + more.size())));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(lines(2, 5))));
  EXPECT_EQ(positions_->last_position().file->path, log_);
  // Nor is the path outside written back while nothing is read.
  const int64_t end = static_cast<int64_t>(text.size() + more.size());
  Start(AuditdPosition{end, named});
  ASSERT_TRUE(PassUntil([&] {
    AuditdPosition pos = positions_->last_position();
    return pos.offset == end && pos.file && pos.file->path == log_;
  }));
  Stop();
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(LoggedText(), "");
}

TEST_F(AuditFollowerTest, GroupsOfLargeLinesCloseAtAShareOfTheBudget) {
  // A budget of 1 MiB: groups close at 64 KiB.
  LinuxConfig cfg = config();
  cfg.BufferMaxBytes = 1 << 20;
  const size_t share = SubmitGroupBytes(cfg.BufferMaxBytes);
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "type=PROCTITLE msg=audit(1700000000.001:" + std::to_string(i) +
            "): proctitle=" + std::string(10000, static_cast<char>('a' + i % 26)) + "\n";
  }
  text += lines(40, 300);
  Append(text);
  class Groups : public EventSink {
   public:
    void Submit(Event) override { ADD_FAILURE() << "one by one"; }
    void SubmitAll(std::vector<Event>* events) override {
      size_t bytes = 0;
      for (Event& e : *events) {
        bytes += e.footprint();
        e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
      }
      MutexLock lock(&mu);
      groups.push_back({events->size(), bytes, events->back().footprint()});
      count += events->size();
      events->clear();
    }
    struct Group {
      size_t events, bytes, last;
    };
    Mutex mu;
    std::vector<Group> groups GUARDED_BY(mu);
    size_t count GUARDED_BY(mu) = 0;
  } sink;
  positions_ = std::make_unique<RecordingPositions>(AuditdPosition{0});
  StopSignal* stop = NewStop();
  AuditFollower follower(cfg, &sink, "host-1", AuditdPosition{0}, positions_.get(), stop,
                         AuditFollower::Options{.env = &env_});
  std::thread t([&] { follower.runAuditd(); });
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&sink.mu);
    return sink.count == 340;
  }));
  stop->Give();
  t.join();
  MutexLock lock(&sink.mu);
  ASSERT_GT(sink.groups.size(), 6u);
  for (size_t i = 0; i < sink.groups.size(); ++i) {
    const auto& g = sink.groups[i];
    EXPECT_LE(g.events, kSubmitGroup) << i;
    // Closed by the event that reached the share, or by the count.
    EXPECT_LT(g.bytes - g.last, share) << i;
    if (i + 1 < sink.groups.size()) {
      EXPECT_TRUE(g.bytes >= share || g.events == kSubmitGroup) << i;
    }
  }
}

TEST_F(AuditFollowerTest, SavedFileWhoseInodeANewLogReusesIsNotResumed) {
  const std::string text = lines(0, 6);
  Append(text);
  AuditdFile named = Named(log_);
  named.head = FingerprintHead("type=DAEMON_START msg=audit(1600000000.000:1): op=start\n");
  CaptureLog();
  Start(AuditdPosition{static_cast<int64_t>(lines(0, 2).size()), named});
  ASSERT_TRUE(WaitForCount(6));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(text.size())));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(text)));
  EXPECT_THAT(LoggedText(), HasSubstr("was deleted before it was read to its end"));
}

TEST_F(AuditFollowerTest, LogRewrittenInPlaceWithinAPassIsReadFromItsStartWithoutFragments) {
  struct Case {
    const char* what;
    std::string before, after;
  };
  const Case cases[] = {
      // Found by the byte before the offset.
      {"regrown past the offset", lines(10, 5, "aa"), lines(20, 8, "bbbb")},
      // Lines alike in length: found by the first line only.
      {"lines of the same length", lines(10, 5, "aa"), lines(20, 7, "bb")},
      // The first line kept: found by the byte before the offset only.
      {"first line kept", lines(10, 5, "aa"), raws(lines(10, 1, "aa"))[0] + "\n" + lines(21, 7, "bbb")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_);
    Append("");
    Start(0);
    Append(c.before);
    ASSERT_TRUE(WaitForCount(raws(c.before).size()));
    ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
    Append(c.after);
    const size_t want = raws(c.before).size() + raws(c.after).size();
    ASSERT_TRUE(WaitForCount(want));
    ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(c.after.size())));
    EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > want; }));
    Stop();
    EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(c.before + c.after)));
  }
}

// Cut with no copy in the rotated set: what was read of its unfinished last
// line can never be completed, and goes as it stands before the new lines.
TEST_F(AuditFollowerTest, LogCutInPlaceShipsTheUnfinishedLineAlreadyReadAsItStands) {
  Append("");
  Start(0);
  const std::string first = lines(0, 2, "first");
  Append(first + "unfinished=1");
  ASSERT_TRUE(WaitForCount(2));
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  const std::string second = lines(2, 3, "second");
  Append(second);
  ASSERT_TRUE(WaitForCount(6));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first);
  want.push_back("unfinished=1");
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, CopyTruncateReadsWhatWasNotReadYetFromTheCopy) {
  const std::string first = lines(0, 6, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(WaitForCount(6));
  // Before the next pass: lines the follower has not read, the last one
  // unfinished, copied aside with the rest; the log cut and
  // written again.
  const std::string unread = lines(6, 3, "unread");
  Append(unread + "unfinished=1");
  std::filesystem::copy_file(log_, log_ + ".1");
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  const std::string second = lines(9, 8, "second");
  Append(second);
  ASSERT_TRUE(WaitForCount(18));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first + unread);
  want.push_back("unfinished=1");
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, RestartAfterACopyTruncateGoesOnInTheCopy) {
  const std::string first = lines(0, 6, "first");
  Append(first);
  const AuditdFile named = Named(log_);
  // Written while the agent was stopped, then copied aside and cut.
  const std::string unread = lines(6, 3, "unread");
  Append(unread);
  std::filesystem::copy_file(log_, log_ + "-20261216");
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  const std::string second = lines(9, 8, "second");
  Append(second);
  CaptureLog();
  Start(AuditdPosition{static_cast<int64_t>(first.size()), named});
  ASSERT_TRUE(WaitForCount(11));
  ASSERT_TRUE(WaitForSavedIn(log_, static_cast<int64_t>(second.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 11; }));
  Stop();
  EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(unread + second)));
  EXPECT_EQ(LoggedText(), "");
}

TEST_F(AuditFollowerTest, PathThatIsNotARegularFileIsReportedOnceAndTriedAgain) {
  ASSERT_EQ(::mkdir(log_.c_str(), 0700), 0);
  ReadOnceItCanBeOpened("auditd: " + log_ + " is not a regular file (a directory)\n",
                        [&] { ASSERT_EQ(::rmdir(log_.c_str()), 0); });
}

TEST_F(AuditFollowerTest, SavedOffsetsPastTheEndReadTheLogFromItsStart) {
  const std::string text = lines(0, 3);
  Append(text);
  for (int64_t offset : {static_cast<int64_t>(text.size()) + 1, int64_t{1} << 62,
                         std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(offset);
    Start(offset);
    ASSERT_TRUE(WaitForCount(3));
    ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
    Stop();
    EXPECT_THAT(sink_->Texts("AuditRaw"), ElementsAreArray(raws(text)));
  }
}

TEST_F(AuditFollowerTest, RunningOutOfFileDescriptorsIsReportedAsSuch) {
  Append(lines(0, 2));
  CaptureLog();
  // Descriptors for this test's peek at the log and for the follower's stop
  // signal, and none more.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit saved_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  struct rlimit low = saved_limit;
  int peek = ::open(captured_->path().c_str(), O_RDONLY);
  ASSERT_GE(peek, 0);
  auto logged = [&] {
    char buf[4096];
    ssize_t n = ::pread(peek, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  low.rlim_cur = static_cast<rlim_t>(lowest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start(0);
  bool seen = WaitFor([&] { return logged().find("Too many open files") != std::string::npos; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  ::close(peek);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WaitForCount(2));
  Stop();
  const std::string text = LoggedText();
  expectLoggedOnce(text, "auditd: open " + log_ +
                             ": Too many open files (the agent has as many files open as its "
                             "limit allows)\n");
  EXPECT_THAT(text, Not(HasSubstr("need root")));
}

}  // namespace
}  // namespace agent
