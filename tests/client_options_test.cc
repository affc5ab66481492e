// The client's optional connection settings against the development event
// server over real sockets: a client certificate (mutual TLS), extra
// request headers, and a proxy reached with CONNECT (tests/support's
// loopback one). With no proxy configured the environment's proxy variables
// change nothing, also for the agent run as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agents/common/pipeline/client.h"
#include "agents/common/pipeline/event.h"
#include "tests/support/agent_process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/event_server.h"
#include "tests/support/event_testing.h"
#include "tests/support/test.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const StopSignal& Never() {
  static StopSignal never;
  return never;
}

std::vector<Event> OneEvent() {
  Event e = NewEvent("journald", "test");
  SetAgent(&e, "a1", "linux", "host");
  e.Set("MESSAGE", JsonValue("m"));
  return {e};
}

// Certificates made once: two CAs; a server certificate for 127.0.0.1 from
// the first; client certificates from each; an encrypted copy of a client
// key; a key of nobody's.
class ClientOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir_->Write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    dir_->Write("client.ext", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
    std::string script =
        "set -e; cd '" + dir_->path() + "';" + "openssl req -x509" + ec +
        " -keyout ca1.key -out ca1.pem -days 2 -subj /CN=TestCA1;" + "openssl req -x509" + ec +
        " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=TestCA2;" + "openssl req" + ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1;" +
        "openssl x509 -req -in server.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out server.pem -days 2"
        " -extfile server.ext;" +
        "openssl req" + ec + " -keyout client.key -out client.csr -subj /CN=agent1;" +
        "openssl x509 -req -in client.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out client.pem -days 2"
        " -extfile client.ext;" +
        "openssl req" + ec + " -keyout stranger.key -out stranger.csr -subj /CN=stranger;" +
        "openssl x509 -req -in stranger.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -out stranger.pem"
        " -days 2 -extfile client.ext;" +
        "openssl pkey -in client.key -out client-encrypted.key -aes256 -passout pass:secret;" +
        "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out other.key";
    std::string cmd = "sh -c \"" + script + "\" >'" + dir_->path() + "/openssl.log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir_->Read("openssl.log");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return dir_->Path(name); }

  static Config ConfigFor(const EventServer& server) {
    Config cfg;
    cfg.ServerURL = server.url();
    cfg.APIKey = server.api_key();
    cfg.AgentID = "a1";
    if (server.url().rfind("https:", 0) == 0) cfg.CACertPath = Path("ca1.pem");
    return cfg;
  }

  static EventServer::Options Tls(bool require_client = false) {
    return {.tls_cert = Path("server.pem"),
            .tls_key = Path("server.key"),
            .tls_client_ca = require_client ? Path("ca1.pem") : "",
            .control_cert = require_client ? Path("client.pem") : "",
            .control_key = require_client ? Path("client.key") : ""};
  }

  static std::unique_ptr<Client> MakeClient(const Config& cfg) {
    std::unique_ptr<Client> c;
    Status s = NewClient(cfg, "linux", &c);
    EXPECT_TRUE(s.ok()) << s.message();
    return c;
  }

  static TempDir* dir_;
};

TempDir* ClientOptionsTest::dir_ = nullptr;

TEST_F(ClientOptionsTest, MutualTlsAcceptsOnlyTheRightCertificate) {
  EventServer server(Tls(/*require_client=*/true));
  ASSERT_TRUE(server.started());
  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
  } cases[] = {
      {"issued by the server's client CA", Path("client.pem"), Path("client.key"), true},
      {"no certificate", "", "", false},
      {"issued by another CA", Path("stranger.pem"), Path("stranger.key"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ConfigFor(server);
    cfg.ClientCertPath = c.cert;
    cfg.ClientKeyPath = c.key;
    auto client = MakeClient(cfg);
    ASSERT_NE(client, nullptr);
    const int64_t before = server.Stats().events;
    Status events = client->SendEvents(OneEvent(), Never());
    Status heartbeat = client->SendHeartbeat(Never());
    if (c.accepted) {
      EXPECT_TRUE(events.ok()) << events.message();
      EXPECT_TRUE(heartbeat.ok()) << heartbeat.message();
      EXPECT_EQ(server.Stats().events, before + 1);
    } else {
      EXPECT_THAT(events.message(), StartsWith("Post \"" + server.url() + "/v1/events\": "));
      EXPECT_THAT(heartbeat.message(), StartsWith("Post \"" + server.url() + "/v1/heartbeat\": "));
      EXPECT_EQ(server.Stats().events, before);
    }
  }
}

TEST_F(ClientOptionsTest, ClientCertificateErrorsNameTheFile) {
  const std::string missing = Path("missing.pem");
  struct Case {
    std::string cert, key, message;
  } cases[] = {
      {missing, Path("client.key"), "reading client_cert_path: open " + missing + ": No such file or directory"},
      {dir_->path(), Path("client.key"), "reading client_cert_path: read " + dir_->path() + ": Is a directory"},
      {Path("client.key"), Path("client.key"),
       "client_cert_path " + Path("client.key") + ": no valid PEM certificates found"},
      {Path("client.pem"), missing, "reading client_key_path: open " + missing + ": No such file or directory"},
      {Path("client.pem"), Path("client.pem"), "client_key_path " + Path("client.pem") + ": no valid PEM private key found"},
      {Path("client.pem"), Path("client-encrypted.key"),
       "client_key_path " + Path("client-encrypted.key") +
           ": the key is encrypted; the agent takes no passphrase (decrypt it with openssl pkey)"},
      {Path("client.pem"), Path("other.key"),
       "client_key_path " + Path("other.key") + ": the key does not belong to the certificate of client_cert_path"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ServerURL = "https://127.0.0.1:1";
    cfg.ClientCertPath = c.cert;
    cfg.ClientKeyPath = c.key;
    std::unique_ptr<Client> client;
    EXPECT_EQ(NewClient(cfg, "linux", &client).message(), c.message);
    EXPECT_EQ(client, nullptr);
  }
}

TEST_F(ClientOptionsTest, HeadersGoOutOnBothEndpoints) {
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server);
  cfg.Headers = {{"X-Tenant", "blue team"}, {"x-route", "a=1; b=2"}};
  for (const char* compression : {kCompressionNone, kCompressionGzip}) {
    cfg.Compression = compression;
    auto client = MakeClient(cfg);
    for (bool events : {true, false}) {
      SCOPED_TRACE(std::string(compression) + (events ? " events" : " heartbeat"));
      Status s = events ? client->SendEvents(OneEvent(), Never()) : client->SendHeartbeat(Never());
      ASSERT_TRUE(s.ok()) << s.message();
      std::map<std::string, std::string> seen = server.LastHeaders();
      EXPECT_EQ(seen["x-tenant"], "blue team");
      EXPECT_EQ(seen["x-route"], "a=1; b=2");
      EXPECT_EQ(seen["authorization"], "Bearer " + server.api_key());
      EXPECT_EQ(seen["content-type"], "application/json");
    }
  }
}

TEST_F(ClientOptionsTest, ProxyTunnelsWithEveryTlsSetting) {
  EventServer server(Tls(/*require_client=*/true));
  ASSERT_TRUE(server.started());
  ConnectProxy proxy;
  ASSERT_TRUE(proxy.started());
  Config cfg = ConfigFor(server);
  cfg.ClientCertPath = Path("client.pem");
  cfg.ClientKeyPath = Path("client.key");
  cfg.Headers = {{"X-Tenant", "blue"}};
  cfg.ProxyURL = proxy.url();
  auto client = MakeClient(cfg);
  Status s = client->SendEvents(OneEvent(), Never());
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(client->SendHeartbeat(Never()).ok());
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  ASSERT_FALSE(proxy.Requests().empty());
  for (const std::string& r : proxy.Requests()) EXPECT_EQ(r, target);
  EXPECT_EQ(server.Stats().events, 1);
  EXPECT_EQ(server.LastHeaders()["x-tenant"], "blue");

  // The host-name check still holds through the tunnel: the server's
  // certificate is for 127.0.0.1, not for localhost.
  Config by_name = cfg;
  by_name.ServerURL = "https://localhost:" + std::to_string(server.port());
  Status wrong_host = MakeClient(by_name)->SendEvents(OneEvent(), Never());
  EXPECT_THAT(wrong_host.message(), HasSubstr("localhost"));
  EXPECT_EQ(server.Stats().events, 1);
}

TEST_F(ClientOptionsTest, ProxyCredentialsGoToTheProxyOnly) {
  EventServer server;
  ASSERT_TRUE(server.started());
  ConnectProxy proxy("user:p@ss");
  ASSERT_TRUE(proxy.started());
  Config cfg = ConfigFor(server);
  const std::string port = proxy.url().substr(proxy.url().rfind(':'));
  cfg.ProxyURL = "http://user:p%40ss@127.0.0.1" + port;
  auto client = MakeClient(cfg);
  Status s = client->SendEvents(OneEvent(), Never());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(proxy.Authorizations(), ElementsAre("Basic dXNlcjpwQHNz"));
  EXPECT_EQ(server.LastHeaders().count("proxy-authorization"), 0u);

  // Wrong credentials: the proxy's refusal, without them in the message.
  cfg.ProxyURL = "http://user:wrong@127.0.0.1" + port;
  s = MakeClient(cfg)->SendEvents(OneEvent(), Never());
  EXPECT_THAT(s.message(), StartsWith("Post \"" + server.url() + "/v1/events\": "));
  EXPECT_THAT(s.message(), HasSubstr("407"));
  EXPECT_THAT(s.message(), ::testing::Not(HasSubstr("wrong")));
  EXPECT_EQ(server.Stats().events, 1);
}

// The environment's proxy variables, set for the agent process: with no
// proxy_url they are ignored; with one, no_proxy does not bypass it.
TEST_F(ClientOptionsTest, TheEnvironmentsProxyVariablesAreIgnored) {
  EventServer server;
  ASSERT_TRUE(server.started());
  ConnectProxy env_proxy, configured;
  ASSERT_TRUE(env_proxy.started() && configured.started());
  const std::vector<std::string> env = {
      "http_proxy=" + env_proxy.url(),  "HTTP_PROXY=" + env_proxy.url(), "https_proxy=" + env_proxy.url(),
      "HTTPS_PROXY=" + env_proxy.url(), "ALL_PROXY=" + env_proxy.url(),  "all_proxy=" + env_proxy.url(),
      "no_proxy=127.0.0.1,localhost",    "NO_PROXY=127.0.0.1,localhost"};
  for (bool with_proxy : {false, true}) {
    SCOPED_TRACE(with_proxy ? "proxy_url set" : "no proxy_url");
    TempDir dir;
    dir.Write("audit.log", "type=SYSCALL msg=audit(1700000000.000:1): n=1\n");
    dir.Write("state.json", R"({"journald_cursor":"","auditd_offset":0})");
    dir.Write("agent.json", R"({"server_url":")" + server.url() + R"(","api_key":")" + server.api_key() +
                                R"(","agent_id":"env","enable_auditd":true,"batch_interval_seconds":1,)" +
                                R"("auditd_log_path":")" + dir.Path("audit.log") + "\"" +
                                (with_proxy ? R"(,"proxy_url":")" + configured.url() + "\"" : std::string()) + "}");
    const int64_t before = server.Stats().events;
    AgentProcess agent(dir, {}, env);
    ASSERT_TRUE(WaitFor([&] { return server.Stats().events > before; }, 10s)) << agent.Stdout();
    EXPECT_EQ(env_proxy.tunnels(), 0);
    EXPECT_THAT(env_proxy.Requests(), IsEmpty());
    EXPECT_EQ(configured.tunnels() > 0, with_proxy);
  }
}

}  // namespace
}  // namespace agent::testing
