// The follower with "auditd_format": "events": audit events assembled from
// the log's lines, across passes, restarts and rotations, and the position
// it reports for them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/common/base/mutex.h"
#include "agents/linux/audit/audit_follower.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using testing::RecordingSink;
using testing::WaitFor;

// The fake clock, counting the follower's sleeps: a pass is over once the
// follower sleeps again.
class PassEnv : public testing::FakeEnv {
 public:
  // Counts before it sleeps, so the count rises only when the pass before it has ended. The first
  // sleep comes before any pass.
  bool SleepUntil(const StopSignal& stop, SteadyTime deadline) override {
    ++sleeps_;
    return FakeEnv::SleepUntil(stop, deadline);
  }
  int sleeps() const { return sleeps_.load(); }

 private:
  // Atomic because the follower's thread counts while the test's thread reads.
  std::atomic<int> sleeps_{0};
};

// Keeps the last accepted position. The follower's thread may report one while the test reads it,
// hence the lock.
class RecordingPositions : public PositionSink<AuditdPosition> {
 public:
  // Starts at the saved position, so last() has an answer before the follower reports anything.
  explicit RecordingPositions(AuditdPosition start) : last_(std::move(start)) {}
  void Accepted(const AuditdPosition& pos) override {
    MutexLock lock(&mu_);
    last_ = pos;
  }
  AuditdPosition last() {
    MutexLock lock(&mu_);
    return last_;
  }

 private:
  Mutex mu_;
  AuditdPosition last_ GUARDED_BY(mu_);
};

// All records carry the same time, so the serial alone tells events apart.
std::string rec(const std::string& type, int serial, const std::string& rest) {
  return "type=" + type + " msg=audit(1700000000.5:" + std::to_string(serial) + "): " + rest + "\n";
}

// An execve event of serial n, as its five records.
std::vector<std::string> execve(int n) {
  // The PROCTITLE record comes last and is what ends an event in these tests; leaving it out keeps
  // the event open.
  return {rec("SYSCALL", n, "arch=c000003e syscall=59 success=yes comm=\"c" + std::to_string(n) + "\""),
          rec("EXECVE", n, "argc=2 a0=\"c" + std::to_string(n) + "\" a1=612062"),
          rec("CWD", n, "cwd=\"/\""), rec("PATH", n, "item=0 name=\"/bin/c\""),
          rec("PROCTITLE", n, "proctitle=630061")};
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// Runs a real follower on its own thread over a log in a temporary directory, with a fake clock
// that moves only when Pass advances it. Timing is therefore counted in passes of one second each,
// and the waits in real time only let the follower's thread catch up.
class AuditFollowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be writable.
    char tmpl[] = "/tmp/audit_follower_events_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/audit.log";
  }
  void TearDown() override {
    // The thread is joined before its directory goes, also when an assertion ended the test early.
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Each call stands for an agent start, with a new sink, position record and stop signal, so
  // events are counted from zero again. After an earlier Start, call Stop first: assigning to a
  // thread_ that is still joinable ends the process.
  void Start(const AuditdPosition& saved, bool auto_ack = true, std::string format = kEvents) {
    LinuxConfig cfg;
    cfg.AgentID = "agent-7";
    cfg.AuditdLogPath = log_;
    cfg.AuditdFormat = std::move(format);
    cfg.BufferMaxBytes = 16 << 20;
    sink_ = std::make_unique<RecordingSink>(auto_ack);
    positions_ = std::make_unique<RecordingPositions>(saved);
    stop_ = std::make_unique<StopSignal>();
    // env_ lives on across restarts and its count runs on, so the sleeps made before this start
    // are subtracted.
    sleeps_at_start_ = env_.sleeps();
    passes_ = 0;
    follower_ = std::make_unique<AuditFollower>(cfg, sink_.get(), "host-1", saved, positions_.get(), stop_.get(),
                                                AuditFollower::Options{.env = &env_});
    thread_ = std::thread([this] { follower_->runAuditd(); });
  }
  // May be called again: TearDown does so after a test's own Stop, and joinable() is false by
  // then.
  void Stop() {
    if (stop_) stop_->Give();
    if (thread_.joinable()) thread_.join();
  }
  // One whole pass, the clock a second on.
  bool Pass() {
    // With no pass made, one sleep means the follower is ready; once the clock has moved and
    // passes_ is 1, a second sleep means that pass is done.
    if (!WaitFor([&] { return env_.sleeps() - sleeps_at_start_ > passes_; })) return false;
    env_.Advance(std::chrono::seconds(1));
    ++passes_;
    return WaitFor([&] { return env_.sleeps() - sleeps_at_start_ > passes_; });
  }
  // Checks cond before each pass and once after the last, so passes = 4 moves the clock on by four
  // seconds at most.
  bool PassUntil(const std::function<bool()>& cond, int passes = 10) {
    for (int i = 0; i < passes; ++i) {
      if (cond()) return true;
      if (!Pass()) return false;
    }
    return cond();
  }
  void Append(const std::string& path, const std::string& text) {
    // Creates the file when it is missing, so an empty text makes an empty log, and after a rename
    // the first call starts the new one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void Append(const std::string& text) { Append(log_, text); }
  // The offset alone: it does not say which file it counts in.
  int64_t saved() { return positions_->last().offset; }

  // Each event's AuditRaw lines, joined with line feeds after each.
  std::vector<std::string> Raws() {
    std::vector<std::string> out;
    for (const Event& e : sink_->events()) {
      std::string joined;
      std::optional<JsonValue> raw = e.Find("AuditRaw");
      // In the events format AuditRaw is an array. In the records format it is one string and gets
      // a prefix, so a test that expects one format fails on the other.
      if (raw && raw->kind() == JsonValue::Kind::kArray) {
        for (const JsonValue& l : raw->as_array()) joined += l.as_string() + "\n";
      } else if (raw && raw->is_string()) {
        joined = "records: " + raw->as_string();
      }
      out.push_back(joined);
    }
    return out;
  }

  std::string dir_, log_;
  PassEnv env_;
  std::unique_ptr<StopSignal> stop_;
  int sleeps_at_start_ = 0;
  int passes_ = 0;
  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<RecordingPositions> positions_;
  std::unique_ptr<AuditFollower> follower_;
  std::thread thread_;
};

TEST_F(AuditFollowerEventsTest, InterleavedEventsArriveWholeAndThePositionWaitsForTheUnfinished) {
  const auto a = execve(1), b = execve(2);
  // b's records amid a's; c has no end written and waits for its idle time.
  const std::string c = rec("SYSCALL", 3, "syscall=1") + rec("PATH", 3, "item=0 name=\"/x\"");
  // b's last record comes before a's, so b is shipped first though a began first.
  const std::string text = a[0] + b[0] + a[1] + b[1] + b[2] + a[2] + b[3] + a[3] + b[4] + a[4];
  Append("");
  Start(AuditdPosition{0});
  Append(text + c);
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 2; }));
  EXPECT_THAT(Raws(), ElementsAre(join(b), join(a)));
  // The position reaches c's first line and waits there, as c is still open.
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(text.size()); }));
  // Two seconds without a record of it close c.
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 3; }, 4));
  EXPECT_EQ(Raws()[2], c);
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(text.size() + c.size()); }));
}

TEST_F(AuditFollowerEventsTest, AfterAKillTheUnacceptedEventsAreReadAgainWhole) {
  const auto a = execve(1), b = execve(2), c = execve(3);
  // c begins before b ends: the position must not pass c's first line
  // while c is unaccepted, nor split b.
  const std::string text = join(a) + b[0] + b[1] + c[0] + b[2] + b[3] + b[4] + c[1] + c[2] + c[3];
  Append("");
  Start(AuditdPosition{0}, /*auto_ack=*/false);
  Append(text);
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 2; }));
  sink_->AckUpTo(2);  // a and b accepted; c still open
  // b is accepted, but the position cannot pass c[0], which lies between b[1] and b[2]. Stopping
  // right at c[0] would split b, so it stays at b's start, which is the size of a.
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(join(a).size()); }));
  // Killed: no more saves; a restart from the saved position reads b again
  // whole, and c whole once it ends.
  Stop();
  const AuditdPosition at = positions_->last();
  Append(c[4]);
  Start(at);
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 2; }));
  // b arrives a second time, whole, although it was accepted before the stop.
  EXPECT_THAT(Raws(), ElementsAre(join(b), join(c)));
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(text.size() + c[4].size()); }));
}

TEST_F(AuditFollowerEventsTest, ACleanStopShipsNothingUnfinished) {
  const auto a = execve(1);
  Append("");
  Start(AuditdPosition{0});
  Append(a[0] + a[1]);
  ASSERT_TRUE(Pass());
  // This pass comes one second after the lines were read, short of the two idle seconds that would
  // close the event.
  ASSERT_TRUE(Pass());
  Stop();
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(saved(), 0);
  Append(a[2] + a[3] + a[4]);
  // The position never left 0, so the restart reads the first two records again and joins them to
  // the rest.
  Start(AuditdPosition{0});
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 1; }));
  EXPECT_THAT(Raws(), ElementsAre(join(a)));
}

TEST_F(AuditFollowerEventsTest, AnEventCutByARotationContinuesInTheNextFile) {
  const auto a = execve(1);
  Append("");
  Start(AuditdPosition{0});
  Append(a[0] + a[1] + a[2]);
  ASSERT_TRUE(Pass());
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  // The path is free after the rename, so this writes a new file that begins in the middle of the
  // event.
  Append(a[3] + a[4]);
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 1; }));
  EXPECT_THAT(Raws(), ElementsAre(join(a)));
  ASSERT_TRUE(PassUntil([&] {
    AuditdPosition pos = positions_->last();
    // The offset counts from the new file's start, so only a[3] and a[4] are in it, though the
    // event began in the old file.
    return pos.offset == static_cast<int64_t>(a[3].size() + a[4].size()) && pos.file && pos.file->path == log_;
  }));
}

TEST_F(AuditFollowerEventsTest, SwitchingFormatsContinuesAtTheSavedPosition) {
  const auto a = execve(1), b = execve(2);
  Append("");
  Start(AuditdPosition{0}, true, kRecords);
  Append(join(a));
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(join(a).size()); }));
  // One event per line in this format: five for the one execve.
  EXPECT_EQ(sink_->events().size(), a.size());
  Stop();
  AuditdPosition at = positions_->last();
  Start(at);
  Append(join(b));
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 1; }));
  EXPECT_THAT(Raws(), ElementsAre(join(b)));
  // The offset counts bytes of the log in both formats, so either can go on where the other
  // stopped.
  ASSERT_TRUE(PassUntil([&] { return saved() == static_cast<int64_t>(join(a).size() + join(b).size()); }));
  Stop();
  at = positions_->last();
  Start(at, true, kRecords);
  // A lone SYSCALL line is enough here: the records format does not wait for the rest of the
  // event.
  Append(a[0]);
  ASSERT_TRUE(PassUntil([&] { return sink_->events().size() >= 1; }));
  EXPECT_THAT(Raws(), ElementsAre("records: " + a[0].substr(0, a[0].size() - 1)));
}

}  // namespace
}  // namespace agent
