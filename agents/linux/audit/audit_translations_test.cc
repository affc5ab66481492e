/*
 * Checks the names written for ids, architectures and system calls against a small passwd and
 * group in a temporary directory, so the accounts of the machine running the tests play no part.
 * Each audit line goes through parseAuditLine, its fields go to Append, and the resulting text is
 * compared whole, order included. The second test rewrites the files under one live object to show
 * when a change is picked up.
 */
#include "agents/linux/audit/audit_translations.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents/linux/audit/audit_parser.h"

namespace agent {
namespace {

class AuditTranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/audit_translations_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n# junk\nbad\n");
    Write("group", "root:x:0:\nstaff:x:50:alice\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the new text, which replaces
  // the old, is in the file before the next call reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  AuditTranslations::Files files() const { return {dir_ + "/passwd", dir_ + "/group"}; }

  // The translations of line's fields, as members of a JSON object.
  std::string Translate(AuditTranslations* t, const std::string& line) {
    AuditFields fields;
    parseAuditLine(line, &fields);
    std::string out;
    t->Append(fields.fields(), &out);
    return out;
  }

  std::string dir_;
};

TEST_F(AuditTranslationsTest, WhatEnrichedWouldHaveWritten) {
  AuditTranslations t(Env::Default(), files());
  // A call number means something only with its architecture: 59, 11 and 221 are all execve here.
  // 4294967295 is -1 in 32 bits, hence unset; values that are not numbers, such as arch=zz or
  // uid=x, add nothing.
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=59 success=yes auid=1000 uid=0 gid=50 euid=7 "
       "egid=4294967295 comm=\"x\"",
       R"j("ARCH":"x86_64","AUID":"alice","EGID":"unset","EUID":"unknown(7)","GID":"staff","UID":"root",)j"
       R"("SYSCALL":"execve")"},
      {"type=SYSCALL msg=audit(1.2:3): arch=40000003 syscall=11 auid=4294967295",
       R"("ARCH":"i386","AUID":"unset","SYSCALL":"execve")"},
      {"type=SYSCALL msg=audit(1.2:3): arch=c00000b7 syscall=221", R"("ARCH":"aarch64","SYSCALL":"execve")"},
      {"type=PATH msg=audit(1.2:3): item=0 name=\"/x\" ouid=1000 ogid=0", R"("OGID":"root","OUID":"alice")"},
      {"type=USER_LOGIN msg=audit(1.2:3): pid=1 uid=0 auid=1000 ses=2", R"("AUID":"alice","UID":"root")"},
      {"type=CWD msg=audit(1.2:3): cwd=\"/\"", ""},
      {"type=SYSCALL msg=audit(1.2:3): arch=zz syscall=59 uid=x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Translate(&t, c.line), c.want);
  }
}

TEST_F(AuditTranslationsTest, NamesAreReadAgainWhenTheFilesChange) {
  AuditTranslations t(Env::Default(), files());
  const std::string line = "type=SYSCALL msg=audit(1.2:3): uid=1001 gid=51";
  EXPECT_EQ(Translate(&t, line), R"j("GID":"unknown(51)","UID":"unknown(1001)")j");
  Write("passwd", "bob:x:1001:1001::/home/bob:/bin/sh\n");
  EXPECT_EQ(Translate(&t, line), R"j("GID":"unknown(51)","UID":"unknown(1001)")j");  // until the next pass
  t.Refresh();
  EXPECT_EQ(Translate(&t, line), R"j("GID":"unknown(51)","UID":"bob")j");
  // A missing group file must not disturb the user names already read.
  std::filesystem::remove(dir_ + "/group");
  t.Refresh();
  EXPECT_EQ(Translate(&t, line), R"j("GID":"unknown(51)","UID":"bob")j");
}

}  // namespace
}  // namespace agent
