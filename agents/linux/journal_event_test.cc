/*
 * Feeds single JSON lines to journalEvent and compares the event, or the refusal, with what is
 * expected. The first test also runs each entry through ParseJson and stringField, which holds
 * both ways of choosing a provider to one table of answers.
 */
#include "agents/linux/journal_event.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace agent {
namespace {

using ::testing::HasSubstr;

TEST(JournalEventTest, ProviderIsTheSyslogIdentifierOrTheTransport) {
  // An identifier that is empty, null, an array or a number gives way to the transport. With no
  // text in either, the provider is present as empty text, not missing.
  struct Case {
    const char* entry;
    const char* provider;
  } cases[] = {
      {R"({"SYSLOG_IDENTIFIER":"sshd","_TRANSPORT":"syslog"})", "sshd"},
      {R"({"SYSLOG_IDENTIFIER":"","_TRANSPORT":"syslog"})", "syslog"},
      {R"({"SYSLOG_IDENTIFIER":null,"_TRANSPORT":"journal"})", "journal"},
      {R"({"SYSLOG_IDENTIFIER":[115,115],"_TRANSPORT":"stdout"})", "stdout"},
      {R"({"SYSLOG_IDENTIFIER":5,"_TRANSPORT":"kernel"})", "kernel"},
      {R"({"_TRANSPORT":"audit"})", "audit"},
      {R"({"SYSLOG_IDENTIFIER":"a","SYSLOG_IDENTIFIER":"b"})", "b"},
      {R"({"_TRANSPORT":7})", ""},
      {R"({"MESSAGE":"x"})", ""},
      {R"({})", ""},
  };
  JsonParser parser;
  for (const Case& c : cases) {
    Event e;
    ASSERT_TRUE(journalEvent(&parser, c.entry, "id", "host", &e)) << c.entry;
    EXPECT_EQ(e.Find("Provider")->as_string(), c.provider) << c.entry;
    JsonValue raw;
    ASSERT_TRUE(ParseJson(c.entry, &raw).ok());
    EXPECT_EQ(stringField(raw, {"SYSLOG_IDENTIFIER", "_TRANSPORT"}), c.provider) << c.entry;
  }
  EXPECT_EQ(stringField(JsonValue(), {"SYSLOG_IDENTIFIER"}), "");
}

TEST(JournalEventTest, MembersKeepTheirKindsAndEmptyOnesAreLeftOut) {
  JsonParser parser;
  Event e;
  ASSERT_TRUE(journalEvent(&parser,
                           R"({"MESSAGE":"m","NUL":null,"EMPTY":"","ZERO":0,)"
                           R"("F":-1.5e3,"BIN":[0,255],"OBJ":{"k":[]},"T":true,"Computer":"from-journal"})",
                           "id", "host", &e));
  std::string json;
  ASSERT_TRUE(AppendEventJson(e, &json).ok());
  // Keys come out sorted, capitals first, so this unbroken run also shows that nothing stands
  // between "Computer" and "F", where "EMPTY" would be. The number -1.5e3 is written as -1500.
  EXPECT_THAT(json, HasSubstr(R"("BIN":[0,255],"Channel":"journald",)"
                              R"("Computer":"from-journal","F":-1500,"MESSAGE":"m","OBJ":{"k":[]},)"
                              R"("Provider":"","T":true,"ZERO":0,"agent.id":"id","agent.os":"linux"})"));
  EXPECT_FALSE(e.Find("NUL").has_value());
  EXPECT_FALSE(e.Find("EMPTY").has_value());

  // The line {"a": breaks off inside a member and {} {} goes wrong only after a whole object, yet
  // neither may leave anything in the caller's event.
  for (const char* skipped : {"", "nope", "[1]", "\"s\"", "3", "true", "{\"a\":", "{} {}"}) {
    Event untouched;
    EXPECT_FALSE(journalEvent(&parser, skipped, "id", "host", &untouched)) << skipped;
    EXPECT_EQ(untouched.size(), 0u);
  }
}

}  // namespace
}  // namespace agent
