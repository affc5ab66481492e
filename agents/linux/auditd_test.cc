#include "agents/linux/auditd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/logger.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr auto kPeriod = std::chrono::milliseconds(40);

// Records every event; acknowledges each at once, or only when told to.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool auto_ack) : auto_ack_(auto_ack) {}

  void Submit(Event e) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto_ack_) e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  // Acknowledges the events [acked_, n) as the batcher would.
  void AckUpTo(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    for (; acked_ < n && acked_ < events_.size(); ++acked_) {
      events_[acked_].ack_sink()->Acknowledge(events_[acked_].ack_seq(), events_[acked_].ack_seq());
    }
  }

  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return events_.size() >= n; });
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  // The AuditRaw of every event, "" where it has none.
  std::vector<std::string> raws() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      std::optional<JsonValue> v = e.Find("AuditRaw");
      out.push_back(!v ? "" : v->as_string());
    }
    return out;
  }

 private:
  const bool auto_ack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  size_t acked_ = 0;
};

// Records the accepted positions the follower reports.
class RecordingPositions : public PositionSink<AuditdPosition> {
 public:
  explicit RecordingPositions(int64_t start) : last_{start} {}
  void Accepted(const AuditdPosition& pos) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = pos;
  }
  int64_t last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_.offset;
  }

 private:
  std::mutex mu_;
  AuditdPosition last_;  // guarded by mu_
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::nanoseconds limit = kDeadline) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// For numbers below 900 a line takes 49 bytes plus the tag's length plus twice the digits of its
// number. So lines(0, 3) is 3 * (49 + 1 + 2) = 156 bytes, and lines(10, 5, "aa") is 5 * (49 + 2 +
// 4) = 275. Tests on rewritten logs depend on these lengths. The number goes into each line, so a
// lost, repeated or misplaced line shows in a comparison.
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
  // getline drops the line feed, so a test that turns one of these back into an offset adds 1. A
  // carriage return would stay, and a last piece without a line feed counts as a line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class AuditFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/auditd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/audit.log";
  }

  // Runs after a failed ASSERT too, so the thread is joined before the members it uses are
  // destroyed and before its directory is removed.
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start(int64_t saved_offset, bool auto_ack = true,
             std::chrono::nanoseconds period = kPeriod) {
    sink_ = std::make_unique<RecordingSink>(auto_ack);
    positions_ = std::make_unique<RecordingPositions>(saved_offset);
    period_ = period;
    LinuxConfig cfg;
    cfg.AgentID = "agent-7";
    cfg.AuditdLogPath = log_;
    stop_ = std::make_unique<StopSignal>();
    follower_ = std::make_unique<AuditFollower>(cfg, sink_.get(), "host-1", AuditdPosition{saved_offset},
                                                positions_.get(), stop_.get(),
                                                AuditFollower::Options{period});
    thread_ = std::thread([this] { follower_->runAuditd(); });
  }

  // May be called again, as TearDown does after a test's own Stop: a joined thread is no longer
  // joinable. stop_ is null in a test that never calls Start.
  void Stop() {
    if (stop_) stop_->Give();
    if (thread_.joinable()) thread_.join();
  }

  void Append(const std::string& path, const std::string& text) {
    // O_CREAT makes the new log after a rename, and an empty text just creates the file. O_APPEND
    // writes at the present end, so after a truncate to 0 the text starts at offset 0 with no gap.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void Append(const std::string& text) { Append(log_, text); }

  // Sends the process's log lines to a file until LoggedText.
  void CaptureLog() {
    log_fd_ = ::open((dir_ + "/agent.log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(log_fd_, 0);
    SetLogFdForTesting(log_fd_);
  }
  std::string LoggedText() {
    SetLogFdForTesting(1);
    ::close(log_fd_);
    std::ifstream in(dir_ + "/agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The accepted offset last reported.
  int64_t saved() { return positions_->last(); }
  bool WaitForSaved(int64_t want) {
    return waitUntil([&] { return saved() == want; });
  }

  // Lets n passes go by (more on a loaded machine) while cond stays false;
  // true when it did.
  bool StaysFalseForPasses(int n, const std::function<bool()>& cond) {
    return !waitUntil(cond, n * period_);
  }

  std::string dir_, log_;
  int log_fd_ = -1;
  std::unique_ptr<StopSignal> stop_;  // one per Start
  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<RecordingPositions> positions_;
  std::chrono::nanoseconds period_ = kPeriod;
  // Declared after the signal, sink and positions it points to: members are destroyed in reverse
  // order, so it goes before they do, as its constructor demands.
  std::unique_ptr<AuditFollower> follower_;
  std::thread thread_;
};

// Each message once, however many attempts fail.
void expectLoggedOnce(const std::string& logged, const std::string& message) {
  // The first and the last occurrence are at the same place only when there is exactly one.
  // Messages passed with their line feed also prove that nothing follows them on the line.
  size_t at = logged.find(message);
  ASSERT_NE(at, std::string::npos) << message << " not in:\n" << logged;
  EXPECT_EQ(at, logged.rfind(message)) << logged;
}

TEST_F(AuditFollowerTest, FirstStartShipsOnlyAppendedLinesAndReportsSizePlusBytesRead) {
  const std::string old = lines(0, 3, "old");
  Append(old);
  Start(-1);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(old.size())));  // the start offset is taken
  const std::string fresh = lines(3, 2, "new");
  Append(fresh);
  ASSERT_TRUE(sink_->WaitForCount(2));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(old.size() + fresh.size())));
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(fresh)));
}

TEST_F(AuditFollowerTest, SavedOffsetZeroShipsTheWholeFile) {
  const std::string all = lines(0, 5);
  Append(all);
  Start(0);
  ASSERT_TRUE(sink_->WaitForCount(5));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(all.size())));
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(all)));
}

TEST_F(AuditFollowerTest, SavedOffsetBeyondTheEndReadsTheFileAgainFromItsStart) {
  const std::string all = lines(0, 4);
  Append(all);
  Start(100000);
  ASSERT_TRUE(sink_->WaitForCount(4));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(all.size())));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return sink_->events().size() > 4; }));
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(all)));
}

TEST_F(AuditFollowerTest, StopBeforeTheFirstTickReportsTheStartOffset) {
  const std::string old = lines(0, 3);
  Append(old);
  Start(-1, true, std::chrono::hours(1));
  Stop();
  EXPECT_EQ(saved(), static_cast<int64_t>(old.size()));
  EXPECT_TRUE(sink_->raws().empty());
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
  positions_ = std::make_unique<RecordingPositions>(0);
  LinuxConfig cfg;
  cfg.AgentID = "agent-7";
  cfg.AuditdLogPath = log_;
  StopSignal stop;
  AuditFollower follower(cfg, &slow, "host-1", AuditdPosition{0}, positions_.get(), &stop,
                         AuditFollower::Options{kPeriod});
  std::thread t([&] { follower.runAuditd(); });
  ASSERT_TRUE(sink_->WaitForCount(1));
  const auto stopped = Clock::now();
  stop.Give();
  t.join();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_LT(sink_->events().size(), 100000u);
}

TEST_F(AuditFollowerTest, EveryEventCarriesTheAgentFieldsRawLineAndParsedFieldsAsText) {
  Append("");
  Start(0);
  Append("type=USER_LOGIN msg=audit(1700000100.001:77): pid=900 acct=\"\" exe=\"/usr/sbin/sshd\" "
         "Computer=other\n");
  ASSERT_TRUE(sink_->WaitForCount(1));
  const Event e = sink_->events()[0];
  // The whole map is compared, so an unexpected key fails as well. acct="" is missing from the
  // expected fields because empty ones are not shipped.
  std::map<std::string, std::string> got;
  for (const std::string& key : e.Keys()) {
    std::optional<JsonValue> value = e.Find(key);
    ASSERT_TRUE(value.has_value() && value->is_string()) << key;
    got[key] = value->as_string();
  }
  // The value can't be known beforehand, so it is only required to be there and is then taken out
  // of the comparison.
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
  // Five lines are written and the overlong one makes no event. The position must still reach the
  // end of the text, so it has moved past that line too.
  ASSERT_TRUE(sink_->WaitForCount(4));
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
  // The length logged includes the line feed: 1048576 + 1 + 1 = 1048578. The offset is the sum of
  // what came before: 1 byte for the empty line, 5 for "a=b\r\n" and 1048577 for the longest line,
  // 1048583 in all.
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
  ASSERT_TRUE(sink_->WaitForCount(2));
  EXPECT_THAT(sink_->raws(),
              ElementsAre("type=CWD msg=audit(1.5:9): cwd=\"/root\"", "next=1"));
  EXPECT_EQ(sink_->events()[0].Find("cwd")->as_string(), "/root");
}

TEST_F(AuditFollowerTest, RenameAndCreateRotationLosesAndRepeatsNothing) {
  const std::string first = lines(0, 3, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(sink_->WaitForCount(3));
  // Written just before the rename, most likely between two passes; the last
  // line is never finished in the old file.
  const std::string late = lines(3, 2, "late");
  Append(late + "unfinished=1");
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(5, 3, "second");
  Append(second);
  ASSERT_TRUE(sink_->WaitForCount(9));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first + late);
  want.push_back("unfinished=1");
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->raws(), ElementsAreArray(want));
}

// Whether this process holds path open: the follower runs in it.
bool heldOpen(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this call. The error code keeps that from
    // throwing, and the empty path returned then matches nothing.
    std::error_code ec;
    // The link shows the present name of the open file, so a log renamed while open is no longer
    // found under its old path.
    if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(AuditFollowerTest, LinesAWriterAddsToTheRenamedFileAfterTheSwitchAreShipped) {
  int writer = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(writer, 0);
  const std::string first = lines(0, 2, "first");
  ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  Start(0, true, std::chrono::milliseconds(300));
  ASSERT_TRUE(sink_->WaitForCount(2));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(2, 2, "second");
  Append(second);
  ASSERT_TRUE(waitUntil([&] { return heldOpen(log_); }));
  // The follower has moved to the new file; the writer has not yet.
  const std::string late = "late=1\nunfinished=2";
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(writer);
  ASSERT_TRUE(sink_->WaitForCount(6));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first);
  want.push_back("late=1");
  want.push_back("unfinished=2");
  for (const std::string& l : raws(second)) want.push_back(l);
  EXPECT_THAT(sink_->raws(), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, RotationIsSeenWhenTheNewFileAlreadyExceedsTheOffset) {
  const std::string first = lines(0, 2, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(sink_->WaitForCount(2));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(2, 6, "second");
  ASSERT_GT(second.size(), first.size());
  Append(second);
  ASSERT_TRUE(sink_->WaitForCount(8));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  std::vector<std::string> want = raws(first + second);
  EXPECT_THAT(sink_->raws(), ElementsAreArray(want));
}

TEST_F(AuditFollowerTest, CopyAndTruncateRotationLosesAndRepeatsNothing) {
  const std::string first = lines(0, 6, "first");
  Append(first);
  Start(0);
  ASSERT_TRUE(sink_->WaitForCount(6));
  std::filesystem::copy_file(log_, log_ + ".1");
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  const std::string second = lines(6, 2, "second");
  ASSERT_LT(second.size(), first.size());
  Append(second);
  ASSERT_TRUE(sink_->WaitForCount(8));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(first + second)));
}

TEST_F(AuditFollowerTest, LogThatAppearsAfterStartIsOpenedAndReadFromItsStart) {
  CaptureLog();
  Start(-1);
  // Several attempts to open it fail meanwhile.
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != -1; }));
  const std::string text = lines(0, 3);
  Append(text);
  ASSERT_TRUE(sink_->WaitForCount(3));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
  Stop();
  const std::string logged = LoggedText();
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(text)));
  expectLoggedOnce(logged, "auditd: open " + log_ +
                               ": No such file or directory (does the agent need root, or is "
                               "auditd not installed?)\n");
  expectLoggedOnce(logged, "auditd: opened " + log_ + "\n");
}

TEST_F(AuditFollowerTest, PathThatIsNotARegularFileIsReportedOnceAndTriedAgain) {
  ASSERT_EQ(::mkdir(log_.c_str(), 0700), 0);
  CaptureLog();
  Start(-1);
  // Several attempts to open it fail meanwhile.
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != -1; }));
  ASSERT_EQ(::rmdir(log_.c_str()), 0);
  const std::string text = lines(0, 3);
  Append(text);
  ASSERT_TRUE(sink_->WaitForCount(3));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
  Stop();
  const std::string logged = LoggedText();
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(text)));
  expectLoggedOnce(logged, "auditd: " + log_ + " is not a regular file (a directory)\n");
  expectLoggedOnce(logged, "auditd: opened " + log_ + "\n");
}

TEST_F(AuditFollowerTest, SavedOffsetsPastTheEndReadTheLogFromItsStart) {
  const std::string text = lines(0, 3);
  Append(text);
  for (int64_t offset : {static_cast<int64_t>(text.size()) + 1, int64_t{1} << 62,
                         std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(offset);
    Start(offset);
    ASSERT_TRUE(sink_->WaitForCount(3));
    ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(text.size())));
    Stop();
    EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(text)));
  }
}

TEST_F(AuditFollowerTest, RunningOutOfFileDescriptorsIsReportedAsSuch) {
  Append(lines(0, 2));
  CaptureLog();
  int peek = ::open((dir_ + "/agent.log").c_str(), O_RDONLY);
  ASSERT_GE(peek, 0);
  auto logged = [&] {
    char buf[4096];
    ssize_t n = ::pread(peek, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  // One descriptor left: the follower's stop signal takes it.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit saved_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  struct rlimit low = saved_limit;
  low.rlim_cur = static_cast<rlim_t>(lowest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start(0);
  bool seen = waitUntil([&] { return logged().find("Too many open files") != std::string::npos; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(sink_->WaitForCount(2));
  Stop();
  ::close(peek);
  const std::string text = LoggedText();
  expectLoggedOnce(text, "auditd: open " + log_ +
                             ": Too many open files (the agent has as many files open as its "
                             "limit allows)\n");
  EXPECT_THAT(text, Not(HasSubstr("need root")));
}

TEST_F(AuditFollowerTest, LogThatCannotBeOpenedAfterRotationIsTriedAgain) {
  const std::string first = lines(0, 2, "first");
  Append(first);
  CaptureLog();
  Start(0);
  ASSERT_TRUE(sink_->WaitForCount(2));
  // A socket at the path: a new file that stat sees but open refuses.
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(log_.size(), sizeof addr.sun_path);
  std::copy(log_.begin(), log_.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Until the new log can be read, the state points at its start.
  ASSERT_TRUE(WaitForSaved(0));
  EXPECT_TRUE(StaysFalseForPasses(3, [&] { return saved() != 0; }));
  ::close(sock);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  const std::string second = lines(2, 3, "second");
  Append(second);
  ASSERT_TRUE(sink_->WaitForCount(5));
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
  Stop();
  const std::string logged = LoggedText();
  EXPECT_THAT(sink_->raws(), ElementsAreArray(raws(first + second)));
  expectLoggedOnce(logged, "auditd: reopening after rotation: open " + log_ +
                               ": No such device or address\n");
  expectLoggedOnce(logged, "auditd: opened " + log_ + "\n");
}

TEST_F(AuditFollowerTest, SavedOffsetNeverPassesAnUnacceptedEvent) {
  const std::string first = lines(0, 3, "first");
  Append("");
  Start(0, /*auto_ack=*/false);
  Append(first);
  ASSERT_TRUE(sink_->WaitForCount(3));
  EXPECT_TRUE(StaysFalseForPasses(2, [&] { return saved() != 0; }));

  const int64_t line0 = static_cast<int64_t>(raws(first)[0].size() + 1);
  sink_->AckUpTo(1);
  ASSERT_TRUE(WaitForSaved(line0));
  sink_->AckUpTo(3);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(first.size())));

  // After a rotation with events of the old file still unaccepted, the state
  // says "the new file from its start" until the new file's events are in.
  const std::string late = lines(3, 1, "late");
  Append(late);
  ASSERT_TRUE(sink_->WaitForCount(4));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  const std::string second = lines(4, 2, "second");
  Append(second);
  ASSERT_TRUE(sink_->WaitForCount(6));
  ASSERT_TRUE(WaitForSaved(0));
  sink_->AckUpTo(4);
  EXPECT_TRUE(StaysFalseForPasses(2, [&] { return saved() != 0; }));
  sink_->AckUpTo(6);
  ASSERT_TRUE(WaitForSaved(static_cast<int64_t>(second.size())));
}

}  // namespace
}  // namespace agent
