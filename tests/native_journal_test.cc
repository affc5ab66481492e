// The native journal reader against a real systemd-journald, compared with
// what the real journalctl writes for the same entries: every member, its
// kind and value, and the length of journalctl's line.
#include "agents/linux/journal/native_journal.h"

#include <poll.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/agent_process.h"
#include "tests/support/journal_cursor.h"
#include "tests/support/test_journald.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Members = std::map<std::string, JsonValue>;
using testing::Output;

// Passed to logger with -u, so that its message comes in through this socket and is recorded with
// the transport "syslog".
constexpr char kSyslogSocket[] = "/run/systemd/journal/dev-log";

// Registered while statics are initialised, since googletest needs its environments before
// RUN_ALL_TESTS. googletest owns and deletes the object; the pointer exists only to make the call
// happen.
[[maybe_unused]] const auto* const kJournald =
    ::testing::AddGlobalTestEnvironment(new testing::TestJournaldEnvironment);

// Collects what JournalEntry::Emit hands out into a map that can be compared with journalctl's
// parsed object. A key handed out twice keeps its last value.
class MemberSink : public JsonMemberSink {
 public:
  void Text(std::string_view key, std::string_view value) override {
    members.insert_or_assign(std::string(key), JsonValue(value));
  }
  void Value(std::string_view key, const JsonValue& value) override {
    members.insert_or_assign(std::string(key), value);
  }
  Members members;
};

Members MembersOf(const JournalEntry& entry) {
  MemberSink sink;
  entry.Emit(&sink);
  return sink.members;
}

// Gives "" both for a missing member and for one that is not a string, such as a field with
// several values. Comparing the result with run_ is unambiguous, because run_ is never empty.
std::string TextOf(const Members& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? it->second.as_string() : "";
}

// Writes an entry through sd-journal's own client, which hands entries too
// big for one datagram over in a memory file.
void SendLarge(const testing::TestJournald::Fields& fields) {
  std::vector<std::string> items;
  for (const auto& [name, value] : fields) items.push_back(name + "=" + value);
  std::vector<iovec> iov;
  // The iovecs point into the strings of items, so items must be complete first: a later push_back
  // could move the strings and leave the pointers dangling.
  for (std::string& item : items) iov.push_back({item.data(), item.size()});
  ASSERT_EQ(sd_journal_sendv(iov.data(), static_cast<int>(iov.size())), 0);
}

// The journal also holds entries of other programs and tests, so each test marks its own with run_
// and skips the rest.
class NativeJournalTest : public ::testing::Test {
 protected:
  // Process id and clock together keep runs and tests apart. Process 4242 at a clock count of
  // 123456789012 gives "njt4242x789012".
  NativeJournalTest()
      : run_("njt" + std::to_string(::getpid()) + "x" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000)) {}

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The pointer may
  // be null after a failure, so check it before use.
  std::unique_ptr<NativeJournal> Open() {
    std::unique_ptr<NativeJournal> journal;
    Status s = NativeJournal::Open({}, &journal);
    EXPECT_TRUE(s.ok()) << s.message();
    if (journal) {
      EXPECT_TRUE(journal->HasFiles());
    }
    return journal;
  }

  // Takes the fields by value in order to append the run's mark, by which ReadOwn and
  // JournalctlLines find the entry.
  void Send(testing::TestJournald::Fields fields) {
    fields.emplace_back("E2E_RUN", run_);
    Status s = testing::TestJournald::Send(fields);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // Reads on until n entries of this test have come, following the journal
  // as the collector does; returns their members in journal order.
  std::vector<Members> ReadOwn(NativeJournal* journal, size_t n, std::vector<size_t>* line_sizes = nullptr) {
    std::vector<Members> own;
    JournalEntry entry(size_t{64} << 20);
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    // Stops as soon as n entries are there, so an entry beyond the nth is not noticed here. The
    // deadline keeps a lost entry from hanging the test.
    while (own.size() < n && std::chrono::steady_clock::now() < deadline) {
      NativeJournal::Read read;
      Status s = journal->Next(&entry, &read);
      if (!s.ok()) {
        ADD_FAILURE() << s.message();
        break;
      }
      if (read == NativeJournal::Read::kEntry) {
        Members m = MembersOf(entry);
        if (TextOf(m, "E2E_RUN") != run_) continue;
        own.push_back(std::move(m));
        // Taken while entry still holds this record, and only for records that were kept, so
        // line_sizes[i] belongs to own[i].
        if (line_sizes != nullptr) line_sizes->push_back(entry.LineSize());
      } else if (read == NativeJournal::Read::kEnd) {
        pollfd p = {journal->fd(), POLLIN, 0};
        // The wait is capped at 100 ms so that the deadline is checked regularly: -1 and 250 both
        // become 100, while 40 stays 40. Process runs whether poll saw an event or timed out.
        int wait = journal->WaitMilliseconds();
        ::poll(&p, 1, wait < 0 || wait > 100 ? 100 : wait);
        EXPECT_TRUE(journal->Process().ok());
      }
    }
    EXPECT_EQ(own.size(), n) << "entries of this test read before the deadline";
    return own;
  }

  // journalctl's lines for this test's entries, by cursor.
  std::map<std::string, std::string> JournalctlLines(size_t n) {
    std::map<std::string, std::string> lines;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          // Each try runs journalctl afresh and gets the whole output again, so what an earlier
          // try found is dropped.
          lines.clear();
          std::string out = Output({"journalctl", "-o", "json", "--all", "E2E_RUN=" + run_});
          for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            // The line feed is kept because the stored length is compared with LineSize: "{}" and
            // its line feed count as 3. Text after the last line feed is an unfinished line and is
            // left out.
            std::string line = out.substr(at, nl - at + 1);
            JsonValue v;
            if (!ParseJson(line, &v).ok() || !v.is_object()) continue;
            for (const auto& [k, value] : v.as_object()) {
              if (k == "__CURSOR") lines[value.as_string()] = line;
            }
          }
          return lines.size() >= n;
        },
        milliseconds(20000)));
    return lines;
  }

  const std::string run_;
};

TEST_F(NativeJournalTest, EntriesMatchJournalctlsJsonMemberForMember) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  std::string newest;
  // Must come before the first Send: reading starts behind what the journal already holds, and
  // nothing sent afterwards is missed.
  ASSERT_TRUE(journal->SeekToEnd(&newest).ok());

  std::string big_text(100000, 't'), big_binary(100000, '\0');
  for (size_t i = 0; i < big_text.size(); ++i) big_text[i] = static_cast<char>('a' + i % 26);
  // 7 and 256 have no common factor, so the values run through all 256 bytes before repeating; i =
  // 37 gives 259, stored as 3.
  for (size_t i = 0; i < big_binary.size(); ++i) big_binary[i] = static_cast<char>(i * 7);
  // One row is one entry. No expected kinds are written down, since journalctl's own output is the
  // expectation. The row with a zero byte needs its explicit length of 14; without it the string
  // would end after 9 bytes.
  const testing::TestJournald::Fields native[] = {
      {{"MESSAGE", "plain text"}, {"SYSLOG_IDENTIFIER", run_ + "-native"}},
      {{"MESSAGE", "tab\there and\na line feed"}},
      {{"MESSAGE", "quote \" backslash \\ slash /"}},
      {{"MESSAGE", std::string("bytes \x01\x02\xff\0 end", 14)}},
      // One kind of character per field, so that each decides its field's kind.
      {{"MESSAGE", "one character each"},
       {"LATIN1", "caf\xe9"},
       {"OVERLONG", "\xc0\xaf"},
       {"OVERLONG3", "\xe0\x82\xa0"},
       {"OVERLONG4", "\xf0\x82\x82\xac"},
       {"SURROGATE", "\xed\xa0\x80"},
       {"CUT", "\xe2\x82"},
       {"ESC", "\x1b[31mred"},
       {"DEL", "a\x7f"},
       {"CR", "a\rb"},
       {"C1", "\xc2\x85"},
       {"C1_LAST", "\xc2\x9f"},
       {"NBSP", "\xc2\xa0"},
       {"FDD0", "\xef\xb7\x90"},
       {"FDF0", "\xef\xb7\xb0"},
       {"FFFE", "\xef\xbf\xbe"},
       {"FFFD", "\xef\xbf\xbd"},
       {"EMOJI", "\xf0\x9f\x98\x80"},
       {"PLANE1_FFFF", "\xf0\x9f\xbf\xbf"},
       {"BEYOND", "\xf4\x90\x80\x80"}},
      {{"MESSAGE", "repeated"}, {"REP", "one"}, {"REP", "two"}, {"REP", "bin\x01"}, {"REP", ""}},
      {{"MESSAGE", "repeated identifier"}, {"SYSLOG_IDENTIFIER", "a"}, {"SYSLOG_IDENTIFIER", "b"}},
      {{"MESSAGE", "empty values"}, {"EMPTY", ""}, {"SYSLOG_IDENTIFIER", ""}},
      {{"MESSAGE", "five thousand"}, {"BIG", std::string(5000, 'f')}},
      {{"MESSAGE", "a hundred thousand"}, {"BIG", big_text}},
      {{"MESSAGE", "a hundred thousand bytes"}, {"BIG", big_binary}},
      {{"MESSAGE", "fields named like the agent's keys"}, {"PROVIDER", "own"}, {"COMPUTER", "own"}},
  };
  size_t want = 0;
  for (const auto& fields : native) {
    Send(fields);
    ++want;
  }
  // Two MiB in one value: past the collector's limit, in one memory file.
  SendLarge({{"MESSAGE", std::string(2 << 20, 'h')}, {"E2E_RUN", run_}});
  // SendLarge does not add E2E_RUN as Send does, so the call above passes it itself. Without it
  // ReadOwn would wait for this entry until its deadline.
  ++want;

  std::vector<size_t> sizes;
  std::vector<Members> own = ReadOwn(journal.get(), want, &sizes);
  std::map<std::string, std::string> lines = JournalctlLines(want);
  for (size_t i = 0; i < own.size(); ++i) {
    const std::string cursor = TextOf(own[i], "__CURSOR");
    SCOPED_TRACE("entry " + std::to_string(i) + " " + TextOf(own[i], "MESSAGE").substr(0, 40));
    // Entries are paired by cursor, not by position. This must be an ASSERT: lines[cursor] below
    // would otherwise insert an empty line for an unknown cursor.
    ASSERT_EQ(lines.count(cursor), 1u) << cursor;
    JsonValue v;
    ASSERT_TRUE(ParseJson(lines[cursor], &v).ok());
    Members theirs;
    for (const auto& [k, value] : v.as_object()) theirs.emplace(k, value);
    EXPECT_EQ(own[i], theirs);
    EXPECT_EQ(sizes[i], lines[cursor].size());
  }
}

// systemd-cat and logger cannot be given the E2E_RUN field here, so these entries are recognised
// by the identifier set with -t.
TEST_F(NativeJournalTest, OtherTransportsMatchJournalctl) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  std::string newest;
  ASSERT_TRUE(journal->SeekToEnd(&newest).ok());
  // The shell's printf turns the escapes into a real tab and a line feed, so the message has a
  // control character in it. Both commands are expected to print nothing.
  ASSERT_EQ(Output({"sh", "-c", "printf 'from stdout\\tok\\n' | systemd-cat -t " + run_}), "");
  ASSERT_EQ(Output({"logger", "-u", kSyslogSocket, "-t", run_, "from syslog"}), "");

  std::vector<Members> own;
  JournalEntry entry(size_t{1} << 20);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        NativeJournal::Read read;
        // Drains the journal up to its end, then Process takes in changes for the next try. The
        // reader does not go back, so own keeps growing across tries and must not be cleared.
        while (journal->Next(&entry, &read).ok() && read != NativeJournal::Read::kEnd) {
          if (read != NativeJournal::Read::kEntry) continue;
          Members m = MembersOf(entry);
          if (TextOf(m, "SYSLOG_IDENTIFIER") == run_) own.push_back(std::move(m));
        }
        journal->Process();
        return own.size() >= 2;
      },
      milliseconds(20000)));
  std::string out = Output({"journalctl", "-o", "json", "--all", "SYSLOG_IDENTIFIER=" + run_});
  std::set<std::string> transports;
  for (const Members& m : own) {
    transports.insert(TextOf(m, "_TRANSPORT"));
    const std::string cursor = TextOf(m, "__CURSOR");
    bool found = false;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      JsonValue v;
      if (!ParseJson(out.substr(at, nl - at), &v).ok()) continue;
      Members theirs;
      for (const auto& [k, value] : v.as_object()) theirs.emplace(k, value);
      if (TextOf(theirs, "__CURSOR") != cursor) continue;
      found = true;
      EXPECT_EQ(m, theirs);
    }
    EXPECT_TRUE(found) << cursor;
  }
  // A set, because the two entries may arrive in either order; it also shows that neither
  // transport was read twice in place of the other.
  EXPECT_EQ(transports, (std::set<std::string>{"stdout", "syslog"}));
}

TEST_F(NativeJournalTest, SeekAfterContinuesAfterTheCursorsEntry) {
  auto journal = Open();
  ASSERT_TRUE(journal);
  std::string newest;
  ASSERT_TRUE(journal->SeekToEnd(&newest).ok());
  for (int i = 0; i < 3; ++i) Send({{"MESSAGE", "seek " + std::to_string(i)}});
  std::vector<Members> first = ReadOwn(journal.get(), 3);
  // Has to stop the test on failure, since first[0] and first[2] are used below.
  ASSERT_EQ(first.size(), 3u);

  using Seek = NativeJournal::Seek;
  struct Case {
    const char* name;
    std::string cursor;
    Seek where;
    std::vector<std::string> messages;  // read after the seek
  };
  std::string cursor0 = TextOf(first[0], "__CURSOR"), cursor2 = TextOf(first[2], "__CURSOR");
  Case cases[] = {
      {"the cursor's entry exists", cursor0, Seek::kAfterCursor, {"seek 1", "seek 2"}},
      // The same place, but naming an entry that is not there (as after a
      // vacuum): the entry found at its place is read, not skipped.
      {"the cursor's entry is gone", testing::RewriteCursor(cursor0, {{"x", "0123456789abcdef"}}), Seek::kCursorGone,
       {"seek 0", "seek 1", "seek 2"}},
      // Another journal's and boot's, at the time of the first entry: its
      // place is found by the time.
      {"a cursor of another boot", testing::OtherBootCursor(cursor0), Seek::kCursorGone,
       {"seek 0", "seek 1", "seek 2"}},
      {"the last entry", cursor2, Seek::kAfterCursor, {}},
      {"a cursor past the newest entry", testing::FutureCursor(cursor2), Seek::kPastTheEnd, {"seek 3"}},
  };
  // Every case opens its own reader, so no position carries over. The journal itself does carry
  // over: each case adds one more "seek 3".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Open();
    Seek where;
    std::string newest;
    ASSERT_TRUE(reader->SeekAfter(c.cursor, &where, &newest).ok());
    // Compared as integers so that a mismatch is printed as plain numbers.
    EXPECT_EQ(static_cast<int>(where), static_cast<int>(c.where));
    // An entry that comes later is read after those already there, whatever
    // the cursor said.
    Send({{"MESSAGE", "seek 3"}});
    std::vector<std::string> got;
    JournalEntry entry(1 << 20);
    NativeJournal::Read read;
    // The result is not checked: after a timeout got lacks "seek 3" and the comparison below
    // fails. Reading ends at the first "seek 3" met, so got holds it at most once.
    testing::WaitFor(
        [&] {
          while (reader->Next(&entry, &read).ok() && read != NativeJournal::Read::kEnd) {
            Members m = MembersOf(entry);
            if (TextOf(m, "E2E_RUN") == run_ && TextOf(m, "MESSAGE") != "seek 3") got.push_back(TextOf(m, "MESSAGE"));
            if (TextOf(m, "E2E_RUN") == run_ && TextOf(m, "MESSAGE") == "seek 3") {
              got.push_back("seek 3");
              return true;
            }
          }
          reader->Process();
          return false;
        },
        std::chrono::milliseconds(10000));
    std::vector<std::string> want = c.messages;
    // Adds the closing entry where a case does not list it: {"seek 1", "seek 2"} gets a third
    // element and {} becomes {"seek 3"}. The empty check comes first because back() needs an
    // element.
    if (want.empty() || want.back() != "seek 3") want.push_back("seek 3");
    EXPECT_EQ(got, want);
  }

  auto reader = Open();
  NativeJournal::Seek where;
  // A malformed cursor must give an error, unlike a well-formed one whose entry is gone. Only the
  // start of the message is fixed by the test.
  Status s = reader->SeekAfter("not a cursor", &where, &newest);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), ::testing::StartsWith("seeking to the cursor: "));
}

}  // namespace
}  // namespace agent
