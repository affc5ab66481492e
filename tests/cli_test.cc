// -version and -check, run as processes; the check against the development
// event server over HTTP and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "agents/common/base/scoped_fd.h"
#include "tests/support/agent_process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/event_server.h"
#include "tests/support/loopback.h"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// The message part of each log line, after checking its date and time.
std::vector<std::string> Messages(const std::string& out) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> msgs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
    msgs.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return msgs;
}

// Each entry of the directory with its identity: a file created, replaced,
// written or removed shows.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    entries[e.path().filename()] = FileIdentity(e.path());
  }
  return entries;
}

// The agent as a real start runs it, until its output holds text; returns
// the message of the line that holds it.
std::string RealStartLine(const TempDir& dir, const std::vector<std::string>& args, const std::string& text) {
  AgentProcess agent(dir, args);
  if (!agent.WaitForOutput(text, std::chrono::seconds(30))) {
    ADD_FAILURE() << "no \"" << text << "\" from a real start: " << agent.Stdout();
    return "";
  }
  for (const std::string& m : Messages(agent.Stdout())) {
    if (m.find(text) != std::string::npos) return m;
  }
  return "";
}

// The version this build should report: the project's, as CMake declares
// it, and the commit when the sources are a git checkout (not a tarball).
std::string ExpectedVersion() {
  std::smatch m;
  std::string cmake = ReadFileOrEmpty(std::string(AGENT_SOURCE_DIR) + "/CMakeLists.txt");
  if (!std::regex_search(cmake, m, std::regex(R"(project\(linux-agent VERSION ([0-9.]+))"))) {
    ADD_FAILURE() << "no project version in CMakeLists.txt";
    return "";
  }
  std::string version = m[1].str();
  if (std::filesystem::exists(std::string(AGENT_SOURCE_DIR) + "/.git")) {
    std::string commit = Output({"git", "-C", AGENT_SOURCE_DIR, "rev-parse", "--short", "HEAD"});
    EXPECT_NE(commit, "");
    version += " (" + commit.substr(0, commit.find('\n')) + ")";
  }
  return version;
}

TEST(VersionTest, PrintsTheProjectVersionAndTheCommitAndExitsZero) {
  const std::string want = "linux-agent " + ExpectedVersion() + "\n";
  const std::vector<std::string> cases[] = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      // Nothing else is read or checked: not the configuration, nor the server.
      {"-config", "missing.json", "-version"},
      {"-check", "-version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(dir, args, &out, &err)), 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(err, "");
  }
}

// The generator the build runs every time (cmake/AgentVersion.cmake), on a
// tree of its own: a checkout gives its commit, a new commit a new text, an
// unchanged one leaves the file untouched (so nothing is rebuilt), and a
// tree without git, even one inside another checkout, the version alone.
TEST(VersionTest, GeneratedSourceFollowsTheCheckedOutCommit) {
  TempDir tree, out;
  const std::string source = out.Path("version.cc");
  auto generate = [&](const std::string& dir) {
    std::string cmd = "cmake -DSOURCE_DIR='" + dir + "' -DVERSION=1.2.3 -DOUT='" + source + "' -P '" +
                      AGENT_SOURCE_DIR + "/cmake/AgentVersion.cmake' >'" + out.Path("cmake.log") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << out.Read("cmake.log");
    std::smatch m;
    std::string text = ReadFileOrEmpty(source);
    return std::regex_search(text, m, std::regex(R"re(kAgentVersion\[\] = "([^"]*)")re")) ? m[1].str() : "";
  };
  auto commit = [&] {
    Output({"git", "-C", tree.path(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
            "--allow-empty", "-m", "c"});
    std::string head = Output({"git", "-C", tree.path(), "rev-parse", "--short", "HEAD"});
    EXPECT_NE(head, "");
    return head.substr(0, head.find('\n'));
  };

  EXPECT_EQ(generate(tree.path()), "1.2.3");
  Output({"git", "init", "-q", tree.path()});
  std::string first = commit();
  EXPECT_EQ(generate(tree.path()), "1.2.3 (" + first + ")");
  const std::string identity = FileIdentity(source);
  EXPECT_EQ(generate(tree.path()), "1.2.3 (" + first + ")");
  EXPECT_EQ(FileIdentity(source), identity);
  std::string second = commit();
  ASSERT_NE(second, first);
  EXPECT_EQ(generate(tree.path()), "1.2.3 (" + second + ")");
  ASSERT_EQ(::mkdir(tree.Path("unpacked").c_str(), 0755), 0);
  EXPECT_EQ(generate(tree.Path("unpacked")), "1.2.3");
}

TEST(VersionTest, IsListedInTheUsage) {
  TempDir dir;
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(dir, {"-help"}, &out, &err)), 0);
  EXPECT_THAT(err, HasSubstr("\n  -version\n    \tprint the version and exit\n"));
  EXPECT_THAT(err, HasSubstr("\n  -check\n    \tload the configuration"));
}

// Every check runs in a directory of its own (its configuration and the
// agent's output files) with the state in another, which must stay as it
// was. The certificate is made once: a self-signed one for 127.0.0.1.
class CheckTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    std::string cmd = "cd '" + certs_->path() +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -keyout server.key -out server.pem -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 >openssl.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << certs_->Read("openssl.log");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::string Cert() { return certs_->Path("server.pem"); }
  static EventServer::Options Https() { return {.tls_cert = Cert(), .tls_key = certs_->Path("server.key")}; }

  // A configuration for url with key, following an audit log of run_'s and
  // with extra members (each with its comma in front) after the rest.
  std::string WriteConfig(const std::string& url, const std::string& key, const std::string& extra = "") {
    run_.Write("audit.log", "");
    return run_.Write("agent.json", R"({"server_url":")" + url + R"(","api_key":")" + key +
                                        R"(","agent_id":"a1","enable_auditd":true,"auditd_log_path":")" +
                                        run_.Path("audit.log") + R"(","heartbeat_interval_seconds":1)" +
                                        extra + "}");
  }
  std::vector<std::string> Args(bool check) const {
    std::vector<std::string> args = {"-config", run_.Path("agent.json"), "-state", state_.Path("state.json")};
    if (check) args.push_back("-check");
    return args;
  }
  // Empties the state directory, for the next case.
  void ClearState() {
    for (const auto& e : std::filesystem::directory_iterator(state_.path()))
      std::filesystem::remove(e.path());
  }
  // Runs the check; its log messages in *msgs.
  int Check(std::vector<std::string>* msgs) {
    std::string out, err;
    int status = RunAgentToExit(run_, Args(true), &out, &err, std::chrono::seconds(30));
    *msgs = Messages(out);
    EXPECT_EQ(err, "");
    return ExitCode(status);
  }

  TempDir run_;
  TempDir state_;
  static TempDir* certs_;
};

TempDir* CheckTest::certs_ = nullptr;

TEST_F(CheckTest, GoodConfigurationPassesWithOneHeartbeatAndWritesNothing) {
  const struct {
    std::string name;
    std::string extra;         // configuration members
    std::string sources_line;  // %r stands for the run directory
    std::string state;         // the state file's content; none when empty
    std::string state_line;
  } cases[] = {
      {"first start", "", "auditd (%r/audit.log, records)", "",
       "no file: a start begins with new journal entries and the audit log's end"},
      {"saved positions", R"(,"enable_journald":true,"journal_reader":"native","auditd_format":"events")",
       "journald (native reader, every entry), auditd (%r/audit.log, events)",
       "{\n  \"journald_cursor\": \"s=1;i=2\",\n  \"auditd_offset\": 42,\n  \"auditd_file\": {\"device\": 1, "
       "\"inode\": 7, \"modified_ns\": 3, \"head\": \"00000000000000ff\", \"path\": "
       "\"/var/log/audit/audit.log.1\"}\n}",
       "journald_cursor \"s=1;i=2\", auditd_offset 42 in /var/log/audit/audit.log.1 (inode 7)"},
      {"damaged", R"(,"enable_journald":true,"enable_auditd":false)", "journald (journalctl reader, every entry)",
       "{\"auditd_offset\": ", "journald_cursor none saved, auditd_offset none saved"},
      {"a journal selection",
       R"(,"enable_journald":true,"enable_auditd":false,"journal_units":["ssh"],"journal_priority":"err",)"
       R"("journal_exclude_matches":["_COMM=cron"],"journal_namespace":"apps")",
       "journald (journalctl reader, namespace apps; units ssh.service; priority err and more severe; leaving out "
       "_COMM=cron)",
       "", "no file: a start begins with new journal entries and the audit log's end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventServer server;
    ASSERT_TRUE(server.started());
    std::string config = WriteConfig(server.url(), server.api_key(), c.extra);
    if (!c.state.empty()) state_.Write("state.json", c.state);
    const auto before = Listing(state_.path());

    std::vector<std::string> msgs;
    EXPECT_EQ(Check(&msgs), 0);
    const std::vector<std::string> want = {
        "check: linux-agent " + ExpectedVersion(),
        "config " + config + ": ok",
        "client: events to " + server.url() + "/v1/events, certificates verified against the system's roots",
        "sources: " + std::regex_replace(c.sources_line, std::regex("%r"), run_.path()),
        "state " + state_.Path("state.json") + ": " + c.state_line,
        "heartbeat to " + server.url() + "/v1/heartbeat: ok",
        "check passed",
    };
    EXPECT_EQ(msgs, want);
    EXPECT_EQ(server.Stats().heartbeats, 1);
    EXPECT_EQ(server.Stats().requests, 1);
    EXPECT_EQ(server.Heartbeats(), std::vector<std::string>{R"({"agent.id":"a1","agent.os":"linux"})"});
    EXPECT_EQ(Listing(state_.path()), before);  // no lock, no temporary file, the state as it was
    EXPECT_EQ(state_.Read("state.json"), c.state);
    std::filesystem::remove(state_.Path("state.json"));
  }
}

TEST_F(CheckTest, ShowsWhatIsLeftOutAndWhereTheTimeComesFrom) {
  EventServer server;
  ASSERT_TRUE(server.started());
  WriteConfig(server.url(), server.api_key(),
              R"(,"auditd_exclude_types":["PROCTITLE","CRED_REFR"],"auditd_exclude_keys":["noisy"],)"
              R"("auditd_exclude_executables":["/usr/sbin/cron"],"exclude_fields":["AuditRaw","_CMDLINE"],)"
              R"("timestamp_from_record":true)");
  std::vector<std::string> msgs;
  EXPECT_EQ(Check(&msgs), 0);
  const std::string sources = "sources: auditd (" + run_.Path("audit.log") + ", records)";
  const auto at = std::find(msgs.begin(), msgs.end(), sources);
  ASSERT_NE(at, msgs.end());
  ASSERT_GE(msgs.end() - at, 3);
  EXPECT_EQ(at[1],
            R"(auditd: leaves out records of type "PROCTITLE", "CRED_REFR"; events of key "noisy"; )"
            R"(events of executable "/usr/sbin/cron")");
  EXPECT_EQ(at[2], R"(events: members left out "AuditRaw", "_CMDLINE"; @timestamp is the record's own time)");

  // A bad item is the start's own config error.
  WriteConfig(server.url(), server.api_key(), R"(,"exclude_fields":["Computer"])");
  EXPECT_EQ(Check(&msgs), 1);
  EXPECT_THAT(msgs, ::testing::Contains("config error: config " + run_.Path("agent.json") +
                                        R"(: exclude_fields[0] "Computer" is one of the agent's own members, )"
                                        "which every event keeps"));
}

TEST_F(CheckTest, PassesOverHttpsWithTheConfiguredCaFile) {
  EventServer server(Https());
  ASSERT_TRUE(server.started());
  WriteConfig(server.url(), server.api_key(), R"(,"ca_cert_path":")" + Cert() + "\"");
  std::vector<std::string> msgs;
  EXPECT_EQ(Check(&msgs), 0);
  EXPECT_THAT(msgs, ::testing::Contains("client: events to " + server.url() +
                                        "/v1/events, certificates verified against " + Cert()));
  EXPECT_EQ(server.Stats().heartbeats, 1);
  EXPECT_EQ(msgs.back(), "check passed");
}

TEST_F(CheckTest, NamesTheProxyAndTheHeadersWithoutTheirSecrets) {
  EventServer server;
  ConnectProxy proxy("agent:Pr0xy-Secret");
  ASSERT_TRUE(server.started() && proxy.started());
  const std::string port = proxy.url().substr(proxy.url().rfind(':'));
  WriteConfig(server.url(), server.api_key(),
              R"(,"headers":{"X-Tenant":"Tenant-Secret","X-Route":"r"},"proxy_url":"http://agent:Pr0xy-Secret@127.0.0.1)" +
                  port + "\"");
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(run_, Args(true), &out, &err)), 0) << out;
  EXPECT_THAT(Messages(out), ::testing::Contains("client: events to " + server.url() +
                                                 "/v1/events, certificates verified against the system's roots, "
                                                 "through the proxy " + proxy.url() + "/, headers X-Tenant X-Route"));
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(server.LastHeaders()["x-tenant"], "Tenant-Secret");
  EXPECT_THAT(out + err, Not(HasSubstr("Secret")));
}

// What a start takes without a word but is most likely a mistake is a
// warning: the check goes on, and passes when nothing else is wrong.
TEST_F(CheckTest, WarnsOfUnknownKeysAndOfServerUrlsThatAreLikelyMistakes) {
  EventServer server;
  ASSERT_TRUE(server.started());
  const std::string config = run_.Path("agent.json");
  const struct {
    std::string name;
    std::string url_suffix;
    std::string extra;
    std::vector<std::string> warnings;
    bool passes;
  } cases[] = {
      {"misspelt keys", "", R"(,"compresion":"gzip","Batch-Size":5)",
       {"config " + config + R"(: warning: unknown key "compresion" is ignored)",
        "config " + config + R"(: warning: unknown key "Batch-Size" is ignored)"},
       true},
      // The development server takes "//v1/...", which another may not.
      {"final slash", "/", "",
       {"config " + config +
        R"(: warning: server_url ends in "/": the events go to "//v1/events", which a server may not route)"},
       true},
      // It routes neither of these: the warning tells why the heartbeat fails.
      {"query", "/?tenant=blue", "",
       {"config " + config +
        R"(: warning: server_url has a query ("?..."): the endpoints' paths are appended to the query, not to the path)"},
       false},
      {"fragment", "#top", "",
       {"config " + config +
        R"(: warning: server_url has a fragment ("#..."): the endpoints' paths are appended to it and never sent)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(server.url() + c.url_suffix, server.api_key(), c.extra);
    std::vector<std::string> msgs;
    EXPECT_EQ(Check(&msgs), c.passes ? 0 : 1);
    ASSERT_GE(msgs.size(), 2 + c.warnings.size());
    EXPECT_EQ(msgs[1], "config " + config + ": ok");
    EXPECT_EQ(std::vector<std::string>(msgs.begin() + 2, msgs.begin() + 2 + static_cast<ptrdiff_t>(c.warnings.size())),
              c.warnings);
    // A real start says nothing of them.
    if (c.passes) {
      AgentProcess agent(run_, Args(false));
      ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(30))) << agent.Stdout();
      EXPECT_THAT(agent.Stdout(), Not(HasSubstr("warning")));
    }
  }
}

// The metrics listener is opened and closed again as a start would open
// it: a port in use fails the check with the start's own line, unless the
// agent that runs on the same state may be the one holding it.
TEST_F(CheckTest, OpensTheMetricsAddressAsAStartWould) {
  EventServer server;
  ASSERT_TRUE(server.started());
  int taken_port = 0;
  ScopedFd taken = ListenOnLoopback(&taken_port);
  ASSERT_GE(taken.get(), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken_port);

  WriteConfig(server.url(), server.api_key(), R"(,"metrics_address":"127.0.0.1:0")");
  std::vector<std::string> msgs;
  EXPECT_EQ(Check(&msgs), 0);
  EXPECT_THAT(msgs, ::testing::Contains("metrics: 127.0.0.1:0 can be listened on"));

  WriteConfig(server.url(), server.api_key(), R"(,"metrics_address":")" + busy + "\"");
  const int64_t requests = server.Stats().requests;
  EXPECT_EQ(Check(&msgs), 1);
  ASSERT_FALSE(msgs.empty());
  EXPECT_THAT(msgs.back(), ::testing::StartsWith("metrics: cannot listen on " + busy + ": "));
  EXPECT_EQ(server.Stats().requests, requests);
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(run_, Args(false), &out, &err)), 1);
  EXPECT_EQ(Messages(out).back(), msgs.back());
  taken.reset(-1);

  // The agent running on this state holds the port itself.
  AgentProcess agent(run_, Args(false));
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(30))) << agent.Stdout();
  EXPECT_EQ(Check(&msgs), 0);
  EXPECT_THAT(msgs, ::testing::Contains("metrics: " + busy + " is in use, by the agent that runs on this state (pid " +
                                        std::to_string(agent.pid()) + " holds " + state_.Path("state.json") +
                                        ".lock) or another program"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(ExitCode(agent.Wait(std::chrono::seconds(30))), 0);
}

// What would stop a real start stops the check, with the same line; the
// check takes no further step and leaves no file.
TEST_F(CheckTest, StartUpFaultsFailTheCheckWithTheLineARealStartLogs) {
  const struct {
    std::string name;
    std::function<void(CheckTest*, const std::string& url)> setup;
    std::string line;  // how the line begins; %r stands for the run directory
  } cases[] = {
      {"no configuration file", [](CheckTest*, const std::string&) {},
       "config error: reading config %r/agent.json: open %r/agent.json: No such file or directory"},
      {"a key of the wrong kind",
       [](CheckTest* t, const std::string& url) { t->WriteConfig(url, "k", R"(,"batch_size":"100")"); },
       "config error: parsing config %r/agent.json: "},
      {"a required key missing", [](CheckTest* t, const std::string& url) { t->WriteConfig(url, "", ""); },
       "config error: config %r/agent.json: server_url, api_key, and agent_id are all required"},
      {"a CA file that is missing",
       [](CheckTest* t, const std::string& url) {
         t->WriteConfig(url, "k", R"(,"ca_cert_path":")" + t->run_.Path("none.pem") + "\"");
       },
       "client error: reading ca_cert_path: open %r/none.pem: No such file or directory"},
      {"a CA file without a certificate",
       [](CheckTest* t, const std::string& url) {
         std::string ca =
             t->run_.Write("ca.pem", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
         t->WriteConfig(url, "k", R"(,"ca_cert_path":")" + ca + "\"");
       },
       "client error: ca_cert_path %r/ca.pem: no valid PEM certificates found"},
      {"no source enabled",
       [](CheckTest* t, const std::string& url) { t->WriteConfig(url, "k", R"(,"enable_auditd":false)"); },
       "config: enable_journald and/or enable_auditd must be true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventServer server;
    ASSERT_TRUE(server.started());
    std::filesystem::remove(run_.Path("agent.json"));
    c.setup(this, server.url());
    const std::string want = std::regex_replace(c.line, std::regex("%r"), run_.path());

    std::vector<std::string> msgs;
    EXPECT_EQ(Check(&msgs), 1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_THAT(msgs.back(), ::testing::StartsWith(want));
    EXPECT_EQ(server.Stats().requests, 0);
    EXPECT_TRUE(Listing(state_.path()).empty());

    std::string out, err;
    EXPECT_EQ(ExitCode(RunAgentToExit(run_, Args(false), &out, &err)), 1);
    std::vector<std::string> start = Messages(out);
    ASSERT_EQ(start.size(), 1u) << out;
    EXPECT_EQ(msgs.back(), start[0]);
    ClearState();
  }
}

// A heartbeat that fails fails the check at once, with the line a running
// agent logs for the same failure: one attempt, never retried.
TEST_F(CheckTest, FailedHeartbeatFailsTheCheckWithTheLineARunningAgentLogs) {
  const struct {
    std::string name;
    bool https;
    std::function<void(EventServer*)> fault;
    std::string key;  // the configured api_key; the server's when empty
    int requests;     // how many the server saw; -1: it is down
    std::string line;
  } cases[] = {
      {"server down", false, [](EventServer* s) { s->Stop(); }, "", -1,
       "heartbeat failed: Post \"%u/v1/heartbeat\": "},
      {"wrong api key", false, [](EventServer*) {}, "not-the-key", 1,
       "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized"},
      {"server error once", false, [](EventServer* s) { s->Fail(503); }, "", 1,
       "heartbeat failed: /v1/heartbeat: server returned 503 Service Unavailable"},
      {"certificate not trusted", true, [](EventServer*) {}, "", 0,
       "heartbeat failed: Post \"%u/v1/heartbeat\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventServer server(c.https ? Https() : EventServer::Options{});
    ASSERT_TRUE(server.started());
    WriteConfig(server.url(), c.key.empty() ? server.api_key() : c.key);
    const std::string want = std::regex_replace(c.line, std::regex("%u"), server.url());
    c.fault(&server);

    std::vector<std::string> msgs;
    EXPECT_EQ(Check(&msgs), 1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_THAT(msgs.back(), ::testing::StartsWith(want));
    EXPECT_THAT(msgs, Not(::testing::Contains("check passed")));
    if (c.requests >= 0) {
      EXPECT_EQ(server.Stats().requests, c.requests);
    }
    EXPECT_TRUE(Listing(state_.path()).empty());

    if (c.name == "server error once") c.fault(&server);
    EXPECT_EQ(RealStartLine(run_, Args(false), "heartbeat failed"), msgs.back());
    ClearState();
  }
}

// A running agent on the host is the normal case when an operator checks a
// configuration: the check only reads its state and leaves its lock alone.
TEST_F(CheckTest, PassesBesideARunningAgentWithoutTouchingItsState) {
  EventServer server;
  ASSERT_TRUE(server.started());
  WriteConfig(server.url(), server.api_key());
  run_.Write("audit.log", "type=USER_START msg=audit(1.000:1): pid=1\n");
  AgentProcess agent(run_, Args(false));
  ASSERT_TRUE(agent.WaitForOutput("linux-agent started", std::chrono::seconds(30))) << agent.Stdout();
  ASSERT_TRUE(WaitFor([&] { return state_.Read("state.json").find("auditd_offset") != std::string::npos; },
                      std::chrono::seconds(30)));
  const auto before = Listing(state_.path());
  ASSERT_TRUE(before.count("state.json.lock"));

  std::vector<std::string> msgs;
  EXPECT_EQ(Check(&msgs), 0);
  EXPECT_EQ(msgs.back(), "check passed");
  EXPECT_EQ(Listing(state_.path()), before);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(ExitCode(agent.Wait(std::chrono::seconds(30))), 0);
}

TEST_F(CheckTest, NeverPrintsTheApiKey) {
  EventServer server({.api_key = "Sup3r-Secret-Key"});
  ASSERT_TRUE(server.started());
  WriteConfig(server.url(), server.api_key());
  std::string out, err;
  EXPECT_EQ(ExitCode(RunAgentToExit(run_, Args(true), &out, &err)), 0);
  EXPECT_THAT(out + err, Not(HasSubstr("Sup3r")));
  WriteConfig(server.url(), "Wrong-Secret-Key");
  EXPECT_EQ(ExitCode(RunAgentToExit(run_, Args(true), &out, &err)), 1);
  EXPECT_THAT(out + err, Not(HasSubstr("Secret")));
}

}  // namespace
}  // namespace agent::testing
