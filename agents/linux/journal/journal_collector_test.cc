#include "agents/linux/journal/journal_collector.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/batch_encoding.h"
#include "agents/linux/journal/journalctl_reader.h"
#include "agents/linux/source_limits.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_testing.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using std::chrono::seconds;
using testing::FakeEnv;
using testing::ReadFileOrEmpty;
using testing::RecordingSink;
using testing::Size;
using testing::StaysFalse;
using testing::WaitFor;

constexpr auto kDeadline = seconds(20);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Records the accepted cursors the collector reports.
class RecordingCursors : public PositionSink<std::string> {
 public:
  explicit RecordingCursors(std::string start) : last_(std::move(start)) {}

  // Runs inside Accepted, under the tracker's lock, before it is kept.
  std::function<void(const std::string&)> on_report;

  void Accepted(const std::string& cursor) override {
    if (on_report) on_report(cursor);
    MutexLock lock(&mu_);
    last_ = cursor;
    ++reports_;
  }
  std::string last() {
    MutexLock lock(&mu_);
    return last_;
  }
  int reports() {
    MutexLock lock(&mu_);
    return reports_;
  }

 private:
  Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  int reports_ GUARDED_BY(mu_) = 0;
};

// The collector with a journalctl reader on a fake clock, whose children
// run a fake journalctl (a script in the test's directory) with the
// options the reader gave. Asked for the entry at a cursor ("--cursor"), it
// prints the file "at" if the test wrote one, else an entry of that cursor
// (with a priority selection, "-p", the file "at.selected" first), and
// records the query in "queries".
// Asked for the newest entry (no "-f"), the fake prints the file "newest"
// if the test wrote one, uncounted. Following, run
// n records its arguments, descriptors, pid and working directory, then
// sources the file run.<n> if the test wrote one, or else follows forever
// without output.
class JournaldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal_collector_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("JOURNALD_TEST_MARK", "inherited", 1);
    log_.emplace();
    std::string script = "#!/bin/sh\n"
                         "d='" + dir_ + "'\n"
                         "case \" $* \" in *\" -f \"*) ;; *\" --cursor \"*)\n"
                         "  printf '%s ' \"$@\" >> \"$d/queries\"; echo >> \"$d/queries\"\n"
                         "  case \" $* \" in *\" -p \"*) if [ -f \"$d/at.selected\" ]; then cat \"$d/at.selected\"; exit 0; fi;; esac\n"
                         "  if [ -f \"$d/at\" ]; then cat \"$d/at\"; exit 0; fi\n"
                         "  while [ \"$1\" != --cursor ]; do shift; done\n"
                         "  printf '{\"__CURSOR\":\"%s\"}\\n' \"$2\"; exit 0;;\n"
                         "*)\n"
                         "  printf '%s\\n' \"$@\" > \"$d/newest.args\"\n"
                         "  if [ -f \"$d/newest\" ]; then cat \"$d/newest\"; fi; exit 0;;\n"
                         "esac\n"
                         "n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
                         "echo $n > \"$d/count\"\n"
                         "readlink /proc/$$/fd/0 /proc/$$/fd/2 > \"$d/fds.$n\"\n"
                         "echo \"$$ $(pwd) $JOURNALD_TEST_MARK\" > \"$d/proc.$n\"\n"
                         "printf '%s\\n' \"$@\" > \"$d/args.$n.tmp\"\n"
                         "mv \"$d/args.$n.tmp\" \"$d/args.$n\"\n"
                         "if [ -f \"$d/run.$n\" ]; then . \"$d/run.$n\"; else exec sleep 1000; fi\n";
    WriteFile("journalctl", script);
    ::chmod((dir_ + "/journalctl").c_str(), 0755);
    env_.start_child = [this](const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) {
      if (options.argv.empty() || options.argv[0] != "journalctl") return Status::Error("not journalctl");
      Subprocess::Options fake = options;
      fake.argv[0] = dir_ + "/journalctl";
      return Env::Default()->StartChild(fake, out);
    };
  }

  void TearDown() override {
    if (thread_.joinable()) StopAndJoin();
    log_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // What run n of the fake does after recording itself (shell text).
  void WriteRun(int n, const std::string& shell) { WriteFile("run." + std::to_string(n), shell); }
  // Run n prints content (its lines), then follows forever.
  void WriteOutputRun(int n, const std::string& content) {
    WriteFile("out." + std::to_string(n), content);
    WriteRun(n, "cat \"$d/out." + std::to_string(n) + "\"\nexec sleep 1000\n");
  }

  // The arguments run n was given, once it has started.
  std::vector<std::string> Args(int n) {
    std::string path = dir_ + "/args." + std::to_string(n);
    if (!WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; })) return {"(run never started)"};
    return Lines(ReadFileOrEmpty(path));
  }
  int Runs() { return std::atoi(ReadFileOrEmpty(dir_ + "/count").c_str()); }

  // Once the reader pauses before starting run n again, checks that it
  // waits the whole delay on the fake clock, lets the delay pass and waits
  // for run n to start.
  void PassRestartDelay(int n, std::chrono::nanoseconds delay) {
    ASSERT_TRUE(env_.AwaitSleepers(1)) << "the reader never paused before run " << n;
    env_.Advance(delay - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return Runs() >= n; }, 50ms)) << "run " << n << " started early";
    env_.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return Runs() >= n; })) << "run " << n << " never started";
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const std::string& line : Lines(log_->Text())) {
      // Drop "YYYY/MM/DD hh:mm:ss ".
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }

  void Start(const std::string& cursor, bool auto_ack = true, JournalSelection selection = {}) {
    sink_ = std::make_unique<RecordingSink>(auto_ack);
    stop_ = std::make_unique<StopSignal>();
    cursors_ = std::make_unique<RecordingCursors>(cursor);
    LinuxConfig cfg;
    cfg.AgentID = "agent-7";
    collector_ = std::make_unique<JournalCollector>(cfg, std::make_unique<JournalctlReader>(&env_, std::move(selection)),
                                                    sink_.get(),
                                                    "host-1", cursor, cursors_.get(), stop_.get(), &metrics_);
  }
  void Run() {
    std::packaged_task<void()> task([this] { collector_->runJournald(); });
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  // True when runJournald has returned within the deadline.
  bool Ended(std::chrono::nanoseconds timeout = kDeadline) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }
  void StopAndJoin() {
    stop_->Give();
    EXPECT_TRUE(Ended()) << "the collector did not end after the stop signal";
    thread_.join();
  }
  // The accepted cursor last reported (the start cursor before any report).
  std::string SavedCursor() { return cursors_->last(); }

  std::string dir_;
  std::optional<testing::CapturedLog> log_;
  FakeEnv env_;
  std::unique_ptr<StopSignal> stop_;
  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<RecordingCursors> cursors_;
  std::unique_ptr<JournalCollector> collector_;
  AgentMetrics metrics_;
  std::future<void> done_;
  std::thread thread_;
};

TEST_F(JournaldTest, RunsJournalctlWithArgumentsFromTheCursor) {
  struct Case {
    std::string cursor;
    std::vector<std::string> args;
  } cases[] = {
      {"", {"-o", "json", "--all", "-f", "-n", "0"}},
      {"s=0a1b;i=2c;b=3d; with blanks", {"-o", "json", "--all", "-f", "--after-cursor", "s=0a1b;i=2c;b=3d; with blanks", "--no-tail"}},
  };
  for (const Case& c : cases) {
    ::unlink((dir_ + "/count").c_str());
    ::unlink((dir_ + "/args.1").c_str());
    Start(c.cursor);
    Run();
    EXPECT_EQ(Args(1), c.args) << c.cursor;
    // Standard input and error on the null device; the agent's environment
    // and working directory.
    EXPECT_EQ(ReadFileOrEmpty(dir_ + "/fds.1"), "/dev/null\n/dev/null\n");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_THAT(ReadFileOrEmpty(dir_ + "/proc.1"), HasSubstr(std::string(" ") + cwd + " inherited\n"));
    StopAndJoin();
    // Nothing was read: the saved cursor is the one it started with.
    EXPECT_EQ(SavedCursor(), c.cursor);
    EXPECT_EQ(Runs(), 1);
  }
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(JournaldTest, FirstStartFollowsFromTheNewestEntryAndReportsItAtOnce) {
  // A crash right after a first start must not start over with "-n 0" and
  // skip what was read: the newest cursor is in the state before any entry.
  WriteFile("newest", "{\"__CURSOR\":\"s=older\"}\r\n{\"MESSAGE\":\"m\",\"__CURSOR\":\"s=newest\"}\n");
  Start("");
  Run();
  EXPECT_EQ(Args(1), (std::vector<std::string>{"-o", "json", "--all", "-f", "--after-cursor", "s=newest", "--no-tail"}));
  EXPECT_EQ(ReadFileOrEmpty(dir_ + "/newest.args"), "-o\njson\n-n\n1\n");
  EXPECT_TRUE(WaitFor([&] { return SavedCursor() == "s=newest"; }));
  EXPECT_THAT(sink_->events(), IsEmpty());
  StopAndJoin();
  EXPECT_EQ(SavedCursor(), "s=newest");
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(JournaldTest, FirstStartOnAnEmptyJournalReadsNewEntriesOnly) {
  WriteFile("newest", "");
  Start("");
  Run();
  EXPECT_THAT(Args(1), ElementsAre("-o", "json", "--all", "-f", "-n", "0"));
  StopAndJoin();
  EXPECT_EQ(SavedCursor(), "");
}

TEST_F(JournaldTest, ShipsEachDecodedLineAndSkipsTheRest) {
  // The last line has no line feed and is followed by the end of output.
  WriteRun(1, "cat \"$d/out.1\"\nexit 0\n");
  WriteFile("out.1",
            "{\"__CURSOR\":\"c1\",\"SYSLOG_IDENTIFIER\":\"sshd\",\"MESSAGE\":\"first\",\"N\":3}\n"
            "not json\n"
            "\n"
            "[1,2,3]\n"
            "\"text\"\n"
            "{\"__CURSOR\":\"c2\",\"MESSAGE\":\"cr dropped\"}\r\n"
            "{\"MESSAGE\":\"no cursor\",\"_TRANSPORT\":\"kernel\"}\n"
            "null\n"
            "{\"__CURSOR\":7,\"MESSAGE\":\"cursor not text\"}\n"
            "{\"__CURSOR\":\"\",\"MESSAGE\":\"cursor empty\"}\n"
            "{\"__CURSOR\":\"c3\",\"MESSAGE\":\"no line feed\"}");
  Start("", /*auto_ack=*/true);
  Run();
  ASSERT_TRUE(sink_->WaitForCount(7));
  PassRestartDelay(2, 1s);
  // Started again after the last cursor handed over.
  EXPECT_THAT(Args(2), ElementsAre("-o", "json", "--all", "-f", "--after-cursor", "c3", "--no-tail"));
  StopAndJoin();

  EXPECT_THAT(sink_->Texts("MESSAGE", "-"), ElementsAre("first", "cr dropped", "no cursor", "-", "cursor not text",
                                             "cursor empty", "no line feed"));
  std::vector<Event> events = sink_->events();
  std::string first;
  ASSERT_TRUE(AppendEventJson(events[0], &first).ok());
  EXPECT_THAT(first, HasSubstr("\"Channel\":\"journald\",\"Computer\":\"host-1\",\"MESSAGE\":\"first\",\"N\":3,"
                               "\"Provider\":\"sshd\",\"SYSLOG_IDENTIFIER\":\"sshd\",\"__CURSOR\":\"c1\","
                               "\"agent.id\":\"agent-7\",\"agent.os\":\"linux\"}"));
  EXPECT_EQ(events[2].Find("Provider")->as_string(), "kernel");
  // null: only the keys every event has.
  EXPECT_EQ(Size(events[3]), 6u);
  EXPECT_EQ(events[3].Find("Provider")->as_string(), "");
  EXPECT_EQ(SavedCursor(), "c3");
  EXPECT_THAT(LogLines(), ElementsAre("journald: journalctl ended (exit status 0); starting it again in 1s"));
  // The four lines that are not entries (not JSON, empty, an array, a
  // string) are counted as such; the null made an event.
  EXPECT_EQ(metrics_.journal.events_read.load(), 7u);
  EXPECT_EQ(metrics_.journal.skipped_unreadable.load(), 4u);
  EXPECT_EQ(metrics_.journal.skipped_too_long.load(), 0u);
  EXPECT_EQ(metrics_.journalctl_restarts.load(), 1u);
}

TEST_F(JournaldTest, SkipsEntriesLongerThanOneMebibyte) {
  // A line may take 1 MiB with its line feed; one byte more and it is
  // skipped, however long it is.
  auto entry = [](const std::string& message, size_t length_with_lf) {
    std::string head = "{\"MESSAGE\":\"" + message + "\",\"PAD\":\"";
    std::string line = head + std::string(length_with_lf - head.size() - 3, 'x') + "\"}\n";
    return line;
  };
  WriteOutputRun(1, "{\"__CURSOR\":\"c1\",\"MESSAGE\":\"before\"}\n" + entry("exactly 1 MiB", 1 << 20) +
                        entry("1 MiB and a byte", (1 << 20) + 1) + "{\"MESSAGE\":\"between\"}\n" +
                        entry("3 MiB", 3 << 20) + "{\"__CURSOR\":\"c2\",\"MESSAGE\":\"after\"}\n");
  Start("");
  Run();
  ASSERT_TRUE(sink_->WaitForCount(4));
  StopAndJoin();
  EXPECT_THAT(sink_->Texts("MESSAGE", "-"), ElementsAre("before", "exactly 1 MiB", "between", "after"));
  EXPECT_THAT(LogLines(), ElementsAre("journald: skipped an entry longer than 1 MiB",
                                      "journald: skipped an entry longer than 1 MiB"));
  EXPECT_EQ(SavedCursor(), "c2");
  EXPECT_EQ(metrics_.journal.skipped_too_long.load(), 2u);
  EXPECT_EQ(metrics_.journal.skipped_unreadable.load(), 0u);
  EXPECT_EQ(metrics_.journal.events_read.load(), 4u);
}

TEST_F(JournaldTest, StartsJournalctlAgainWithGrowingDelay) {
  // Runs 1 and 2 deliver nothing (delays 1s, then 2s), run 3 delivers two
  // entries (delay back to 1s), run 4 follows.
  WriteRun(1, "exit 0\n");
  WriteRun(2, "kill -TERM $$\n");
  WriteRun(3, "printf '%s\\n' '{\"__CURSOR\":\"c1\",\"MESSAGE\":\"a\"}' '{\"__CURSOR\":\"c2\",\"MESSAGE\":\"b\"}'\n"
              "exit 3\n");
  Start("", /*auto_ack=*/false);
  Run();
  PassRestartDelay(2, 1s);
  PassRestartDelay(3, 2s);
  PassRestartDelay(4, 1s);
  std::vector<std::string> run4 = Args(4);
  EXPECT_THAT(LogLines(), ElementsAre("journald: journalctl ended (exit status 0); starting it again in 1s",
                                      "journald: journalctl ended (signal: terminated); starting it again in 2s",
                                      "journald: journalctl ended (exit status 3); starting it again in 1s"));
  StopAndJoin();
  EXPECT_EQ(Args(3), Args(1));
  EXPECT_THAT(run4, ElementsAre("-o", "json", "--all", "-f", "--after-cursor", "c2", "--no-tail"));
  EXPECT_THAT(sink_->Texts("MESSAGE", "-"), ElementsAre("a", "b"));
  EXPECT_EQ(metrics_.journalctl_restarts.load(), 3u);
  // Nothing was accepted: the state still says "from now on", while the
  // reading went on after the last entry handed over.
  EXPECT_EQ(SavedCursor(), "");
}

TEST_F(JournaldTest, RestartDelayStopsGrowingAtAMinute) {
  // Runs 1 to 8 deliver nothing; run 9 follows.
  for (int n = 1; n <= 8; ++n) WriteRun(n, "exit 0\n");
  Start("c1");
  Run();
  const std::pair<std::chrono::nanoseconds, const char*> delays[] = {
      {1s, "1s"}, {2s, "2s"}, {4s, "4s"}, {8s, "8s"}, {16s, "16s"}, {32s, "32s"}, {60s, "1m0s"}, {60s, "1m0s"}};
  std::vector<std::string> want;
  int run = 2;
  for (const auto& [delay, text] : delays) {
    PassRestartDelay(run++, delay);
    want.push_back(std::string("journald: journalctl ended (exit status 0); starting it again in ") + text);
  }
  EXPECT_THAT(Args(9), ElementsAre("-o", "json", "--all", "-f", "--after-cursor", "c1", "--no-tail"));
  StopAndJoin();
  EXPECT_EQ(LogLines(), want);
  EXPECT_EQ(metrics_.journalctl_restarts.load(), 8u);
}

TEST_F(JournaldTest, RefusedCursorFallsBackToNewEntries) {
  WriteRun(1, "echo 'Failed to seek to cursor: Invalid argument' >&2\nexit 1\n");
  WriteOutputRun(2, "{\"__CURSOR\":\"c9\",\"MESSAGE\":\"new\"}\n");
  Start("bad cursor");
  Run();
  PassRestartDelay(2, 1s);
  ASSERT_TRUE(sink_->WaitForCount(1));
  StopAndJoin();
  EXPECT_THAT(Args(1), ElementsAre("-o", "json", "--all", "-f", "--after-cursor", "bad cursor", "--no-tail"));
  EXPECT_THAT(Args(2), ElementsAre("-o", "json", "--all", "-f", "-n", "0"));
  EXPECT_THAT(LogLines(), ElementsAre("journald: journalctl ended (exit status 1); starting it again in 1s",
                                      "journald: journalctl refused cursor bad cursor; reading new entries only"));
  EXPECT_EQ(SavedCursor(), "c9");
}

TEST_F(JournaldTest, ACursorWhoseEntryIsGoneGoesOnAtTheFirstEntryAfterItsPlace) {
  const std::string cursor = "s=a1;i=5;b=b1;m=1;t=100;x=1";
  struct Case {
    const char* name;
    std::string at, newest;  // what journalctl answers for the cursor, and for the newest entry
    std::vector<std::string> from;
    std::string told;
    uint64_t lost, not_found;
  } cases[] = {
      {"its entry is there", "{\"__CURSOR\":\"" + cursor + "\"}\n", "", {"--after-cursor", cursor}, "", 0, 0},
      {"vacuumed", "{\"__CURSOR\":\"s=a1;i=9;b=b1;m=2;t=200;x=2\"}\n", "",
       {"--cursor", "s=a1;i=9;b=b1;m=2;t=200;x=2"},
       "journald: the entry of cursor " + cursor +
           " is no longer in the journal (vacuumed, or of another journal or boot); reading on at the first entry "
           "after its place, s=a1;i=9;b=b1;m=2;t=200;x=2; 3 entries after it are lost",
       3, 1},
      {"of another boot", "{\"__CURSOR\":\"s=a2;i=1;b=b2;m=2;t=1e8580;x=2\"}\n", "",
       {"--cursor", "s=a2;i=1;b=b2;m=2;t=1e8580;x=2"},
       "journald: the entry of cursor " + cursor +
           " is no longer in the journal (vacuumed, or of another journal or boot); reading on at the first entry "
           "after its place, s=a2;i=1;b=b2;m=2;t=1e8580;x=2; how much is lost cannot be told (2s passed between "
           "them)",
       0, 1},
      {"past the newest entry", "", "{\"__CURSOR\":\"s=a1;i=4;b=b1;m=1;t=90;x=3\"}\n",
       {"--after-cursor", "s=a1;i=4;b=b1;m=1;t=90;x=3"},
       "journald: cursor " + cursor +
           " is past the newest entry of the journal (was the clock set back, or the journal removed?); reading "
           "on after the newest entry, s=a1;i=4;b=b1;m=1;t=90;x=3",
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    metrics_.journal_entries_lost = 0;
    metrics_.journal_cursors_not_found = 0;
    WriteFile("at", c.at);
    if (!c.newest.empty()) WriteFile("newest", c.newest);
    Start(cursor);
    Run();
    std::vector<std::string> want = {"-o", "json", "--all", "-f"};
    want.insert(want.end(), c.from.begin(), c.from.end());
    want.push_back("--no-tail");
    EXPECT_EQ(Args(1), want);
    StopAndJoin();
    if (c.told.empty()) {
      EXPECT_THAT(LogLines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(LogLines(), ElementsAre(c.told));
    }
    EXPECT_EQ(metrics_.journal_entries_lost.load(), c.lost);
    EXPECT_EQ(metrics_.journal_cursors_not_found.load(), c.not_found);
  }
}

// A selection of every kind, as journalctl's own options after the rest.
JournalSelection EveryKind() {
  JournalSelection sel;
  sel.journal_namespace = "ns1";
  sel.units = {"ssh.service", "cron.service"};
  sel.identifiers = {"sudo"};
  sel.priority = 3;
  sel.include_matches = {"_TRANSPORT=syslog", "_TRANSPORT=journal", "_UID=0"};
  return sel;
}

TEST_F(JournaldTest, ASelectionBecomesJournalctlsOwnOptions) {
  const std::vector<std::string> options = {"--namespace=ns1", "-u", "ssh.service", "-u", "cron.service", "-t",
                                            "sudo", "-p", "3", "_TRANSPORT=syslog", "_TRANSPORT=journal", "_UID=0"};
  struct Case {
    const char* name;
    std::string cursor, at_selected;  // what journalctl with the selection answers for the cursor
    std::vector<std::string> from;
  } cases[] = {
      {"first start", "", "", {"--after-cursor", "s=newest"}},
      {"after an entry the selection takes", "s=c9", "", {"--after-cursor", "s=c9"}},
      // Reading passed an entry left out: --after-cursor would skip the
      // first entry taken after it.
      {"after an entry left out", "s=c9", "{\"__CURSOR\":\"s=c12\"}\n", {"--cursor", "s=c9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriteFile("newest", "{\"__CURSOR\":\"s=newest\"}\n");
    if (!c.at_selected.empty()) WriteFile("at.selected", c.at_selected);
    Start(c.cursor, true, EveryKind());
    Run();
    std::vector<std::string> want = {"-o", "json", "--all", "-f"};
    want.insert(want.end(), c.from.begin(), c.from.end());
    want.push_back("--no-tail");
    want.insert(want.end(), options.begin(), options.end());
    EXPECT_EQ(Args(1), want);
    StopAndJoin();
    // The entry at the cursor is asked for in the whole namespace, then
    // with the selection.
    const std::string from = c.cursor.empty() ? "s=newest" : c.cursor;
    EXPECT_EQ(ReadFileOrEmpty(dir_ + "/queries"),
              "-o json --all --cursor " + from + " -n 1 --namespace=ns1 \n-o json --all --cursor " + from +
                  " -n 1 --namespace=ns1 -u ssh.service -u cron.service -t sudo -p 3 _TRANSPORT=syslog "
                  "_TRANSPORT=journal _UID=0 \n");
    if (c.cursor.empty()) {
      EXPECT_EQ(ReadFileOrEmpty(dir_ + "/newest.args"), "-o\njson\n--namespace=ns1\n-n\n1\n");
    }
    EXPECT_THAT(LogLines(), IsEmpty());
  }
}

TEST_F(JournaldTest, ExclusionsLeaveEntriesOutBeforeTheyBecomeEventsAndTheCursorMovesPastThem) {
  JournalSelection sel;
  sel.exclude_matches = {"_SYSTEMD_UNIT=noisy.service", "_SYSTEMD_UNIT=loud.service", "PRIORITY=7"};
  WriteOutputRun(1,
                 "{\"__CURSOR\":\"c1\",\"MESSAGE\":\"kept\",\"_SYSTEMD_UNIT\":\"noisy.service\",\"PRIORITY\":\"6\"}\n"
                 "{\"__CURSOR\":\"c2\",\"MESSAGE\":\"out\",\"_SYSTEMD_UNIT\":\"noisy.service\",\"PRIORITY\":\"7\"}\n"
                 "{\"__CURSOR\":\"c3\",\"MESSAGE\":\"kept, no unit\",\"PRIORITY\":\"7\"}\n"
                 "{\"__CURSOR\":\"c4\",\"MESSAGE\":[1,2],\"_SYSTEMD_UNIT\":[\"x.service\",\"loud.service\"],"
                 "\"PRIORITY\":[55]}\n"
                 "{\"__CURSOR\":\"c5\",\"MESSAGE\":\"kept, of another unit\",\"_SYSTEMD_UNIT\":\"loud.service.d\","
                 "\"PRIORITY\":\"7\"}\n"
                 "{\"__CURSOR\":\"c6\",\"MESSAGE\":\"out, last\",\"_SYSTEMD_UNIT\":\"loud.service\",\"PRIORITY\":\"7\"}\n");
  Start("c0", true, sel);
  Run();
  ASSERT_TRUE(sink_->WaitForCount(3));
  // Accepted up to the last entry read, although it was left out.
  EXPECT_TRUE(WaitFor([&] { return SavedCursor() == "c6"; })) << SavedCursor();
  StopAndJoin();
  EXPECT_THAT(sink_->Texts("MESSAGE", "-"), ElementsAre("kept", "kept, no unit", "kept, of another unit"));
  EXPECT_EQ(metrics_.journal_excluded_match.load(), 3u);
  EXPECT_EQ(metrics_.journal.events_read.load(), 3u);
  // Exclusions alone leave journalctl's options as they were.
  EXPECT_THAT(Args(1), ElementsAre("-o", "json", "--all", "-f", "--after-cursor", "c0", "--no-tail"));
}

TEST_F(JournaldTest, AfterAQuietSpellTheCursorPassesTheNewestEntryWhenTheSelectionTakesNoneAfterIt) {
  // journalctl with the selection writes one entry and then nothing; the
  // journal's newest entry is one the selection leaves out.
  WriteFile("newest", "{\"__CURSOR\":\"s=n40\"}\n");
  WriteOutputRun(1, "{\"__CURSOR\":\"s=c10\",\"MESSAGE\":\"taken\"}\n");
  JournalSelection sel;
  sel.priority = 3;
  Start("s=c9", true, sel);
  Run();
  ASSERT_TRUE(sink_->WaitForCount(1));
  EXPECT_TRUE(WaitFor([&] { return SavedCursor() == "s=n40"; }, 15s)) << SavedCursor();
  StopAndJoin();
  EXPECT_THAT(ReadFileOrEmpty(dir_ + "/queries"), HasSubstr("-o json --all --cursor s=c10 -n 2 -p 3 \n"));
  EXPECT_EQ(sink_->events().size(), 1u);
}

TEST_F(JournaldTest, TheCursorDoesNotPassAnEntryTheSelectionTakesThatJournalctlHasYetToWrite) {
  WriteFile("newest", "{\"__CURSOR\":\"s=n40\"}\n");
  // Asked with the selection, the journal holds an entry after the cursor.
  WriteFile("at.selected", "{\"__CURSOR\":\"s=c9\"}\n{\"__CURSOR\":\"s=c30\"}\n");
  JournalSelection sel;
  sel.priority = 3;
  Start("s=c9", true, sel);
  Run();
  EXPECT_TRUE(WaitFor([&] { return ReadFileOrEmpty(dir_ + "/queries").find(" -n 2 ") != std::string::npos; }, 15s));
  StopAndJoin();
  EXPECT_EQ(SavedCursor(), "s=c9");
}

TEST_F(JournaldTest, MissingJournalctlIsTriedAgainUntilItAppearsAndSaidSoOnce) {
  // The real system's start, on a PATH where journalctl appears later.
  const std::string path = ::getenv("PATH");
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ::setenv("PATH", bin.c_str(), 1);
  std::atomic<int> starts{0};
  env_.start_child = [&](const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) {
    ++starts;
    return Env::Default()->StartChild(options, out);
  };
  WriteOutputRun(1, "{\"__CURSOR\":\"c1\",\"MESSAGE\":\"late\"}\n");
  Start("");
  Run();
  // The newest entry's cursor, then the first start.
  ASSERT_TRUE(WaitFor([&] { return starts.load() == 2; }));
  // Pauses of 1s, 2s, 4s between the attempts; each failure the same.
  for (int n = 3; n <= 5; ++n) {
    ASSERT_TRUE(env_.AwaitSleepers(1));
    EXPECT_EQ(metrics_.journal.up.load(), 0);
    const std::chrono::seconds pause(1 << (n - 3));
    env_.Advance(pause - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return starts.load() >= n; }, 50ms)) << "attempt " << n << " came early";
    if (n == 5) {
      // Now it is there.
      WriteFile("bin/journalctl", "#!/bin/sh\nPATH='" + path + "'\nexec '" + dir_ + "/journalctl\' \"$@\"\n");
      ::chmod(bin.c_str(), 0755);
      ::chmod((bin + "/journalctl").c_str(), 0755);
    }
    env_.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return starts.load() == n; }));
  }
  ASSERT_TRUE(sink_->WaitForCount(1));
  EXPECT_EQ(sink_->Texts("MESSAGE", "-"), std::vector<std::string>{"late"});
  EXPECT_EQ(metrics_.journal.up.load(), 1);
  StopAndJoin();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_THAT(LogLines(), ElementsAre("journald: starting journalctl: exec: \"journalctl\": executable file "
                                      "not found in $PATH (trying again in 1s, then less often, up to every 1m0s)",
                                      "journald: started journalctl"));
}

TEST_F(JournaldTest, StopKillsAFloodingChildAndShipsWhatItRead) {
  WriteRun(1, "echo $$ > \"$d/flood.pid\"\n"
              "exec awk 'BEGIN { for (i = 1; ; i++) printf \"{\\\"__CURSOR\\\":\\\"c%d\\\",\\\"MESSAGE\\\":\\\"%d\\\"}\\n\", i, i }'\n");
  Start("");
  Run();
  ASSERT_TRUE(sink_->WaitForCount(5000));
  stop_->Give();
  ASSERT_TRUE(Ended());
  thread_.join();

  std::vector<std::string> messages = sink_->Texts("MESSAGE", "-");
  for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i], std::to_string(i + 1));
  EXPECT_EQ(SavedCursor(), "c" + messages.back());
  pid_t pid = std::atoi(ReadFileOrEmpty(dir_ + "/flood.pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1) << "journalctl was not reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(JournaldTest, ReportsOnlyCursorsBelowWhichEverythingWasAccepted) {
  // The server accepts each entry two entries late.
  std::string out;
  for (int i = 1; i <= 14; ++i) out += "{\"__CURSOR\":\"c" + std::to_string(i) + "\"}\n";
  WriteOutputRun(1, out);
  Start("c0", /*auto_ack=*/false);
  Mutex mu;
  std::set<std::string> accepted = {"c0"};  // guarded by mu
  std::vector<std::string> reported;        // guarded by mu
  int not_accepted = 0;                     // guarded by mu
  cursors_->on_report = [&](const std::string& cursor) {
    MutexLock lock(&mu);
    reported.push_back(cursor);
    if (accepted.count(cursor) == 0) ++not_accepted;
  };
  std::vector<Event> held;
  sink_->on_submit = [&](size_t index, const Event& e) {
    held.push_back(e);
    if (index >= 2) {
      const Event& done = held[index - 2];
      {
        MutexLock lock(&mu);
        accepted.insert(done.Find("__CURSOR")->as_string());
      }
      done.ack_sink()->Acknowledge(done.ack_seq(), done.ack_seq());
    }
  };
  Run();
  ASSERT_TRUE(sink_->WaitForCount(14));
  StopAndJoin();
  EXPECT_EQ(SavedCursor(), "c12");
  // The last two, accepted late and out of order.
  held[13].ack_sink()->Acknowledge(held[13].ack_seq(), held[13].ack_seq());
  EXPECT_EQ(SavedCursor(), "c12");
  {
    MutexLock lock(&mu);
    accepted.insert({"c13", "c14"});
  }
  held[12].ack_sink()->Acknowledge(held[12].ack_seq(), held[12].ack_seq());
  EXPECT_EQ(SavedCursor(), "c14");
  MutexLock lock(&mu);
  EXPECT_EQ(not_accepted, 0);
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) want.push_back("c" + std::to_string(i));
  want.push_back("c14");
  EXPECT_EQ(reported, want);
}

// A reader that hands over what the test scripted, then returns as a
// reader that cannot read any more does.
class ScriptedReader : public JournalReader {
 public:
  // One step: a line to hand over, or "" for the reader running dry.
  explicit ScriptedReader(std::vector<std::string> steps) : steps_(std::move(steps)) {}

  std::string NewestCursor(const StopSignal&) override { return ""; }
  void Follow(JournalEntries* out, const StopSignal&) override {
    for (const std::string& step : steps_) {
      if (step.empty()) {
        out->Flush();
        cursors_at_flush.push_back(out->cursor());
      } else {
        EXPECT_TRUE(out->Line(step)) << step;
      }
    }
  }

  std::vector<std::string> cursors_at_flush;

 private:
  const std::vector<std::string> steps_;
};

// Records the size of every group handed over, and its footprint with and
// without its last event.
class GroupSink : public EventSink {
 public:
  void Submit(Event) override { groups.push_back(1); }
  void SubmitAll(std::vector<Event>* events) override {
    groups.push_back(events->size());
    size_t total = 0;
    for (Event& e : *events) {
      total += e.footprint();
      e.ack_sink()->Acknowledge(e.ack_seq(), e.ack_seq());
    }
    bytes.push_back({total, total - events->back().footprint()});
    events->clear();
  }

  std::vector<size_t> groups;
  std::vector<std::pair<size_t, size_t>> bytes;
};

TEST(JournalCollectorGroups, HandsEntriesOverInGroupsWhenTheReaderRunsDryAndWhenItEnds) {
  std::vector<std::string> steps;
  auto entries = [&](int from, int to) {
    for (int i = from; i <= to; ++i) steps.push_back("{\"__CURSOR\":\"c" + std::to_string(i) + "\"}");
  };
  entries(1, 200);
  steps.push_back("");  // dry after 200
  entries(201, 300);    // and the reader ends
  auto reader = std::make_unique<ScriptedReader>(steps);
  ScriptedReader* script = reader.get();
  GroupSink sink;
  RecordingCursors cursors("c0");
  StopSignal stop;
  LinuxConfig cfg;
  JournalCollector collector(cfg, std::move(reader), &sink, "host-1", "c0", &cursors, &stop);
  collector.runJournald();
  EXPECT_THAT(sink.groups, ElementsAre(128, 72, 100));
  // A reader that starts again continues after the last entry handed over.
  EXPECT_THAT(script->cursors_at_flush, ElementsAre("c200"));
  EXPECT_EQ(cursors.last(), "c300");
}

TEST(JournalCollectorGroups, AGroupOfLargeEntriesClosesAtAShareOfTheBudget) {
  std::vector<std::string> steps;
  for (int i = 0; i < 60; ++i) {
    steps.push_back("{\"__CURSOR\":\"c" + std::to_string(i) + "\",\"MESSAGE\":\"" + std::string(20000, 'm') + "\"}");
  }
  GroupSink sink;
  RecordingCursors cursors("c0");
  StopSignal stop;
  LinuxConfig cfg;
  cfg.BufferMaxBytes = 1 << 20;  // groups close at 64 KiB
  const size_t share = SubmitGroupBytes(cfg.BufferMaxBytes);
  JournalCollector collector(cfg, std::make_unique<ScriptedReader>(steps), &sink, "host-1", "c0", &cursors, &stop);
  collector.runJournald();
  ASSERT_GT(sink.groups.size(), 10u);
  size_t events = 0;
  for (size_t i = 0; i < sink.groups.size(); ++i) {
    events += sink.groups[i];
    EXPECT_LT(sink.bytes[i].second, share) << i;
    if (i + 1 < sink.groups.size()) {
      EXPECT_GE(sink.bytes[i].first, share) << i;
    }
  }
  EXPECT_EQ(events, 60u);
  EXPECT_EQ(cursors.last(), "c59");
}

}  // namespace
}  // namespace agent
