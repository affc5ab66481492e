/*
 * Checks how a selection turns into match groups, journalctl options and a description, and when
 * exclusions drop an entry. The first test compares the results for a full selection, then for one
 * with only a namespace and an exclusion. The second parses JSON entries and puts them through a
 * shared JournalExclusion, printing the entry's text on failure.
 */
#include "agents/linux/journal/journal_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent {
namespace {

using ::testing::ElementsAre;

TEST(JournalSelectionTest, MatchesAreJournalctlsForEachKind) {
  JournalSelection sel;
  sel.units = {"ssh.service", "user.slice"};
  sel.identifiers = {"sudo", "cron"};
  // Journal matches compare for equality only, so level 2 has to be spelled out as PRIORITY=0, 1
  // and 2.
  sel.priority = 2;
  sel.include_matches = {"_TRANSPORT=syslog", "_UID=0"};
  using A = JournalSelection::Alternative;
  // Groups are joined by AND and alternatives by OR, so both units share one group: four
  // alternatives for ssh.service and five for user.slice, whose extra _SYSTEMD_SLICE match takes
  // in what runs inside the slice. ElementsAre also fixes the order.
  EXPECT_THAT(sel.Matches(),
              ElementsAre(ElementsAre(A{"_SYSTEMD_UNIT=ssh.service"},
                                      A{"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "_UID=0", "COREDUMP_UNIT=ssh.service"},
                                      A{"_PID=1", "UNIT=ssh.service"}, A{"_UID=0", "OBJECT_SYSTEMD_UNIT=ssh.service"},
                                      A{"_SYSTEMD_UNIT=user.slice"},
                                      A{"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "_UID=0", "COREDUMP_UNIT=user.slice"},
                                      A{"_PID=1", "UNIT=user.slice"}, A{"_UID=0", "OBJECT_SYSTEMD_UNIT=user.slice"},
                                      A{"_SYSTEMD_SLICE=user.slice"}),
                          ElementsAre(A{"SYSLOG_IDENTIFIER=sudo", "SYSLOG_IDENTIFIER=cron"}),
                          ElementsAre(A{"PRIORITY=0", "PRIORITY=1", "PRIORITY=2"}),
                          ElementsAre(A{"_TRANSPORT=syslog", "_UID=0"})));
  EXPECT_TRUE(sel.Narrows());
  EXPECT_EQ(sel.Describe(),
            "units ssh.service, user.slice; identifiers sudo, cron; priority crit and more severe; matching "
            "_TRANSPORT=syslog, _UID=0");

  // A namespace or exclusions alone leave every entry to the reader.
  JournalSelection wide;
  wide.journal_namespace = "apps";
  wide.exclude_matches = {"PRIORITY=7"};
  EXPECT_FALSE(wide.Narrows());
  EXPECT_THAT(wide.Matches(), ::testing::IsEmpty());
  EXPECT_THAT(wide.JournalctlOptions(), ElementsAre("--namespace=apps"));
  EXPECT_EQ(wide.Describe(), "namespace apps; leaving out PRIORITY=7");
}

TEST(JournalExclusionTest, AnEntryIsLeftOutWhenEveryFieldHasOneOfItsValues) {
  // Two values of one field are alternatives, while the three fields must all match. The bytes 1
  // and 2 of BLOB appear in the JSON as the array [1,2].
  JournalExclusion ex({"_SYSTEMD_UNIT=a.service", "_SYSTEMD_UNIT=b.service", "PRIORITY=7", "BLOB=\x01\x02"});
  struct Case {
    const char* entry;
    bool excluded;
  } cases[] = {
      {R"({"_SYSTEMD_UNIT":"a.service","PRIORITY":"7","BLOB":[1,2]})", true},
      {R"({"_SYSTEMD_UNIT":"b.service","PRIORITY":"7","BLOB":[[3],[1,2]]})", true},
      {R"({"_SYSTEMD_UNIT":["x","b.service"],"PRIORITY":"7","BLOB":[1,2]})", true},
      {R"({"_SYSTEMD_UNIT":"c.service","PRIORITY":"7","BLOB":[1,2]})", false},
      {R"({"_SYSTEMD_UNIT":"a.service","PRIORITY":"6","BLOB":[1,2]})", false},
      {R"({"_SYSTEMD_UNIT":"a.service","PRIORITY":"7"})", false},
      {R"({"_SYSTEMD_UNIT":"a.service","PRIORITY":"7","BLOB":[1,2,3]})", false},
      {R"({"_SYSTEMD_UNIT":"a.service","PRIORITY":7,"BLOB":[1,2]})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_TRUE(ParseJson(c.entry, &v).ok()) << c.entry;
    EXPECT_EQ(ex.ExcludesJson(v), c.excluded) << c.entry;
  }
  // No fields would count as all matched; the result has to be false, or an agent without
  // exclusions would drop every entry.
  EXPECT_FALSE(JournalExclusion({}).ExcludesJson(JsonValue()));
}

}  // namespace
}  // namespace agent
