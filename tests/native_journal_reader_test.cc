// The native journal reader following a systemd-journald of the test's own
// (a journal namespace), through what a running journald does to its files:
// rotation, vacuuming, a crash and restart; a journal that is not there yet;
// cursors good and bad; and entries past the 1 MiB limit.
#include "agents/linux/journal/native_journal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/logger.h"
#include "agents/common/base/mutex.h"
#include "agents/common/base/scoped_fd.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/agent_process.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_env.h"
#include "tests/support/journal_cursor.h"
#include "tests/support/journal_namespace.h"
#include "tests/support/test_journald.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::JournalNamespace;
using testing::WaitFor;

constexpr size_t kLimit = size_t{1} << 20;

// The collector's side, recording what the reader hands over.
class RecordingEntries : public JournalEntries, public JsonMemberSink {
 public:
  explicit RecordingEntries(std::string cursor = "") : cursor_(std::move(cursor)) {}

  const std::string& cursor() const override { return cursor_; }
  void ForgetCursor() override {
    cursor_.clear();
    forgot_ = true;
  }
  JsonMemberSink* Begin() override {
    current_.clear();
    return this;
  }
  void Text(std::string_view key, std::string_view value) override { current_[std::string(key)] = value; }
  void Value(std::string_view, const JsonValue&) override {}
  void End() override {
    MutexLock lock(&mu_);
    cursor_ = current_["__CURSOR"];
    messages_.push_back(current_["MESSAGE"]);
    identifiers_.push_back(current_["SYSLOG_IDENTIFIER"]);
  }
  // The native reader hands entries member by member, never as lines.
  bool Line(std::string_view) override { return false; }
  void Flush() override {}

  // MESSAGEs of the entries whose SYSLOG_IDENTIFIER is tag.
  std::vector<std::string> Messages(const std::string& tag) {
    MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (identifiers_[i] == tag) out.push_back(messages_[i]);
    }
    return out;
  }
  bool forgot() const { return forgot_; }
  void Skipped(Skip why) override {
    if (why == Skip::kUnreadable) ++unreadable_;
  }
  int unreadable() const { return unreadable_; }
  void Lost(uint64_t entries) override { lost_ += entries; }
  uint64_t lost() const { return lost_; }
  void CursorNotFound() override { ++cursors_not_found_; }
  void Reading(bool up) override { reading_ = up ? 1 : 0; }
  int reading() const { return reading_; }  // -1: never said
  int cursors_not_found() const { return cursors_not_found_; }
  void LeftOut(Rule rule, uint64_t entries) override {
    (rule == Rule::kSelection ? left_out_selection_ : left_out_match_) += entries;
  }
  uint64_t left_out_selection() const { return left_out_selection_; }
  uint64_t left_out_match() const { return left_out_match_; }
  void PassedTo(std::string_view cursor) override {
    MutexLock lock(&mu_);
    passed_ = cursor;
  }
  std::string passed() {
    MutexLock lock(&mu_);
    return passed_;
  }

 private:
  std::atomic<uint64_t> left_out_selection_{0}, left_out_match_{0};
  std::atomic<int> unreadable_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<int> cursors_not_found_{0};
  std::atomic<int> reading_{-1};
  std::string cursor_;  // written by the reader's thread only
  std::atomic<bool> forgot_{false};
  std::map<std::string, std::string> current_;
  Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_), identifiers_ GUARDED_BY(mu_);
  std::string passed_ GUARDED_BY(mu_);
};

// The reader's Follow on a thread of its own, stopped on destruction.
class Following {
 public:
  Following(NativeJournalReader* reader, JournalEntries* out)
      : thread_([this, reader, out] {
          reader->Follow(out, stop_);
          returned_ = true;
        }) {}
  ~Following() { Stop(); }
  // Stops the reader; true when Follow returned within a second.
  bool Stop() {
    if (!thread_.joinable()) return true;
    stop_.Give();
    bool prompt = WaitFor([&] { return returned_.load(); }, milliseconds(1000));
    thread_.join();
    return prompt;
  }
  bool returned() const { return returned_; }

 private:
  StopSignal stop_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

class NativeJournalReaderTest : public ::testing::Test {
 protected:
  explicit NativeJournalReaderTest(const std::string& settings = "") : ns_(false, settings) {}
  void SetUp() override { ASSERT_TRUE(ns_.Start()) << "no systemd-journald could be started for namespace " << ns_.name(); }

  NativeJournalReader Reader() {
    return NativeJournalReader(Env::Default(), kLimit, {.journal_namespace = ns_.name()});
  }

  bool Send(const std::string& message) {
    return ns_.Send({{"MESSAGE", message}, {"SYSLOG_IDENTIFIER", tag_}}).ok();
  }

  // Sends probes until one arrives: from then on the reader follows.
  void WaitUntilFollowing(RecordingEntries* out) {
    for (int i = 0; i < 50; ++i) {
      std::string probe = "probe " + std::to_string(i);
      ASSERT_TRUE(Send(probe));
      if (WaitFor(
              [&] {
                for (const std::string& m : out->Messages(tag_)) {
                  if (m == probe) return true;
                }
                return false;
              },
              milliseconds(200))) {
        return;
      }
    }
    FAIL() << "the reader never handed over a probe";
  }

  // The messages of this test's entries, without the probes.
  std::vector<std::string> Shipped(RecordingEntries* out) {
    std::vector<std::string> got;
    for (std::string& m : out->Messages(tag_)) {
      if (m.rfind("probe ", 0) != 0) got.push_back(std::move(m));
    }
    return got;
  }

  // The cursor of the namespace's entry whose message is message.
  std::string CursorOf(const std::string& message) {
    std::string cursor;
    WaitFor(
        [&] {
          JsonValue v;
          std::string lines = ns_.Journalctl({"-o", "json", "MESSAGE=" + message});
          while (!lines.empty() && lines.back() == '\n') lines.pop_back();
          // The newest of the entries with this message.
          if (!ParseJson(lines.substr(lines.rfind('\n') + 1), &v).ok() || !v.is_object()) return false;
          for (const auto& [k, value] : v.as_object()) {
            if (k == "__CURSOR") cursor = value.as_string();
          }
          return true;
        },
        milliseconds(10000));
    return cursor;
  }

  JournalNamespace ns_;
  std::string tag_ = "reader-test";
};

TEST_F(NativeJournalReaderTest, WithMatchesAGapIsWhatTheyLeftOutAndReadingPassesTheNewestEntry) {
  ASSERT_TRUE(Send("start"));
  RecordingEntries out(CursorOf("start"));
  NativeJournalReader reader(Env::Default(), kLimit,
                             {.journal_namespace = ns_.name(), .matches = {{{"SYSLOG_IDENTIFIER=" + tag_}}}},
                             {"MESSAGE=taken, then excluded"});
  Following following(&reader, &out);
  auto noise = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ns_.Send({{"MESSAGE", "noise"}, {"SYSLOG_IDENTIFIER", "other"}}).ok());
  };
  ASSERT_TRUE(Send("k1"));
  noise(50);
  ASSERT_TRUE(Send("taken, then excluded"));
  ASSERT_TRUE(Send("k2"));
  noise(19);
  ASSERT_TRUE(ns_.Send({{"MESSAGE", "newest"}, {"SYSLOG_IDENTIFIER", "other"}}).ok());
  const std::string newest = CursorOf("newest");
  EXPECT_TRUE(WaitFor([&] { return out.passed() == newest; }, seconds(10))) << out.passed();
  EXPECT_EQ(Shipped(&out), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(out.left_out_selection(), 70u);
  EXPECT_EQ(out.left_out_match(), 1u);
  EXPECT_EQ(out.lost(), 0u);
  EXPECT_EQ(out.cursors_not_found(), 0);

  // Reopened after the entry passed, which the matches leave out, the
  // reader goes on at the next entry they take.
  ASSERT_TRUE(following.Stop());
  noise(5);
  ASSERT_TRUE(Send("k3"));
  RecordingEntries again(newest);
  Following resumed(&reader, &again);
  EXPECT_TRUE(WaitFor([&] { return Shipped(&again).size() == 1; }, seconds(10)));
  EXPECT_EQ(Shipped(&again), (std::vector<std::string>{"k3"}));
  EXPECT_EQ(again.lost(), 0u);
  EXPECT_EQ(again.cursors_not_found(), 0);
}

TEST_F(NativeJournalReaderTest, FollowsNewEntriesInOrderAndStopsPromptly) {
  ASSERT_TRUE(Send("before"));
  ASSERT_FALSE(CursorOf("before").empty());
  RecordingEntries out;
  NativeJournalReader reader = Reader();
  Following following(&reader, &out);
  WaitUntilFollowing(&out);
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    want.push_back("entry " + std::to_string(i));
    ASSERT_TRUE(Send(want.back()));
  }
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out).size() >= want.size(); }, milliseconds(20000)));
  EXPECT_TRUE(following.Stop()) << "Follow did not return within a second of the stop";
  EXPECT_EQ(Shipped(&out), want);
}

TEST_F(NativeJournalReaderTest, ABacklogReadAcrossReopeningsLosesAndRepeatsNothing) {
  // More entries than the reader reads before it opens the journal again,
  // several times over.
  ASSERT_TRUE(Send("start"));
  RecordingEntries out(CursorOf("start"));
  std::vector<std::string> want;
  for (int i = 0; i < 30000; ++i) {
    want.push_back("backlog " + std::to_string(i));
    ASSERT_TRUE(Send(want.back()));
  }
  ASSERT_FALSE(CursorOf(want.back()).empty());
  NativeJournalReader reader = Reader();
  Following following(&reader, &out);
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out).size() >= want.size(); }, milliseconds(30000)))
      << Shipped(&out).size();
  following.Stop();
  EXPECT_EQ(Shipped(&out), want);
}

TEST_F(NativeJournalReaderTest, StartsAfterTheCursorOrWithNewEntriesWhenItIsRefused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send("old " + std::to_string(i)));
  const std::string cursor = CursorOf("old 0");
  ASSERT_FALSE(cursor.empty());

  struct Case {
    std::string cursor;
    std::string fresh;  // written once the reader follows
    std::vector<std::string> want;
    bool refused;
  } cases[] = {
      {cursor, "new 0", {"old 1", "old 2", "new 0"}, false},
      {"not a cursor", "new 1", {"new 1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    testing::CapturedLog log;
    RecordingEntries out(c.cursor);
    NativeJournalReader reader = Reader();
    Following following(&reader, &out);
    WaitUntilFollowing(&out);
    ASSERT_TRUE(Send(c.fresh));
    ASSERT_TRUE(WaitFor([&] { return !Shipped(&out).empty() && Shipped(&out).back() == c.fresh; },
                        milliseconds(10000)));
    following.Stop();
    EXPECT_EQ(Shipped(&out), c.want);
    EXPECT_EQ(out.forgot(), c.refused);
    EXPECT_EQ(log.Count("journald: the journal refused cursor not a cursor; reading new entries only"),
              c.refused ? 1 : 0)
        << log.Text();
  }
}

TEST_F(NativeJournalReaderTest, RotationVacuumAndAJournaldCrashLoseNothing) {
  RecordingEntries out;
  NativeJournalReader reader = Reader();
  Following following(&reader, &out);
  WaitUntilFollowing(&out);

  // Entries the journal stored; the ones sent while journald was down were
  // refused at its socket.
  std::vector<std::string> stored;
  int n = 0;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      std::string m = "entry " + std::to_string(n);
      if (Send(m)) stored.push_back(m);
    }
  };
  write(200);
  ASSERT_TRUE(ns_.Rotate());
  write(200);
  // Vacuuming deletes archived files: what the reader has not read of them
  // by then is gone for any reader, so a slow machine must not count it.
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out).size() >= stored.size(); }, milliseconds(20000)));
  ASSERT_TRUE(ns_.Vacuum());
  write(200);
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out).size() >= stored.size(); }, milliseconds(20000)));
  ns_.Kill();
  write(5);
  ASSERT_TRUE(ns_.Start());
  write(200);
  ASSERT_TRUE(ns_.Rotate());
  ASSERT_TRUE(ns_.Vacuum());
  write(200);
  // A journald killed with entries still in its socket loses them; the
  // journal itself says what was stored, once it holds the last one sent.
  std::vector<std::string> in_journal;
  ASSERT_TRUE(WaitFor(
      [&] {
        in_journal.clear();
        std::string listed = ns_.Journalctl({"-o", "cat", "SYSLOG_IDENTIFIER=" + tag_});
        for (size_t at = 0, nl; (nl = listed.find('\n', at)) != std::string::npos; at = nl + 1) {
          std::string m = listed.substr(at, nl - at);
          if (m.rfind("entry ", 0) == 0) in_journal.push_back(m);
        }
        return !in_journal.empty() && in_journal.back() == stored.back();
      },
      milliseconds(10000)));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> got = Shipped(&out);
        return !got.empty() && got.back() == stored.back();
      },
      milliseconds(20000)));
  following.Stop();
  // Vacuuming removed the early files, so the listing starts later; every
  // entry it still has arrived once, in order, after those before it.
  std::vector<std::string> got = Shipped(&out);
  ASSERT_GE(got.size(), in_journal.size());
  EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(in_journal.size()), got.end()), in_journal);
  EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size()) << "an entry arrived twice";
}

// Hands entries over until it is closed, then holds the reader in End()
// until it is opened again: the reader falls behind the journal.
class GatedEntries : public RecordingEntries {
 public:
  void End() override {
    RecordingEntries::End();
    MutexLock lock(&mu_);
    while (closed_) cv_.Wait();
  }
  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
  }
  void Open() {
    MutexLock lock(&mu_);
    closed_ = false;
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool closed_ GUARDED_BY(mu_) = false;
};

// Holds the reader back at its next entry for as long as it lives.
class HeldBack {
 public:
  explicit HeldBack(GatedEntries* out) : out_(out) { out_->Close(); }
  ~HeldBack() { out_->Open(); }
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;

 private:
  GatedEntries* const out_;
};

// Journal files of 1 MiB, so that a flood rotates them every few thousand
// entries.
class NativeJournalReaderSmallFilesTest : public NativeJournalReaderTest {
 protected:
  NativeJournalReaderSmallFilesTest()
      : NativeJournalReaderTest("SystemMaxFileSize=1M\nRuntimeMaxFileSize=1M\nSystemMaxUse=1G\nRuntimeMaxUse=1G\n") {}
};

TEST_F(NativeJournalReaderSmallFilesTest, AFloodAcrossManyRotationsArrivesWholeAndOnce) {
  // The reader takes in the journal's changes while it reads: those that
  // archive the file it is in must cost no entry. It is held while the
  // flood is written (as when the server is down and the agent's buffer
  // full), so that it reads a backlog across many rotations.
  GatedEntries out;
  NativeJournalReader reader = Reader();
  Following following(&reader, &out);
  WaitUntilFollowing(&out);
  std::vector<std::string> want;
  {
    HeldBack held(&out);
    for (int i = 0; i < 40000; ++i) {
      want.push_back("flood " + std::to_string(i));
      ASSERT_TRUE(Send(want.back()));
    }
    ASSERT_FALSE(CursorOf(want.back()).empty());
  }
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out).size() + out.unreadable() >= want.size(); }, milliseconds(60000)))
      << Shipped(&out).size() << " shipped, " << out.unreadable() << " unreadable";
  following.Stop();
  EXPECT_EQ(out.unreadable(), 0);
  EXPECT_EQ(Shipped(&out), want);
  std::string header = ns_.Journalctl({"--header"});
  size_t files = 0;
  for (size_t at = 0; (at = header.find("File path:", at)) != std::string::npos; ++at) ++files;
  EXPECT_GE(files, 10u) << "the flood rotated the journal too seldom to show anything";
}

// What the namespace's journal still lists of this test's entries, once it
// lists last.
std::vector<std::string> Listed(const JournalNamespace& ns, const std::string& tag, const std::string& last) {
  std::vector<std::string> listed;
  WaitFor(
      [&] {
        listed.clear();
        std::string text = ns.Journalctl({"-o", "cat", "SYSLOG_IDENTIFIER=" + tag});
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
          std::string m = text.substr(at, nl - at);
          if (m.rfind("probe ", 0) != 0) listed.push_back(m);
        }
        return !listed.empty() && listed.back() == last;
      },
      milliseconds(10000));
  return listed;
}

// Overwrites length bytes of path with 0xff where it holds text, as a
// failing disk or a stray write would.
bool Scribble(const std::string& path, const std::string& text, size_t length) {
  const std::string content = testing::ReadFileOrEmpty(path);
  const size_t at = content.find(text);
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const std::string garbage(length, '\xff');
  return at != std::string::npos && fd.get() >= 0 &&
         ::pwrite(fd.get(), garbage.data(), garbage.size(), static_cast<off_t>(at)) ==
             static_cast<ssize_t>(garbage.size());
}

TEST_F(NativeJournalReaderTest, DamageToTheJournalBehindTheReaderCostsOnlyWhatItDestroyed) {
  // The reader is held after an entry while thousands more are written,
  // then the journal is damaged under it: it must go on, ship what the
  // journal can still give once, and say what it could not read.
  struct Case {
    const char* name;
    std::function<bool(JournalNamespace*)> damage;
    const char* told;  // what the reader says of it, or "" when nothing is lost
  } cases[] = {
      {"the active file cut to a third (truncated, a full disk)",
       [](JournalNamespace* ns) {
         const std::string file = ns->ActiveFile();
         struct stat st;
         return !file.empty() && ::stat(file.c_str(), &st) == 0 && ::truncate(file.c_str(), st.st_size / 3) == 0;
       },
       "was cut short while it was read (truncated, or a failing disk); its entries past the cut are lost"},
      {"bytes overwritten in the middle of an archived file",
       [](JournalNamespace* ns) {
         if (!ns->Rotate()) return false;
         std::vector<std::string> archived = ns->ArchivedFiles();
         return !archived.empty() && Scribble(archived.back(), "MESSAGE=before 1500", 16 << 10);
       },
       "journal entries were lost before they could be read"},
      {"the file being read vacuumed away",
       [](JournalNamespace* ns) { return ns->Rotate() && ns->Vacuum(); },
       "journal entries were lost before they could be read"},
      {"journald restarted", [](JournalNamespace* ns) { return ns->Restart(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tag_ = "damage-" + std::to_string(&c - cases);
    testing::CapturedLog log;
    GatedEntries out;
    NativeJournalReader reader = Reader();
    Following following(&reader, &out);
    WaitUntilFollowing(&out);
    {
      HeldBack held(&out);
      ASSERT_TRUE(Send("held"));
      ASSERT_TRUE(WaitFor([&] { return !Shipped(&out).empty(); }, milliseconds(10000)));
      // The reader holds "held" and has the file mapped; what follows it has
      // not read yet.
      for (int i = 0; i < 3000; ++i) ASSERT_TRUE(Send("before " + std::to_string(i)));
      ASSERT_FALSE(CursorOf("before 2999").empty());
      ASSERT_TRUE(c.damage(&ns_));
    }
    std::vector<std::string> after;
    for (int i = 0; i < 200; ++i) {
      after.push_back("after " + std::to_string(i));
      ASSERT_TRUE(Send(after.back()));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<std::string> got = Shipped(&out);
          return !got.empty() && got.back() == after.back();
        },
        milliseconds(20000)))
        << log.Text();
    EXPECT_FALSE(following.returned());
    following.Stop();
    std::vector<std::string> got = Shipped(&out);
    EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size()) << "an entry arrived twice";
    EXPECT_THAT(got, ::testing::IsSupersetOf(Listed(ns_, tag_, after.back())));
    EXPECT_THAT(got, ::testing::IsSupersetOf(after));
    // What did not arrive the reader counted, and said so; unless journald,
    // hurt by the cut itself, began a new numbering, or had no entry left
    // when the reader opened it again, which the reader says.
    if (log.Count("how much is lost cannot be told") == 0 && log.Count("is past the newest entry") == 0) {
      EXPECT_EQ(got.size() + out.lost() + out.unreadable(), 1 + 3000 + after.size())
          << out.lost() << " lost, " << out.unreadable() << " unreadable\n"
          << log.Text();
    }
    if (*c.told != '\0') {
      EXPECT_THAT(log.Text(), ::testing::HasSubstr(c.told));
    } else {
      EXPECT_EQ(got.size(), 1 + 3000 + after.size());
    }
  }
}

TEST_F(NativeJournalReaderTest, AStaleCursorGoesOnAtTheFirstEntryAfterItsPlaceAndSaysSo) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send("gone " + std::to_string(i)));
  const std::string vacuumed = CursorOf("gone 1");
  ASSERT_FALSE(vacuumed.empty());
  ASSERT_TRUE(ns_.Rotate());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send("kept " + std::to_string(i)));
  const std::string kept0 = CursorOf("kept 0"), kept2 = CursorOf("kept 2");
  ASSERT_FALSE(kept2.empty());
  ASSERT_TRUE(ns_.Vacuum());
  ASSERT_EQ(ns_.Journalctl({"-o", "cat", "MESSAGE=gone 2"}), "") << "the vacuum left the archived file";

  struct Case {
    const char* name;
    std::string cursor;
    std::vector<std::string> want;  // before the entry written once it follows
    std::string told, told_end;     // the line it writes: its start, and its end
  } cases[] = {
      // (journalctl --after-cursor would take "kept 0" for the cursor's
      // entry and skip it.)
      {"its entry vacuumed", vacuumed, {"kept 0", "kept 1", "kept 2"},
       "journald: the entry of cursor " + vacuumed +
           " is no longer in the journal (vacuumed, or of another journal or boot); reading on at the first entry "
           "after its place, ",
       "; 1 entry after it is lost\n"},
      {"of another boot", testing::OtherBootCursor(kept0), {"kept 0", "kept 1", "kept 2"},
       "journald: the entry of cursor " + testing::OtherBootCursor(kept0) +
           " is no longer in the journal (vacuumed, or of another journal or boot); reading on at the first entry "
           "after its place, " + kept0,
       "; how much is lost cannot be told\n"},
      // As after the clock was set back: without care no entry would ever
      // come again.
      {"past the newest entry", testing::FutureCursor(kept2), {},
       "journald: cursor " + testing::FutureCursor(kept2) +
           " is past the newest entry of the journal (was the clock set back, or the journal removed?); reading on "
           "after the newest entry, ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    RecordingEntries out(c.cursor);
    NativeJournalReader reader = Reader();
    Following following(&reader, &out);
    WaitUntilFollowing(&out);
    ASSERT_TRUE(Send("fresh"));
    ASSERT_TRUE(WaitFor([&] { return !Shipped(&out).empty() && Shipped(&out).back() == "fresh"; },
                        milliseconds(10000)));
    following.Stop();
    std::vector<std::string> want = c.want;
    want.push_back("fresh");
    std::vector<std::string> got = Shipped(&out);
    got.erase(std::remove(got.begin(), got.end(), "fresh"), got.end() - 1);
    EXPECT_EQ(got, want);
    EXPECT_EQ(out.cursors_not_found(), 1);
    EXPECT_EQ(log.Count(c.told), 1) << log.Text();
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(c.told_end));
  }
}

TEST_F(NativeJournalReaderTest, AJournalNotThereIsLoggedOnceAndOpenedWhenItComes) {
  ns_.Kill();
  JournalNamespace absent(false);
  testing::CapturedLog log;
  RecordingEntries out;
  testing::FakeEnv env;
  NativeJournalReader reader(&env, kLimit, {.journal_namespace = absent.name()});
  Following following(&reader, &out);
  const std::string failure = "journald: no journal file can be read (does the agent need root, or membership of "
                              "the systemd-journal group?); trying again every 1s";
  ASSERT_TRUE(WaitFor([&] { return log.Count(failure) == 1; }, milliseconds(5000))) << log.Text();
  // More attempts, a second apart on the fake clock: each pause ends, the
  // reader tries and pauses again.
  auto next_attempt = [&] {
    ASSERT_TRUE(env.AwaitSleepers(1));
    env.Advance(seconds(1));
    WaitFor([&] { return env.sleepers() == 0; }, milliseconds(100));
  };
  next_attempt();
  next_attempt();
  ASSERT_TRUE(env.AwaitSleepers(1));
  EXPECT_EQ(log.Count(failure), 1) << log.Text();
  EXPECT_EQ(out.reading(), 0) << "the source is not said to be down";

  ASSERT_TRUE(absent.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        if (env.sleepers() > 0) env.Advance(seconds(1));
        return log.Count("journald: reading the journal\n") == 1;
      },
      milliseconds(5000)))
      << log.Text();
  ASSERT_TRUE(absent.Send({{"MESSAGE", "arrived"}, {"SYSLOG_IDENTIFIER", tag_}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Shipped(&out) == std::vector<std::string>{"arrived"}; }, milliseconds(10000)));
  EXPECT_EQ(out.reading(), 1) << "the source is not said to be up again";
  EXPECT_FALSE(following.returned());
}

TEST(NativeJournalReaderLimitTest, SkipsEntriesOverOneMebibyteWithALogLine) {
  // Entries this large travel in a memory file, which only the host's
  // journald takes from sd-journal's client.
  testing::TestJournald journald;
  ASSERT_TRUE(journald.ready());
  const std::string tag = "limit-" + std::to_string(::getpid());
  testing::CapturedLog log;
  RecordingEntries out;
  NativeJournalReader reader(Env::Default(), kLimit);
  Following following(&reader, &out);
  auto send = [&](const std::string& message) {
    std::string m = "MESSAGE=" + message, t = "SYSLOG_IDENTIFIER=" + tag;
    iovec iov[2] = {{m.data(), m.size()}, {t.data(), t.size()}};
    return sd_journal_sendv(iov, 2) == 0;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        send("probe");
        return !out.Messages(tag).empty();
      },
      milliseconds(10000)));
  const std::string huge(2 << 20, 'h'), large(900 << 10, 'l');
  ASSERT_TRUE(send("before"));
  ASSERT_TRUE(send(huge));
  ASSERT_TRUE(send(large));
  ASSERT_TRUE(send("after"));
  ASSERT_TRUE(WaitFor([&] { return out.Messages(tag).back() == "after"; }, milliseconds(20000)));
  following.Stop();
  std::vector<std::string> got = out.Messages(tag);
  while (!got.empty() && got.front() == "probe") got.erase(got.begin());
  EXPECT_EQ(got, (std::vector<std::string>{"before", large, "after"}));
  EXPECT_EQ(log.Count("journald: skipped an entry longer than 1 MiB\n"), 1) << log.Text();
}

}  // namespace
}  // namespace agent
