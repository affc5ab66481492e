// The agent's command line, start-up faults and shutdown, run as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "agents/linux/audit/log_reader.h"
#include "agents/linux/resume/state_file.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The exit status when the process ended by itself. Death by a signal gives -1000 or less instead,
// a value no real exit status (0 to 255) can equal, so a comparison fails and still shows the wait
// status: killed by signal 9 without a core dump gives -1009.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// The message part of each log line ("YYYY/MM/DD hh:mm:ss " stripped),
// after checking the prefix.
std::vector<std::string> Messages(const std::string& out) {
  // Matches exactly 20 characters: ten for the date, a space, eight for the time, a space. The
  // substr(20) below relies on that length.
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> msgs;
  size_t start = 0;
  // Empty output gives no messages, and a final line feed adds no empty one, so callers can
  // compare the size with the number of lines logged. Text after the last line feed still counts
  // as a line.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A line without the prefix is reported but still collected. An ASSERT_ macro would not
    // compile here, because it returns without a value.
    EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
    // A line shorter than the prefix is kept whole, since substr(20) on it would throw and hide
    // the output that explains the failure.
    msgs.push_back(line.size() >= 20 ? line.substr(20) : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return msgs;
}

// Builds a configuration from the three required members plus `extra`, which goes in verbatim as
// JSON members without braces or a leading comma. An empty `extra` leaves no source enabled, which
// one of the start-up fault cases needs. The tests that use this server address never wait for a
// delivery.
std::string Config(const std::string& extra) {
  return R"({"server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"a1")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// The directory holds no configuration, so status 0 also shows that help is handled before the
// configuration is needed. Usage belongs on standard error, and standard output stays empty.
TEST(EntryTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    TempDir dir;
    std::string out, err;
    int status = RunAgentToExit(dir, {flag}, &out, &err);
    EXPECT_EQ(ExitCode(status), 0) << flag;
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, StartsWith("Usage of " + AgentProcess::BinaryPath() + ":\n"));
    EXPECT_THAT(err, HasSubstr("path to agent config JSON (default \"agent.json\")"));
    EXPECT_THAT(err, HasSubstr("path to resume-state JSON (default \"state.json\")"));
  }
}

// The message names an unknown flag with one dash and without its value, however it was typed:
// --nope=1 is reported as -nope. That case also puts a valid option first, to show that parsing
// goes on to the faulty one.
TEST(EntryTest, CommandLineFaultsExitTwoBeforeAnythingIsLoggedOrRead) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---state=x"}, "bad flag syntax: ---state=x"},
      {{"-state", "s.json", "--nope=1"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    TempDir dir;  // no configuration: reading it would log an error
    std::string out, err;
    int status = RunAgentToExit(dir, c.args, &out, &err);
    EXPECT_EQ(ExitCode(status), 2) << c.first_line;
    EXPECT_EQ(out, "");
    EXPECT_THAT(err, StartsWith(c.first_line + "\nUsage of "));
  }
}

TEST(EntryTest, StartUpFaultsAreFatalWithStatusOne) {
  const struct {
    std::string name;
    // Writes the files a case needs and returns the agent's arguments. It is a function because
    // the paths exist only once the loop has made the case's own directory.
    std::function<std::vector<std::string>(const TempDir&)> setup;
    std::string message;  // %d stands for the directory
  } cases[] = {
      {"default config path missing", [](const TempDir&) { return std::vector<std::string>{}; },
       "config error: reading config agent.json: open agent.json: No such file or directory"},
      {"config is a directory",
       [](const TempDir& d) {
         // A directory can be opened for reading and fails only at the first read, which is why
         // the expected message says "read" here and "open" for a missing file.
         std::string p = d.Path("conf.d");
         mkdir(p.c_str(), 0755);
         return std::vector<std::string>{"-config", p};
       },
       "config error: reading config %d/conf.d: read %d/conf.d: Is a directory"},
      {"empty config",
       [](const TempDir& d) { return std::vector<std::string>{"-config", d.Write("c.json", "")}; },
       "config error: parsing config %d/c.json: "},
      {"array config",
       [](const TempDir& d) { return std::vector<std::string>{"-config", d.Write("c.json", "[]")}; },
       "config error: parsing config %d/c.json: "},
      {"null config",
       [](const TempDir& d) { return std::vector<std::string>{"-config", d.Write("c.json", "null")}; },
       "config error: config %d/c.json: server_url, api_key, and agent_id are all required"},
      {"no source enabled",
       [](const TempDir& d) { return std::vector<std::string>{"-config", d.Write("c.json", Config(""))}; },
       "config: enable_journald and/or enable_auditd must be true"},
      {"unreadable CA file wins over no source",
       [](const TempDir& d) {
         // This configuration has two faults, an unreadable CA file and no enabled source.
         // Expecting the client error fixes the order of the checks: the client is set up before
         // the sources are looked at.
         return std::vector<std::string>{
             "-config", d.Write("c.json", Config(R"("ca_cert_path":")" + d.Path("none.pem") + "\""))};
       },
       "client error: reading ca_cert_path: open %d/none.pem: No such file or directory"},
      {"CA file without certificates",
       [](const TempDir& d) {
         // The file can be read, so the fault must come from its content. A source is enabled
         // here, which leaves the CA file as the only thing wrong.
         std::string ca = d.Write("ca.pem", "not a certificate\n");
         return std::vector<std::string>{
             "-config", d.Write("c.json", Config(R"("enable_auditd":true,"ca_cert_path":")" + ca + "\""))};
       },
       "client error: ca_cert_path %d/ca.pem: no valid PEM certificates found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out, err;
    int status = RunAgentToExit(dir, c.setup(dir), &out, &err);
    EXPECT_EQ(ExitCode(status), 1);
    std::string want = std::regex_replace(c.message, std::regex("%d"), dir.path());
    std::vector<std::string> msgs = Messages(out);
    ASSERT_EQ(msgs.size(), 1u) << out;
    // Only the start is compared, because the expected text for the empty and the array
    // configuration stops before the parser's own wording.
    EXPECT_THAT(msgs[0], StartsWith(want));
    EXPECT_EQ(err, "");
    EXPECT_EQ(dir.Read("state.json"), "");  // a fatal exit writes no state
    EXPECT_NE(::access(dir.Path("state.json.lock").c_str(), F_OK), 0);  // nor a lock file
  }
}

TEST(EntryTest, SecretsAndControlCharactersInTheConfigurationAreRefusedWithoutBeingEchoed) {
  // As JSON escapes in the file; none of the values may reach the log.
  const struct {
    std::string members;
    std::string message;
  } cases[] = {
      {R"("server_url":"http://admin:Sup3r/Secret@127.0.0.1:9","api_key":"k","agent_id":"a1")",
       "server_url holds '@': a user name or password does not belong in it"},
      {R"("server_url":"http://admin:Sup3r:Secret@127.0.0.1:9","api_key":"k","agent_id":"a1")",
       "server_url holds '@'"},
      {R"("server_url":"http://127.0.0.1:9/Secret\u0000/x","api_key":"k","agent_id":"a1")",
       "server_url holds a control character"},
      {R"("server_url":"http://127.0.0.1:9","api_key":"Secret\r\nX-Injected: 1","agent_id":"a1")",
       "api_key holds a control character"},
      {R"("server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"a1\n2031/04/05 06:07:08 Secret forged")",
       "agent_id holds a control character"},
      // C1's next line and CSI, and the line separator, as some readers
      // take them.
      {R"("server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"a1\u0085Secret forged")",
       "agent_id holds a control character"},
      {R"("server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"a1\u009b2JSecret")",
       "agent_id holds a control character"},
      {"\"server_url\":\"http://127.0.0.1:9\",\"api_key\":\"k\",\"agent_id\":\"a1\xe2\x80\xa8Secret forged\"",
       "agent_id holds a control character"},
      {R"("server_url":"http://127.0.0.1:9/Secret\u2029","api_key":"k","agent_id":"a1")",
       "server_url holds a control character"},
      {R"("server_url":"http://127.0.0.1:9","api_key":"Secret\u0085","agent_id":"a1")",
       "api_key holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    TempDir dir;
    std::string path = dir.Write("c.json", "{" + c.members + R"(,"enable_auditd":true})");
    std::string out, err;
    int status = RunAgentToExit(dir, {"-config", path}, &out, &err);
    EXPECT_EQ(ExitCode(status), 1);
    std::vector<std::string> msgs = Messages(out);
    ASSERT_EQ(msgs.size(), 1u) << out;
    EXPECT_THAT(msgs[0], StartsWith("config error: config " + path + ": " + c.message));
    EXPECT_THAT(out, Not(HasSubstr("Secret")));
  }
}

TEST(EntryTest, IgnoresWordsAfterTheOptions) {
  TempDir dir;
  dir.Write("audit.log", "");
  std::string cfg = dir.Write(
      "c.json", Config(R"("enable_auditd":true,"auditd_log_path":")" + dir.Path("audit.log") + "\""));
  // Option parsing ends at the first plain word or at "--". The -bogus after it, which alone would
  // end the agent with status 2, must therefore be ignored. The two lists also cover both ways to
  // give a value, "-config x" and "-config=x".
  for (std::vector<std::string> args : {std::vector<std::string>{"-config", cfg, "extra", "-bogus"},
                                        std::vector<std::string>{"-config=" + cfg, "--", "-bogus"}}) {
    AgentProcess agent(dir, args);
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(ExitCode(agent.Wait(std::chrono::seconds(10))), 0);
  }
}

// The state file an agent that follows the audit log at path (untouched
// since it was opened) writes for offset.
std::string AuditState(const std::string& path, int64_t offset) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  std::ifstream in(path);
  // Takes at most kHeadBytes from the start of the log. A shorter log ends the read early, and the
  // buffer is then cut to the bytes really read, so that its zero padding does not enter the
  // fingerprint.
  std::string head(LogReader::kHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // Uses the agent's own encoder, so tests can compare the state file byte for byte. The log's
  // modification time and head are part of the result, so a log written to between the agent's
  // save and this call would no longer match.
  return encodeState(state{"", AuditdPosition{offset, AuditdFile{static_cast<uint64_t>(st.st_dev),
                                                                  static_cast<uint64_t>(st.st_ino),
                                                                  ModifiedNs(st), FingerprintHead(head),
                                                                  path}}});
}

TEST(EntryTest, SigtermShutsDownWithStatusZeroAndSavesTheState) {
  TempDir dir;
  // Nine bytes with the line feed. The agent starts at the end of an existing log, so 9 is the
  // offset expected in the saved state below.
  dir.Write("audit.log", "old line\n");
  dir.Write("agent.json",
            Config(R"("enable_auditd":true,"auditd_log_path":")" + dir.Path("audit.log") + "\""));
  AgentProcess agent(dir, {});  // default paths, relative to the working directory
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
  auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.Signal(SIGTERM));
  // A second signal during the shutdown changes nothing.
  ASSERT_TRUE(agent.WaitForOutput("shutting down...", std::chrono::seconds(5)));
  // The result is not checked, because the agent may already have ended when this signal is sent.
  agent.Signal(SIGINT);
  int status = agent.Wait(std::chrono::seconds(10));
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(ExitCode(status), 0);
  // Nothing to wait for: the half second for the collectors is a bound,
  // not a pause.
  EXPECT_LT(took, std::chrono::seconds(3));
  std::vector<std::string> msgs = Messages(agent.Stdout());
  // Only the first and last messages are fixed; others may stand between them. That the last is
  // still "shutting down..." shows that the second signal logged nothing after it.
  ASSERT_GE(msgs.size(), 2u) << agent.Stdout();
  EXPECT_EQ(msgs.front(), "linux-agent started, agent_id=a1 journald=false auditd=true");
  EXPECT_EQ(msgs.back(), "shutting down...");
  // Nothing was read: the start offset (the log's size at start) is kept.
  EXPECT_EQ(dir.Read("state.json"), AuditState(dir.Path("audit.log"), 9));
}

// Returns the configuration text and, as a side effect, writes an empty audit.log. Call it before
// the agent starts; the caller still has to write the text to a file. With the log empty, the
// start offset is 0, which the tests compare with AuditState(path, 0).
std::string AuditConfig(const TempDir& dir, const std::string& extra = "") {
  dir.Write("audit.log", "");
  return Config(R"("enable_auditd":true,"auditd_log_path":")" + dir.Path("audit.log") + "\"" +
                (extra.empty() ? "" : "," + extra));
}

TEST(EntryTest, SecondAgentOnTheSameStateFileExitsOneNamingTheLock) {
  TempDir dir;
  dir.Write("agent.json", AuditConfig(dir));
  AgentProcess first(dir, {});
  ASSERT_TRUE(first.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << first.Stdout();
  // The first agent has saved where the audit log begins.
  const std::string saved = AuditState(dir.Path("audit.log"), 0);
  // Without this wait the second agent could run before the first has saved, and the later
  // comparison could not tell whether the second one touched the state.
  ASSERT_TRUE(WaitFor([&] { return dir.Read("state.json") == saved; }, std::chrono::seconds(10)));

  std::string out, err;
  // The first agent uses the default relative path and this one an absolute path. Both name the
  // same file, so the lock must hold across the two spellings, and the message repeats the path as
  // given here.
  int status = RunAgentToExit(dir, {"-state", dir.Path("state.json")}, &out, &err);
  EXPECT_EQ(ExitCode(status), 1);
  std::vector<std::string> msgs = Messages(out);
  ASSERT_EQ(msgs.size(), 1u) << out;
  EXPECT_EQ(msgs[0], "state: " + dir.Path("state.json") + " is in use by another agent, which holds " +
                         dir.Path("state.json") + ".lock");
  EXPECT_EQ(dir.Read("state.json"), saved);

  // The lock goes with the agent, however it ends.
  ASSERT_TRUE(first.Signal(SIGKILL));
  // Waits until the killed process is gone, since its lock is released only then. The status is
  // ignored because it is a death by signal.
  first.Wait(std::chrono::seconds(10));
  AgentProcess second(dir, {});
  EXPECT_TRUE(second.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << second.Stdout();
}

// Something planted where the lock file belongs must not turn the rule of
// one agent per state file off: it is replaced by a lock file, and a second
// agent is still refused.
TEST(EntryTest, PlantedLockPathIsReplacedAndASecondAgentStillRefused) {
  const struct {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string what;
  } cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "a directory"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"dangling symlink", [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/x", p.c_str()), 0); },
       "a symbolic link"},
      {"symlink to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("agent.json", AuditConfig(dir));
    const std::string state = dir.Path("state.json"), lock = state + ".lock";
    c.plant(lock);
    AgentProcess first(dir, {"-state", state});
    ASSERT_TRUE(first.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << first.Stdout();
    std::vector<std::string> msgs = Messages(first.Stdout());
    ASSERT_EQ(msgs.size(), 2u) << first.Stdout();
    EXPECT_EQ(msgs[0], "state: replaced " + c.what + " at " + lock + " with a lock file");
    struct stat st;
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-state", state}, &out, &err)), 1);
    EXPECT_EQ(Messages(out), std::vector<std::string>{"state: " + state +
                                                      " is in use by another agent, which holds " + lock});
  }
}

TEST(EntryTest, LockPathThatCannotBeALockFileIsRefusedOrSaid) {
  {
    // What a directory holds is not the agent's to remove.
    TempDir dir;
    dir.Write("agent.json", AuditConfig(dir));
    const std::string lock = dir.Path("state.json.lock");
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    dir.Write("state.json.lock/kept", "x");
    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-state", dir.Path("state.json")}, &out, &err)), 1);
    EXPECT_EQ(Messages(out),
              std::vector<std::string>{"state: cannot take the lock: remove " + lock + ": Directory not empty"});
    EXPECT_EQ(dir.Read("state.json.lock/kept"), "x");
    EXPECT_EQ(dir.Read("state.json"), "");
  }
  {
    // No directory for the lock (nor for the state): the agent runs, and
    // says that it runs without the lock.
    TempDir dir;
    dir.Write("agent.json", AuditConfig(dir));
    const std::string state = dir.Path("missing/state.json");
    AgentProcess agent(dir, {"-state", state});
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
    std::vector<std::string> msgs = Messages(agent.Stdout());
    ASSERT_EQ(msgs.size(), 2u) << agent.Stdout();
    EXPECT_EQ(msgs[0], "state: running without the lock (open " + state +
                           ".lock: No such file or directory): a second agent on " + state + " would not be refused");
  }
}

// A lock file removed under a running agent, alone or with the state's
// directory, keeps nobody out until the agent notices (within 5 s) and
// takes the lock again.
TEST(EntryTest, RemovedLockIsTakenAgainAndASecondAgentStillRefused) {
  TempDir dir;
  dir.Write("agent.json", AuditConfig(dir));
  const std::string state_dir = dir.Path("state"), state = state_dir + "/state.json", lock = state + ".lock";
  ASSERT_EQ(::mkdir(state_dir.c_str(), 0700), 0);
  AgentProcess first(dir, {"-state", state});
  ASSERT_TRUE(first.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << first.Stdout();
  const std::string saved = AuditState(dir.Path("audit.log"), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFileOrEmpty(state) == saved; }, std::chrono::seconds(10)));
  const std::string taken_again = "state: the lock file " + lock + " was removed; took the lock again";
  auto second_is_refused = [&] {
    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-state", state}, &out, &err)), 1);
    EXPECT_EQ(Messages(out), std::vector<std::string>{"state: " + state +
                                                      " is in use by another agent, which holds " + lock});
  };

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_TRUE(first.WaitForOutput(taken_again, std::chrono::seconds(10))) << first.Stdout();
  second_is_refused();

  // The directory removed and made again: the lock is taken in the new
  // one and the positions written back into it.
  std::filesystem::remove_all(state_dir);
  ASSERT_EQ(::mkdir(state_dir.c_str(), 0700), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFileOrEmpty(state) == saved; }, std::chrono::seconds(10)));
  second_is_refused();
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(ExitCode(first.Wait(std::chrono::seconds(10))), 0);
}

// Two agents on one state file, the second started on a removed lock before
// the first noticed: whichever finds the other holding the lock ends with
// status 1, and one agent goes on.
TEST(EntryTest, TwoAgentsOnOneStateFileEndAsOne) {
  TempDir dir;
  dir.Write("agent.json", AuditConfig(dir));
  const std::string state = dir.Path("state.json"), lock = state + ".lock";
  AgentProcess first(dir, {"-state", state});
  ASSERT_TRUE(first.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << first.Stdout();
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  AgentProcess second(dir, {"-state", state});
  const std::string in_use = "state: " + state + " is in use by another agent, which holds " + lock;
  AgentProcess* ended = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (AgentProcess* a : {&first, &second}) {
          if (a->Stdout().find(in_use) != std::string::npos) ended = a;
        }
        return ended != nullptr;
      },
      std::chrono::seconds(15)))
      << first.Stdout() << second.Stdout();
  EXPECT_EQ(ExitCode(ended->Wait(std::chrono::seconds(10))), 1);
  AgentProcess* survivor = ended == &first ? &second : &first;
  EXPECT_EQ(survivor->Wait(std::chrono::seconds(6)), -1);  // still running, past its next check
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-state", state}, &out, &err)), 1);
  EXPECT_EQ(Messages(out), std::vector<std::string>{in_use});
}

// The two paths read at start-up are read only as regular files of bounded
// size: a FIFO would hold the start up for good, /dev/zero would fill the
// memory.
TEST(EntryTest, ConfigThatIsNotASmallRegularFileIsAConfigError) {
  const struct {
    std::string name;
    std::function<std::string(const TempDir&)> path;
    std::string cause;  // %p stands for the path
  } cases[] = {
      {"FIFO", [](const TempDir& d) { ::mkfifo(d.Path("fifo").c_str(), 0600); return d.Path("fifo"); },
       "open %p: not a regular file"},
      {"endless device", [](const TempDir&) { return std::string("/dev/zero"); }, "open %p: not a regular file"},
      {"one byte over 1 MiB",
       [](const TempDir& d) { return d.Write("big.json", std::string(1024 * 1024 + 1, ' ')); },
       "read %p: larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.path(dir);
    std::string out, err;
    int status = RunAgentToExit(dir, {"-config", path}, &out, &err);
    EXPECT_EQ(ExitCode(status), 1);
    std::vector<std::string> msgs = Messages(out);
    ASSERT_EQ(msgs.size(), 1u) << out;
    // The whole message is compared. For the oversized file, which is nothing but spaces and so no
    // valid JSON, this also shows that the size is refused before any parsing.
    EXPECT_EQ(msgs[0], "config error: reading config " + path + ": " +
                           std::regex_replace(c.cause, std::regex("%p"), path));
  }
  // Exactly 1 MiB is still read.
  TempDir dir;
  std::string cfg = AuditConfig(dir);
  // Spaces after the closing brace are legal JSON, so the padded text stays a valid configuration
  // of exactly 1048576 bytes, one less than the file refused above.
  cfg.append(1024 * 1024 - cfg.size(), ' ');
  dir.Write("agent.json", cfg);
  AgentProcess agent(dir, {});
  EXPECT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
}

TEST(EntryTest, StateThatIsNotASmallRegularFileCountsAsDamagedAndIsNotReplaced) {
  const struct {
    std::string name;
    std::function<void(const TempDir&)> plant;
    bool replaced;  // whether the first save may put a regular file in its place
  } cases[] = {
      {"FIFO", [](const TempDir& d) { ::mkfifo(d.Path("state.json").c_str(), 0600); }, false},
      {"symlink to an endless device",
       [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/zero", d.Path("state.json").c_str()), 0); }, true},
      {"valid but over 64 KiB",
       [](const TempDir& d) {
         // The padding alone is 65536 bytes, so the whole file is over the limit. If it were read
         // after all, the agent would take up offset 3; the check for offset 0 at the end rules
         // that out.
         d.Write("state.json", "{\"auditd_offset\": 3" + std::string(64 * 1024, ' ') + "}");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("audit.log", "");
    dir.Write("agent.json", AuditConfig(dir));
    c.plant(dir);
    AgentProcess agent(dir, {});
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
    // Start values: the audit log from its current end, which is written
    // at once.
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(ExitCode(agent.Wait(std::chrono::seconds(10))), 0);
    struct stat st;
    // lstat looks at the directory entry itself. stat would follow the symlink and report the
    // device, hiding whether the link was replaced by a regular file.
    ASSERT_EQ(::lstat(dir.Path("state.json").c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(dir.Read("state.json"), AuditState(dir.Path("audit.log"), 0));
    } else {
      // The FIFO is judged by its type alone, as an ordinary open for reading would wait for a
      // writer.
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

// The state's temporary file is created afresh: a symlink or a hard link
// planted in its place does not carry the agent's write to another file.
TEST(EntryTest, PlantedLinksAtTheTemporaryPathAreNotWrittenThrough) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    TempDir dir;
    const std::string victim = dir.Write("victim", "precious\n");
    const std::string tmp = dir.Path("state.json.tmp");
    // A write that followed the symlink, or that reused the existing file behind the hard link,
    // would change the victim's content in either case.
    ASSERT_EQ(hard ? ::link(victim.c_str(), tmp.c_str()) : ::symlink(victim.c_str(), tmp.c_str()), 0);
    dir.Write("agent.json", AuditConfig(dir));
    AgentProcess agent(dir, {});
    ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10))) << agent.Stdout();
    // Waits for a complete save, so that the temporary path has been dealt with before the victim
    // is compared.
    ASSERT_TRUE(WaitFor([&] { return dir.Read("state.json") == AuditState(dir.Path("audit.log"), 0); },
                        std::chrono::seconds(10)));
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(ExitCode(agent.Wait(std::chrono::seconds(10))), 0);
    EXPECT_EQ(dir.Read("victim"), "precious\n");
  }
}

TEST(EntryTest, ClosedStandardOutputDoesNotEndTheAgent) {
  TempDir dir;
  EventServer server;
  ASSERT_TRUE(server.started());
  dir.Write("audit.log", "");
  dir.Write("c.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                          R"(","agent_id":"a1","batch_interval_seconds":1,"enable_auditd":true,)"
                          R"("auditd_log_path":")" + dir.Path("audit.log") + "\"}");
  // Standard output is a pipe whose reader is gone before the first line.
  int fds[2];
  // O_CLOEXEC keeps the original ends out of the agent. Had it inherited the read end, the pipe
  // would still have a reader and writes to it would not fail. The copy that dup2 puts on standard
  // output does not carry the flag, so the agent keeps that one.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The agent inherits the test's standard output, so the test swaps its own for the pipe just for
  // the start. It is restored before the first check that follows, or the test's report would go
  // into the pipe as well.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  std::unique_ptr<Subprocess> agent;
  Status started = Subprocess::Start({.argv = {AgentProcess::BinaryPath(), "-config", dir.Path("c.json"),
                                               "-state", dir.Path("state.json")},
                                      .stdout_mode = Subprocess::Stream::kInherit},
                                     &agent);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(started.ok()) << started.message();

  // Still at work after its start line went nowhere: it saves where the
  // audit log begins, then ships what is written to it.
  ASSERT_TRUE(WaitFor([&] { return dir.Read("state.json") == AuditState(dir.Path("audit.log"), 0); },
                      std::chrono::seconds(10)));
  // Written only after the start offset is saved: a line already in the log when the agent opens
  // it would lie before that offset and not be sent. The temporary stream closes at the end of the
  // statement, which flushes the line.
  std::ofstream(dir.Path("audit.log"), std::ios::app) << "type=TEST msg=audit(1.0:1): a=b\n";
  EXPECT_TRUE(server.WaitForEvents(1, std::chrono::seconds(10)));
  agent->Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(agent->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status));
  EXPECT_EQ(ExitCode(status), 0) << Subprocess::DescribeStatus(status);
}

TEST(EntryTest, ThreadThatCannotBeStartedIsAFatalStartUpError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
#endif
  TempDir dir;
  dir.Write("agent.json", AuditConfig(dir));
  // Each thread's stack takes 1 GiB of address space, of which 3 GiB are
  // allowed: the program itself fits, its threads soon do not.
  std::unique_ptr<Subprocess> agent;
  // The shell sets the limits and exec then replaces it with the agent, so the limits and the exit
  // status are the agent's own. They must be set before the program starts, because glibc takes
  // the default size of thread stacks from the stack limit at that point. The path arrives as $0,
  // which needs no quoting inside the script. No options are passed, so agent.json is read from
  // the working directory.
  ASSERT_TRUE(Subprocess::Start({.argv = {"sh", "-c", "ulimit -s 1048576 && ulimit -v 3145728 && exec \"$0\"",
                                          AgentProcess::BinaryPath()},
                                 .cwd = dir.path(),
                                 .stdout_mode = Subprocess::Stream::kFile,
                                 .stdout_path = dir.Path("out")},
                                &agent)
                  .ok());
  int status = 0;
  ASSERT_TRUE(agent->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status));
  EXPECT_EQ(ExitCode(status), 1) << Subprocess::DescribeStatus(status);
  std::vector<std::string> msgs = Messages(dir.Read("out"));
  // One message means that the line "linux-agent started" was not logged before the failure.
  ASSERT_EQ(msgs.size(), 1u) << dir.Read("out");
  EXPECT_THAT(msgs[0], StartsWith("batcher: starting thread "));
}

// Each descriptor the start takes may be the one the system refuses: every
// such refusal is one line and status 1, never an abort.
TEST(EntryTest, DescriptorsRefusedAtStartUpAreFatalLinesWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime takes descriptors of its own, and fails without them";
#endif
  for (int limit = 4; limit <= 9; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    TempDir dir;
    dir.Write("agent.json", AuditConfig(dir));
    std::unique_ptr<Subprocess> agent;
    ASSERT_TRUE(Subprocess::Start({.argv = {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"",
                                            AgentProcess::BinaryPath()},
                                   .cwd = dir.path(),
                                   .stdout_mode = Subprocess::Stream::kFile,
                                   .stdout_path = dir.Path("out")},
                                  &agent)
                    .ok());
    int status = 0;
    ASSERT_TRUE(agent->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status));
    EXPECT_EQ(ExitCode(status), 1) << Subprocess::DescribeStatus(status);
    std::vector<std::string> msgs = Messages(dir.Read("out"));
    ASSERT_FALSE(msgs.empty());
    EXPECT_THAT(msgs.back(), HasSubstr(": Too many open files")) << dir.Read("out");
    // Six: the batcher's stop signal is the first descriptor refused.
    if (limit == 6) {
      EXPECT_EQ(msgs.back(), "batcher: eventfd: Too many open files");
    }
  }
}

// Under a low ulimit -v the allocator runs out at start-up or soon after:
// each time a line and status 1, never an abort (mimalloc's and the
// standard library's answer without a handler).
TEST(EntryTest, MemoryRefusedIsAFatalLineWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
#endif
  int out_of_memory = 0;
  for (int kib : {80000, 120000, 160000, 200000, 240000}) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    TempDir dir;
    dir.Write("agent.json", AuditConfig(dir));
    dir.Write("audit.log", "type=TEST msg=audit(1.0:1): a=b\n");
    std::unique_ptr<Subprocess> agent;
    ASSERT_TRUE(Subprocess::Start({.argv = {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\"",
                                            AgentProcess::BinaryPath()},
                                   .cwd = dir.path(),
                                   .stdout_mode = Subprocess::Stream::kFile,
                                   .stdout_path = dir.Path("out")},
                                  &agent)
                    .ok());
    int status = 0;
    if (!agent->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(3), &status)) {
      agent->Signal(SIGKILL);
      agent->Wait();
      continue;  // enough to run
    }
    EXPECT_EQ(ExitCode(status), 1) << Subprocess::DescribeStatus(status);
    std::vector<std::string> msgs = Messages(dir.Read("out"));
    ASSERT_FALSE(msgs.empty());
    if (msgs.back() == "out of memory") {
      ++out_of_memory;
    } else {
      EXPECT_THAT(msgs.back(), HasSubstr(": starting thread ")) << dir.Read("out");
    }
  }
  EXPECT_GT(out_of_memory, 0);
}

TEST(EntryTest, LogLinesUseLocalTime) {
  TempDir dir;
  dir.Write("audit.log", "");
  std::string cfg = dir.Write(
      "c.json", Config(R"("enable_auditd":true,"auditd_log_path":")" + dir.Path("audit.log") + "\""));
  // Fourteen hours east of UTC: the hour differs from UTC's.
  AgentProcess agent(dir, {"-config", cfg}, {"TZ=XYZ-14"});
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(10)));
  std::time_t now = std::time(nullptr);
  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(10));
  std::string line = agent.Stdout().substr(0, 20);
  // Moving the time by 14 hours and formatting it as UTC gives the agent's local time without
  // changing the test's own time zone. For example, 23:30 UTC on 1 May becomes 13:30 on 2 May, so
  // the date is checked too.
  std::time_t shifted = now + 14 * 3600;
  struct tm tm;
  gmtime_r(&shifted, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:", &tm);
  // The first 14 characters run from the year to the colon after the hour. Minutes and seconds are
  // left out, as the clock moves on between the log line and the time taken above.
  EXPECT_EQ(line.substr(0, 14), want) << line;
}

}  // namespace
}  // namespace agent::testing
