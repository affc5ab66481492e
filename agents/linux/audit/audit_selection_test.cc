// What the audit rules leave out, in both formats: records by type, whole
// events by key and by executable (written quoted, in hexadecimal, among a
// rule's several keys, before ENRICHED's translations), the members left
// out of every event, "@timestamp" from the record, what is counted, and
// the accepted position passing what was left out.
#include "agents/linux/audit/audit_selection.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/base/json.h"
#include "agents/common/base/mutex.h"
#include "agents/linux/audit/audit_shipper.h"
#include "tests/support/event_testing.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LastPosition : public PositionSink<AuditdPosition> {
 public:
  void Accepted(const AuditdPosition& pos) override {
    MutexLock lock(&mu_);
    last_ = pos.offset;
  }
  int64_t last() {
    MutexLock lock(&mu_);
    return last_;
  }

 private:
  Mutex mu_;
  int64_t last_ GUARDED_BY(mu_) = -1;
};

std::string rec(const std::string& type, int serial, const std::string& rest) {
  return "type=" + type + " msg=audit(1700000000.123:" + std::to_string(serial) + "): " + rest + "\n";
}

// Serial 1 is kept but for its PROCTITLE; 2 has the key left out; 3 the
// executable, in hexadecimal ("/usr/bin/a b c"); 4 is a record type left
// out; 5 names the key among the rule's two, in hexadecimal ("k1" 0x01
// "noisy"); 6, a user-space message, is kept; 7 names the key before
// ENRICHED's translations.
const std::vector<std::string> kLog = {
    rec("SYSCALL", 1, "syscall=59 comm=\"keep\" exe=\"/bin/keep\" key=\"kept\""),
    rec("EXECVE", 1, "argc=1 a0=\"keep\""),
    rec("PROCTITLE", 1, "proctitle=6B656570"),
    rec("SYSCALL", 2, "syscall=59 comm=\"n\" exe=\"/bin/n\" key=\"noisy\""),
    rec("CWD", 2, "cwd=\"/\""),
    rec("PATH", 2, "item=0 name=\"/bin/n\""),
    rec("PROCTITLE", 2, "proctitle=6E"),
    rec("SYSCALL", 3, "syscall=59 comm=\"abc\" exe=2F7573722F62696E2F6120622063 key=(null)"),
    rec("PATH", 3, "item=0 name=\"/usr/bin/a b c\""),
    rec("PROCTITLE", 3, "proctitle=616263"),
    rec("CRED_REFR", 4, "pid=1 uid=0 msg='op=PAM:setcred acct=\"root\" exe=\"/usr/sbin/cron\" res=success'"),
    rec("SYSCALL", 5, "syscall=59 comm=\"two\" exe=\"/bin/two\" key=6B31016E6F697379"),
    rec("PROCTITLE", 5, "proctitle=74776F"),
    rec("USER_CMD", 6, "pid=9 uid=0 msg='cwd=\"/\" cmd=6C73 exe=\"/usr/bin/sudo\" terminal=pts/0 res=success'"),
    rec("SYSCALL", 7, "syscall=59 comm=\"e\" exe=\"/bin/e\" key=\"noisy\"\x1d" "ARCH=x86_64 SYSCALL=execve"),
    rec("PROCTITLE", 7, "proctitle=65"),
};

class AuditSelectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Ships lines as one pass of the follower would, the file's first line
  // at offset 0.
  void ShipAll(LinuxConfig cfg, const std::vector<std::string>& lines, testing::RecordingSink* sink = nullptr) {
    cfg.AgentID = "agent-7";
    cfg.AuditdFormat = GetParam();
    cfg.BufferMaxBytes = 16 << 20;
    end_ = 0;
    shipper_ = std::make_unique<AuditShipper>(cfg, "host-1", sink != nullptr ? sink : &sink_, &accepted_, &metrics_,
                                              nullptr);
    shipper_->NewFile(AuditdFile{.device = 1, .inode = 2, .path = "/var/log/audit/audit.log"});
    shipper_->BeginPass(Env::SteadyTime{});
    for (const std::string& line : lines) {
      end_ += static_cast<int64_t>(line.size());
      shipper_->Ship(line, end_);
    }
    shipper_->HandOver();
    shipper_->EndPass(Env::SteadyTime{});
  }
  bool events() const { return std::string(GetParam()) == kEvents; }

  // Each event's raw lines, joined with line feeds after each.
  std::vector<std::string> Raws() {
    std::vector<std::string> out;
    for (const Event& e : sink_.events()) {
      JsonValue::Object m = testing::Members(e);
      std::string text;
      for (const auto& [key, value] : m) {
        if (key != "AuditRaw") continue;
        if (value.is_string()) text = value.as_string() + "\n";
        if (value.kind() == JsonValue::Kind::kArray) {
          for (const JsonValue& l : value.as_array()) text += l.as_string() + "\n";
        }
      }
      out.push_back(text);
    }
    return out;
  }

  testing::RecordingSink sink_;
  LastPosition accepted_;
  SourceMetrics metrics_;
  std::unique_ptr<AuditShipper> shipper_;
  int64_t end_ = 0;
};

TEST_P(AuditSelectionTest, LeavesOutByTypeKeyAndExecutableAndPassesWhatItLeftOut) {
  LinuxConfig cfg;
  cfg.AuditdExcludeTypes = {"PROCTITLE", "CRED_REFR"};
  cfg.AuditdExcludeKeys = {"noisy"};
  cfg.AuditdExcludeExecutables = {"/usr/bin/a b c"};
  ShipAll(cfg, kLog);
  if (events()) {
    EXPECT_THAT(Raws(), ElementsAre(kLog[0] + kLog[1], kLog[13]));
  } else {
    EXPECT_THAT(Raws(), ElementsAre(kLog[0], kLog[1], kLog[13]));
  }
  // Each record once, whole events under the event's rule.
  EXPECT_EQ(metrics_.excluded_key.load(), 8u);
  EXPECT_EQ(metrics_.excluded_executable.load(), 3u);
  EXPECT_EQ(metrics_.excluded_type.load(), 2u);
  EXPECT_EQ(metrics_.events_read.load(), events() ? 2u : 3u);
  EXPECT_EQ(accepted_.last(), end_);
}

TEST_P(AuditSelectionTest, AnEventsLaterRecordsGoWithItAndOthersStay) {
  LinuxConfig cfg;
  cfg.AuditdExcludeKeys = {"noisy"};
  // Two events written interleaved, as by two processes; the first's AVC
  // record before the SYSCALL that names its key.
  const std::vector<std::string> lines = {
      rec("AVC", 11, "avc:  denied  { read } for pid=1"), rec("SYSCALL", 12, "exe=\"/bin/b\" key=\"other\""),
      rec("SYSCALL", 11, "exe=\"/bin/a\" key=\"noisy\""), rec("PATH", 11, "item=0"),
      rec("PATH", 12, "item=0"),                          rec("PROCTITLE", 12, "proctitle=62"),
      rec("PROCTITLE", 11, "proctitle=61"),
  };
  ShipAll(cfg, lines);
  if (events()) {
    EXPECT_THAT(Raws(), ElementsAre(lines[1] + lines[4] + lines[5]));
  } else {
    EXPECT_THAT(Raws(), ElementsAre(lines[1], lines[4], lines[5]));
  }
  EXPECT_EQ(metrics_.excluded_key.load(), 4u);
  EXPECT_EQ(metrics_.events_read.load(), events() ? 1u : 3u);
  EXPECT_EQ(accepted_.last(), end_);
}

// In the records format a line handed over before its event's key was
// seen has gone; the rest of the event is left out, and the accepted
// position passes it.
TEST_P(AuditSelectionTest, ARecordHandedOverBeforeItsKeyStaysShipped) {
  if (events()) GTEST_SKIP() << "the events format hands over whole events";
  LinuxConfig cfg;
  cfg.AuditdExcludeKeys = {"noisy"};
  const std::string avc = rec("AVC", 21, "avc:  denied  { read } for pid=1");
  const std::string syscall = rec("SYSCALL", 21, "exe=\"/bin/a\" key=\"noisy\"");
  ShipAll(cfg, {avc});
  // The next pass, as the same shipper's.
  end_ += static_cast<int64_t>(syscall.size());
  shipper_->Ship(syscall, end_);
  shipper_->HandOver();
  EXPECT_THAT(Raws(), ElementsAre(avc));
  EXPECT_EQ(metrics_.excluded_key.load(), 1u);
  EXPECT_EQ(accepted_.last(), end_);
}

TEST_P(AuditSelectionTest, NothingLeftOutShipsAsWithoutTheKeys) {
  LinuxConfig cfg;
  cfg.AuditdExcludeKeys = {"none-such"};
  cfg.AuditdExcludeExecutables = {"/none/such"};
  cfg.AuditdExcludeTypes = {"NONE_SUCH"};
  testing::RecordingSink plain;
  ShipAll(LinuxConfig(), kLog, &plain);
  ShipAll(cfg, kLog);
  ASSERT_EQ(sink_.events().size(), events() ? 7u : kLog.size());
  ASSERT_EQ(sink_.events().size(), plain.events().size());
  // The same events but for their time.
  for (size_t i = 0; i < plain.events().size(); ++i) {
    JsonValue::Object got = testing::Members(sink_.events()[i]), want = testing::Members(plain.events()[i]);
    std::erase_if(got, [](const auto& m) { return m.first == "@timestamp"; });
    std::erase_if(want, [](const auto& m) { return m.first == "@timestamp"; });
    EXPECT_EQ(got, want) << i;
  }
  EXPECT_EQ(metrics_.excluded_key.load() + metrics_.excluded_executable.load() + metrics_.excluded_type.load(), 0u);
}

TEST_P(AuditSelectionTest, MembersLeftOutAndTheRecordsTime) {
  LinuxConfig cfg;
  cfg.ExcludeFields = {"AuditRaw", "EXECVE", "comm", "audit_serial"};
  cfg.TimestampFromRecord = true;
  ShipAll(cfg, {kLog[0], kLog[1], kLog[2]});
  ASSERT_FALSE(sink_.events().empty());
  const std::vector<std::string> keys = testing::Keys(sink_.events()[0]);
  for (const char* gone : {"AuditRaw", "EXECVE", "comm", "audit_serial"}) {
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains(gone)));
  }
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"@timestamp", "Channel", "Provider", "agent.id", "agent.os", "Computer",
                                              "audit_time"}));
  for (const Event& e : sink_.events()) {
    for (const auto& [key, value] : testing::Members(e)) {
      if (key == "@timestamp") {
        EXPECT_EQ(value.as_string(), "2023-11-14T22:13:20.123Z");
      }
    }
  }
  if (events()) {
    // Members of the record objects are not the event's members.
    EXPECT_THAT(testing::EncodeOne(sink_.events()[0]), ::testing::HasSubstr(R"("comm":"keep")"));
  }
}

TEST_P(AuditSelectionTest, WithoutARecordTimeTheEventsOwnTime) {
  LinuxConfig cfg;
  cfg.TimestampFromRecord = true;
  ShipAll(cfg, {"no header at all\n"});
  ASSERT_EQ(sink_.events().size(), 1u);
  for (const auto& [key, value] : testing::Members(sink_.events()[0])) {
    if (key == "@timestamp") {
      EXPECT_THAT(value.as_string(), ::testing::Not(::testing::StartsWith("2023-")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AuditSelectionTest, ::testing::Values(kRecords, kEvents));

TEST(AuditStampTimeTest, SecondsAndAFraction) {
  struct Case {
    std::string stamp;
    bool ok;
    time_t sec;
    long nsec;
  };
  const Case cases[] = {
      {"1700000000.123:42", true, 1700000000, 123000000},
      {"1700000000:42", true, 1700000000, 0},
      {"1700000000.123456789:1", true, 1700000000, 123456789},
      {"1700000000.1234567890:1", false, 0, 0},
      {"1700000000.:1", false, 0, 0},
      {".5:1", false, 0, 0},
      {"1.2.3:1", false, 0, 0},
      {"99999999999999999999:1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    struct timespec ts{};
    EXPECT_EQ(AuditStampTime(c.stamp, &ts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
  }
}

}  // namespace
}  // namespace agent
