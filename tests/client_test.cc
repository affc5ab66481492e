// The server client against the development event server, run as a real
// process and reached over real HTTP and HTTPS sockets. Certificates are
// made with openssl when the suite starts.

#include "agents/common/base/mutex.h"
#include "agents/common/pipeline/client.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/pipeline/event.h"
#include "agents/common/pipeline/event_template.h"
#include "tests/support/agent_process.h"
#include "tests/support/event_server.h"
#include "tests/support/event_testing.h"
#include "tests/support/test.h"

namespace agent::testing {
namespace {

// The cancel signal of requests that are never cut short.
const StopSignal& Never() {
  static StopSignal never;
  return never;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A configuration for the given server with its own key, so requests pass the server's key check;
// tests change the returned copy to set up their case. The agent ID "a1" is the one that the
// heartbeat bodies below are compared with.
Config ConfigFor(const EventServer& server) {
  Config cfg;
  cfg.ServerURL = server.url();
  cfg.APIKey = server.api_key();
  cfg.AgentID = "a1";
  return cfg;
}

// A failing NewClient is recorded as a test failure, and the pointer is returned as NewClient left
// it, which is null for the failures that CaFileErrors checks. That test calls NewClient itself,
// since it expects the errors.
std::unique_ptr<Client> MakeClient(const Config& cfg) {
  std::unique_ptr<Client> c;
  Status s = NewClient(cfg, "linux", &c);
  EXPECT_TRUE(s.ok()) << s.message();
  return c;
}

// Events set member by member, or built in one run from their members (as
// the audit follower builds them), which the client reads out as it sends.
enum class Built { kMemberByMember, kInOneRun };

Event MakeEvent(const std::string& message, Built built) {
  if (built == Built::kInOneRun) {
    static const EventTemplate t("journald", "test", "a1", "linux", "host");
    const TextMember members[] = {{"MESSAGE", message, TextKind::kAny}};
    return t.New(members);
  }
  Event e = NewEvent("journald", "test");
  SetAgent(&e, "a1", "linux", "host");
  e.Set("MESSAGE", JsonValue(message));
  return e;
}

// The message is the tag followed by the index: Events(2) gives "e0" and "e1". Messages are
// therefore distinct within a batch, and a distinct tag per batch keeps them distinct across
// batches.
std::vector<Event> Events(int n, const std::string& tag = "e", Built built = Built::kMemberByMember) {
  std::vector<Event> events;
  for (int i = 0; i < n; i++) events.push_back(MakeEvent(tag + std::to_string(i), built));
  return events;
}

// Declared ahead of its definition because EventsOfBodySize measures events with it.
std::string Encoded(const Event& e);

// Events of messages of 2,000 'x's, and one shorter to make up the rest,
// whose JSON array is exactly `bytes` long (a few KiB at least).
std::vector<Event> EventsOfBodySize(size_t bytes, Built built) {
  std::vector<Event> events;
  // '[' and each event with the ',' or ']' after it.
  size_t size = 1;
  // Stops with at most 6000 bytes to go. As long as an event with 2,000 'x's encodes to less than
  // 3000 bytes, more than 3000 also remain, so the last event has room for its fixed members and a
  // message of positive length.
  while (size + 2 * 3000 < bytes) {
    events.push_back(MakeEvent(std::string(2000, 'x'), built));
    size += Encoded(events.back()).size() + 1;
  }
  // An event's timestamp is as long as its fraction of a second needs, so
  // the last one is made again until it fits exactly.
  for (ptrdiff_t x = 1000;;) {
    Event last = MakeEvent(std::string(static_cast<size_t>(x), 'x'), built);
    // The 1 is for the ']' that follows the last event, as the 1 added in the loop above is for a
    // ','.
    const size_t with_last = size + Encoded(last).size() + 1;
    if (with_last == bytes) {
      events.push_back(std::move(last));
      break;
    }
    // An 'x' takes one byte in JSON, so the message changes by exactly the bytes missing: if the
    // first try with 1000 falls 3300 short, the next uses 4300. The subtraction is signed because
    // a try can also come out too long, for instance when the new timestamp has more digits.
    x += static_cast<ptrdiff_t>(bytes) - static_cast<ptrdiff_t>(with_last);
  }
  // Checks the sum kept above against the real encoding, so that a change in how the array is
  // written shows here and not as a puzzling failure in a test that depends on the exact size.
  std::string body;
  EXPECT_TRUE(EncodeEvents(events, &body).ok());
  EXPECT_EQ(body.size(), bytes);
  return events;
}

// One event's JSON as it stands inside the batch array, without brackets or comma. The tests
// compare it byte for byte with the lines the server stored, so member order and escaping count
// too.
std::string Encoded(const Event& e) {
  std::string s;
  EXPECT_TRUE(AppendEventJson(e, &s).ok());
  return s;
}

TEST(ClientTest, EndpointUrlIsServerUrlFollowedByThePath) {
  EventServer server;
  ASSERT_TRUE(server.started());
  struct Case {
    std::string suffix;
    std::string events_path;
    std::string heartbeat_path;
  } cases[] = {
      {"", "/v1/events", "/v1/heartbeat"},
      {"/", "//v1/events", "//v1/heartbeat"},
      {"/ingest", "/ingest/v1/events", "/ingest/v1/heartbeat"},
  };
  for (const Case& c : cases) {
    Config cfg = ConfigFor(server);
    cfg.ServerURL += c.suffix;
    auto client = MakeClient(cfg);
    ASSERT_TRUE(client->SendEvents(Events(1), Never()).ok()) << c.suffix;
    EXPECT_EQ(server.LastHeaders()[":path"], c.events_path);
    ASSERT_TRUE(client->SendHeartbeat(Never()).ok()) << c.suffix;
    EXPECT_EQ(server.LastHeaders()[":path"], c.heartbeat_path);
  }
}

TEST(ClientTest, EmptyBatchSendsNothing) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  EXPECT_TRUE(client->SendEvents({}, Never()).ok());
  EXPECT_EQ(server.Stats().requests, 0);
}

TEST(ClientTest, HeartbeatBodyIsAgentIdAndOsOnly) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  ASSERT_TRUE(client->SendHeartbeat(Never()).ok());
  EXPECT_THAT(server.Heartbeats(), ElementsAre(R"({"agent.id":"a1","agent.os":"linux"})"));
}

TEST(ClientTest, BatchIsOneArrayInOrderWithLengthAndBearerKey) {
  struct Case {
    const char* name;
    std::function<std::vector<Event>(Built)> events;
  };
  const Case cases[] = {
      {"one event", [](Built built) { return Events(1, "e", built); }},
      // Read out as sent, it fills libcurl's upload buffer exactly.
      {"2 MiB", [](Built built) { return EventsOfBodySize(2 << 20, built); }},
      // Over a megabyte, so that libcurl would otherwise ask for
      // "100 Continue"; read out as sent, more than the upload buffer.
      {"3000 events", [](Built built) { return Events(3000, std::string(1000, 'x'), built); }},
  };
  for (Built built : {Built::kMemberByMember, Built::kInOneRun}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(built));
      EventServer server;
      ASSERT_TRUE(server.started());
      auto client = MakeClient(ConfigFor(server));
      std::vector<Event> events = c.events(built);
      std::string body;
      ASSERT_TRUE(EncodeEvents(events, &body).ok());
      ASSERT_TRUE(client->SendEvents(events, Never()).ok());

      std::vector<std::string> lines = server.EventLines();
      ASSERT_EQ(lines.size(), events.size());
      for (size_t i = 0; i < events.size(); i++) ASSERT_EQ(lines[i], Encoded(events[i]));
      auto h = server.LastHeaders();
      EXPECT_EQ(h[":method"], "POST");
      EXPECT_EQ(h["content-type"], "application/json");
      EXPECT_EQ(h["authorization"], "Bearer test-key");
      EXPECT_EQ(h["content-length"], std::to_string(body.size()));
      EXPECT_EQ(h.count("transfer-encoding"), 0u);
      EXPECT_EQ(h.count("content-encoding"), 0u);
      EXPECT_EQ(h.count("expect"), 0u);
      EXPECT_EQ(h.count("cookie"), 0u);
      EXPECT_EQ(server.Stats().batches, 1);
      EXPECT_EQ(server.Stats().event_bytes, static_cast<int64_t>(body.size()));
    }
  }
}

TEST(ClientTest, GzipBatchGoesCompressedAndArrivesAsThePlainArrayAndHeartbeatsStayPlain) {
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server);
  cfg.Compression = "gzip";
  auto client = MakeClient(cfg);
  // Several batches of different sizes through the same compressor.
  for (int n : {3000, 1, 200}) {
    std::vector<Event> events = Events(n, std::string(500, 'x'));
    std::string body;
    ASSERT_TRUE(EncodeEvents(events, &body).ok());
    size_t before = server.EventLines().size();
    server.Clear();
    ASSERT_TRUE(client->SendEvents(events, Never()).ok()) << n;
    std::vector<std::string> lines = server.EventLines();
    ASSERT_EQ(lines.size(), before + events.size());
    for (size_t i = 0; i < events.size(); i++) ASSERT_EQ(lines[before + i], Encoded(events[i])) << n;
    auto h = server.LastHeaders();
    EXPECT_EQ(h["content-encoding"], "gzip");
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(h["authorization"], "Bearer test-key");
    int64_t wire = server.Stats().event_bytes;
    EXPECT_EQ(h["content-length"], std::to_string(wire));
    if (n > 1) {
      EXPECT_LT(wire, static_cast<int64_t>(body.size() / 4)) << n;
    }
  }
  ASSERT_TRUE(client->SendHeartbeat(Never()).ok());
  EXPECT_EQ(server.LastHeaders().count("content-encoding"), 0u);
  EXPECT_THAT(server.Heartbeats(), ElementsAre(R"({"agent.id":"a1","agent.os":"linux"})"));
}

// The caller's meanwhile comes once per request, when the server can have
// the whole request (it stores it while the caller waits there), and the
// answer is read after it: for a body read out as it is sent, one encoded
// first, and one gzipped.
TEST(ClientTest, MeanwhileComesOnceTheWholeRequestIsOut) {
  struct Case {
    const char* name;
    Built built;
    const char* compression;
  };
  const Case cases[] = {
      {"read out as sent", Built::kInOneRun, "none"},
      {"encoded first", Built::kMemberByMember, "none"},
      {"gzipped", Built::kInOneRun, "gzip"},
  };
  for (const Case& c : cases) {
    EventServer server;
    ASSERT_TRUE(server.started());
    Config cfg = ConfigFor(server);
    cfg.Compression = c.compression;
    auto client = MakeClient(cfg);
    for (int n : {1, 2000}) {
      server.Clear();
      int calls = 0;
      bool stored_meanwhile = false;
      Status s = client->SendEventsThen(Events(n, std::string(100, 'x'), c.built), Never(), [&] {
        ++calls;
        stored_meanwhile = testing::WaitFor([&] { return server.Stats().events == n; });
      });
      EXPECT_TRUE(s.ok()) << c.name << " " << n << ": " << s.message();
      EXPECT_EQ(calls, 1) << c.name << " " << n;
      EXPECT_TRUE(stored_meanwhile) << c.name << " " << n;
    }
  }
}

// The server's body limit meets what goes over the wire: a batch too large
// as JSON can pass compressed, and a compressed one still too large is a
// 413 that the caller can split.
TEST(ClientTest, GzipBodyMeetsTheServersLimitCompressed) {
  EventServer::Options options;
  options.max_body_bytes = 100 * 1000;
  EventServer server(options);
  ASSERT_TRUE(server.started());
  Config plain_cfg = ConfigFor(server);
  Config gzip_cfg = plain_cfg;
  gzip_cfg.Compression = "gzip";
  auto plain = MakeClient(plain_cfg);
  auto gzip = MakeClient(gzip_cfg);
  std::vector<Event> compressible = Events(1000, std::string(200, 'x'));
  EXPECT_TRUE(plain->SendEvents(compressible, Never()).IsTooLarge());
  EXPECT_TRUE(gzip->SendEvents(compressible, Never()).ok());
  // Random hex compresses to about half: 1000 events of 300 digits stay
  // above the limit.
  std::vector<Event> incompressible;
  uint64_t x = 1;
  for (int i = 0; i < 1000; i++) {
    std::string text;
    for (int j = 0; j < 300; j++, x = x * 6364136223846793005u + 1442695040888963407u) text += "0123456789abcdef"[x >> 60];
    Event e = NewEvent("journald", "test");
    e.Set("MESSAGE", JsonValue(text));
    incompressible.push_back(std::move(e));
  }
  Status s = gzip->SendEvents(incompressible, Never());
  EXPECT_TRUE(s.IsTooLarge()) << s.message();
  EXPECT_EQ(server.Stats().events, 1000);
}

TEST(ClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  EventServer server;
  ASSERT_TRUE(server.started());
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto client = MakeClient(ConfigFor(server));
  Status s = client->SendEvents(Events(1), Never());
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(server.EventLines().size(), 1u);
}

TEST(ClientTest, OneCallerReusesOneConnection) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(client->SendEvents(Events(1), Never()).ok());
    ASSERT_TRUE(client->SendHeartbeat(Never()).ok());
  }
  EXPECT_EQ(server.Stats().connections, 1);
}

TEST(ClientTest, StatusBelow300IsSuccessAndOthersNameThePathAndStatusLine) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  for (int code : {200, 201, 204, 299}) {
    server.Fail(code);
    EXPECT_TRUE(client->SendEvents(Events(1), Never()).ok()) << code;
    server.Fail(code);
    EXPECT_TRUE(client->SendHeartbeat(Never()).ok()) << code;
  }
  // The reason phrases are the event server's own.
  struct Case {
    int code;
    const char* status_line;
  } failures[] = {
      {300, "300 Multiple Choice"}, {304, "304 Not Modified"},       {400, "400 Bad Request"},
      {401, "401 Unauthorized"},    {404, "404 Not Found"},          {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
  };
  for (const Case& c : failures) {
    server.Fail(c.code);
    EXPECT_EQ(client->SendEvents(Events(1), Never()).message(),
              std::string("/v1/events: server returned ") + c.status_line);
    server.Fail(c.code);
    EXPECT_EQ(client->SendHeartbeat(Never()).message(),
              std::string("/v1/heartbeat: server returned ") + c.status_line);
  }
  EXPECT_EQ(server.Stats().events, 0);
}

TEST(ClientTest, RequestsThatCannotBeFormedSendNothing) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  std::vector<Event> events = Events(2);
  events[1].Set("ratio", JsonValue(std::numeric_limits<double>::infinity()));
  EXPECT_THAT(client->SendEvents(events, Never()).message(), StartsWith("marshaling 2 events: "));

  // A line break in the key would smuggle in a header of its own.
  Config cfg = ConfigFor(server);
  cfg.APIKey = "key\r\nX-Injected: 1";
  auto bad_key = MakeClient(cfg);
  EXPECT_EQ(bad_key->SendHeartbeat(Never()).message(),
            "Post \"" + server.url() + "/v1/heartbeat\": invalid header field value for \"Authorization\"");

  // A NUL would cut the URL short, sending everything to "/".
  cfg = ConfigFor(server);
  cfg.ServerURL += std::string("/ingest\0/more", 13);
  auto bad_url = MakeClient(cfg);
  EXPECT_EQ(bad_url->SendEvents(Events(1), Never()).message(), "Post \"<invalid URL>\": the URL holds a NUL byte");
  EXPECT_EQ(server.Stats().requests, 0);
}

TEST(ClientTest, WrongKeyIsRejectedByTheServer) {
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server);
  cfg.APIKey = "wrong";
  auto client = MakeClient(cfg);
  EXPECT_EQ(client->SendEvents(Events(1), Never()).message(), "/v1/events: server returned 401 Unauthorized");
}

TEST(ClientTest, TooLargeIsMarkedForTheCallerAndOtherFailuresAreNot) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  for (Built built : {Built::kMemberByMember, Built::kInOneRun}) {
    SCOPED_TRACE(static_cast<int>(built));
    server.Fail(413);
    Status s = client->SendEvents(Events(1, "e", built), Never());
    EXPECT_EQ(s.message(), "/v1/events: server returned 413 Payload Too Large");
    EXPECT_TRUE(s.IsTooLarge());
    for (int code : {400, 414, 500, 503}) {
      server.Fail(code);
      EXPECT_FALSE(client->SendEvents(Events(1, "e", built), Never()).IsTooLarge()) << code;
    }
  }
}

// A server that answers the first POST at once with `code`, before it has
// read more than the body's first piece, and reads the body of every later
// one whole and keeps it.
class EarlyAnswerServer {
 public:
  explicit EarlyAnswerServer(int code) {
    server_.Post("/v1/events", [this, code](const httplib::Request&, httplib::Response& res,
                                            const httplib::ContentReader& content) {
      MutexLock lock(&mu_);
      if (answered_early_) {
        std::string body;
        content([&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
        bodies_.push_back(std::move(body));
        res.status = 200;
        return;
      }
      answered_early_ = true;
      // Stops reading after the first piece.
      content([](const char*, size_t) { return false; });
      res.status = code;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EarlyAnswerServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() {
    MutexLock lock(&mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  bool answered_early_ GUARDED_BY(mu_) = false;
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
};

TEST(ClientTest, BatchSentAgainAfterTheServerAnsweredPartWayThroughArrivesWhole) {
  for (Built built : {Built::kMemberByMember, Built::kInOneRun}) {
    for (int code : {413, 503}) {
      SCOPED_TRACE(code);
      SCOPED_TRACE(static_cast<int>(built));
      EarlyAnswerServer server(code);
      Config cfg;
      cfg.ServerURL = server.url();
      cfg.APIKey = "k";
      auto client = MakeClient(cfg);
      // Far more than the two sockets' buffers hold, so that the answer
      // comes while the body is still being sent.
      std::vector<Event> events = EventsOfBodySize(32 << 20, built);
      std::string body;
      ASSERT_TRUE(EncodeEvents(events, &body).ok());
      EXPECT_THAT(client->SendEvents(events, Never()).message(), HasSubstr(std::to_string(code)));
      ASSERT_TRUE(client->SendEvents(events, Never()).ok());
      std::vector<std::string> got = server.bodies();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0] == body) << got[0].size() << " bytes, not " << body.size();
    }
  }
}

// A server that redirects every POST to /v1/... with `code` to /moved/v1/...
// and, at the new place, answers a GET with 200 as well: a client that
// turned the POST into a GET would seem to have delivered.
class RedirectingServer {
 public:
  explicit RedirectingServer(int code) {
    server_.Post(R"(/v1/(\w+))", [code](const httplib::Request& req, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "/moved" + req.path);
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      MutexLock lock(&mu_);
      seen_.push_back(req.method + " " + req.path + " " + req.body);
      res.status = 200;
    };
    server_.Post(R"(/moved/v1/(\w+))", record);
    server_.Get(R"(/moved/v1/(\w+))", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that is not yet running would not stop it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RedirectingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    MutexLock lock(&mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

TEST(ClientTest, EveryRedirectKeepsThePostAndItsBody) {
  for (Built built : {Built::kMemberByMember, Built::kInOneRun}) {
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(code);
      SCOPED_TRACE(static_cast<int>(built));
      RedirectingServer server(code);
      Config cfg;
      cfg.ServerURL = server.url();
      cfg.APIKey = "k";
      cfg.AgentID = "a1";
      auto client = MakeClient(cfg);
      // Past 64 KiB, which is read out as sent when built in one run.
      std::vector<Event> events = Events(2, std::string(40000, 'e'), built);
      std::string body;
      ASSERT_TRUE(EncodeEvents(events, &body).ok());
      EXPECT_TRUE(client->SendEvents(events, Never()).ok());
      EXPECT_TRUE(client->SendHeartbeat(Never()).ok());
      EXPECT_THAT(server.seen(), ElementsAre("POST /moved/v1/events " + body,
                                             R"(POST /moved/v1/heartbeat {"agent.id":"a1","agent.os":"linux"})"));
    }
  }
}

TEST(ClientTest, UserInfoNeverAppearsWhateverItsCharacters) {
  EventServer server;
  ASSERT_TRUE(server.started());
  server.Stop();
  std::string host_port = server.url().substr(std::string("http://").size());
  // Passwords with the characters that end or split a URL's parts when
  // written unencoded; some of these URLs do not even parse.
  for (const char* password : {"Sup3r/Secret", "Sup3r?Secret", "Sup3r#Secret", "Sup@3rSecret", "Sup3r:Secret",
                               "Sup3r%2FSecret"}) {
    Config cfg = ConfigFor(server);
    cfg.ServerURL = "http://admin:" + std::string(password) + "@" + host_port;
    auto client = MakeClient(cfg);
    for (Status s : {client->SendEvents(Events(1), Never()), client->SendHeartbeat(Never())}) {
      EXPECT_THAT(s.message(), StartsWith("Post \"")) << password;
      EXPECT_THAT(s.message(), Not(HasSubstr("Secret"))) << password << ": " << s.message();
      EXPECT_THAT(s.message(), Not(HasSubstr("Sup"))) << password << ": " << s.message();
      EXPECT_THAT(s.message(), Not(HasSubstr("admin"))) << password << ": " << s.message();
    }
  }
}

TEST(ClientTest, NoResponseNamesMethodAndUrlWithoutUserInfo) {
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server);
  std::string host_port = server.url().substr(std::string("http://").size());
  cfg.ServerURL = "http://agent-user:s3cret@" + host_port + "/p";
  auto client = MakeClient(cfg);

  // Userinfo does not replace the bearer key.
  ASSERT_TRUE(client->SendEvents(Events(1), Never()).ok());
  EXPECT_EQ(server.LastHeaders()["authorization"], "Bearer test-key");

  server.Fail(503);
  EXPECT_EQ(client->SendEvents(Events(1), Never()).message(),
            "/v1/events: server returned 503 Service Unavailable");

  // libcurl sends a request once more, on a fresh connection, when a
  // reused one closes without an answer; both attempts are cut off.
  server.Reset(2);
  Status reset = client->SendEvents(Events(1), Never());
  EXPECT_THAT(reset.message(), StartsWith("Post \"http://" + host_port + "/p/v1/events\": "));

  server.Stop();
  for (Status s : {client->SendEvents(Events(1), Never()), client->SendHeartbeat(Never())}) {
    EXPECT_THAT(s.message(), StartsWith("Post \"http://" + host_port + "/p/v1/"));
    EXPECT_THAT(s.message(), HasSubstr("Couldn't connect"));
    EXPECT_THAT(s.message(), Not(HasSubstr("agent-user")));
    EXPECT_THAT(s.message(), Not(HasSubstr("s3cret")));
  }
}

TEST(ClientTest, UnusableUrlIsTheFacilitysError) {
  Config cfg;
  cfg.ServerURL = "ftp://u:pw@127.0.0.1:1";
  cfg.APIKey = "k";
  // Building the client touches no network, so it succeeds.
  auto client = MakeClient(cfg);
  Status s = client->SendHeartbeat(Never());
  EXPECT_THAT(s.message(), StartsWith("Post \"ftp://127.0.0.1:1/v1/heartbeat\": "));
  EXPECT_THAT(s.message(), Not(HasSubstr("pw")));
}

TEST(ClientTest, RedirectKeepsAuthorizationOnlyOnTheSameHost) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));

  server.Redirect(server.url() + "/moved");
  ASSERT_TRUE(client->SendEvents(Events(1), Never()).ok());
  auto same = server.LastHeaders();
  EXPECT_EQ(same[":path"], "/moved/v1/events");
  EXPECT_EQ(same["authorization"], "Bearer test-key");

  // Same server, other host name: the key stays behind, so the server
  // refuses the request.
  std::string other = "http://localhost:" + std::to_string(server.port());
  server.Redirect(other);
  EXPECT_EQ(client->SendEvents(Events(1), Never()).message(), "/v1/events: server returned 401 Unauthorized");
  auto moved = server.LastHeaders();
  EXPECT_EQ(moved["host"], "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(moved.count("authorization"), 0u);
  EXPECT_EQ(moved["content-type"], "application/json");

  // Same host name, other port.
  EventServer other_port;
  ASSERT_TRUE(other_port.started());
  server.Redirect(other_port.url());
  EXPECT_EQ(client->SendEvents(Events(1), Never()).message(), "/v1/events: server returned 401 Unauthorized");
  EXPECT_EQ(other_port.LastHeaders().count("authorization"), 0u);
  EXPECT_EQ(other_port.Stats().rejected, 1);
}

TEST(ClientTest, NineRedirectsAreFollowedAndATenthFails) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  server.Redirect(server.url(), 9);
  EXPECT_TRUE(client->SendEvents(Events(1), Never()).ok());
  EXPECT_EQ(server.Stats().requests, 10);

  server.Clear();
  server.Redirect(server.url(), 10);
  Status s = client->SendEvents(Events(1), Never());
  EXPECT_THAT(s.message(), StartsWith("Post \"" + server.url() + "/v1/events\": "));
  EXPECT_THAT(s.message(), HasSubstr("redirects"));
  EXPECT_EQ(server.Stats().events, 0);
}

TEST(ClientTest, ConcurrentCallersShareTheClient) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  constexpr int kThreads = 8, kBatches = 25, kPerBatch = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; b++) {
        if (!client->SendEvents(Events(kPerBatch, std::to_string(t) + "-" + std::to_string(b) + "-"), Never())
                 .ok()) {
          failures++;
        }
        if (b % 5 == 0 && !client->SendHeartbeat(Never()).ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> messages;
  for (const JsonValue& e : server.Events()) {
    for (const auto& [key, value] : e.as_object()) {
      if (key == "MESSAGE") messages.insert(value.as_string());
    }
  }
  EXPECT_EQ(messages.size(), size_t{kThreads * kBatches * kPerBatch});
  EventServerStats stats = server.Stats();
  EXPECT_EQ(stats.heartbeats, kThreads * kBatches / 5);
  // Connections are kept and reused: at most one per caller at a time.
  EXPECT_LE(stats.connections, kThreads);
}

// Certificates made once for the TLS tests: two CAs, a server certificate
// for 127.0.0.1 and localhost signed by the first, and a self-signed one
// for another host name.
class ClientTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since making keys and certificates for every test would be slow. The
  // tests read the files through the static helpers and add their own CA files to the same
  // directory.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string d = dir_->path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Signing a request does not carry over extensions by itself, so the names the server
    // certificate is valid for are passed in this file at the signing step.
    dir_->Write("server.ext",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // With set -e the first failing command ends the script and gives its exit status; otherwise
    // only the last command would decide. The script is put between double quotes for sh -c below,
    // so it may hold single quotes but no double ones.
    std::string script =
        "set -e; cd '" + d + "';" +
        "openssl req -x509" + ec + " -keyout ca1.key -out ca1.pem -days 2 -subj /CN=TestCA1;" +
        "openssl req -x509" + ec + " -keyout ca2.key -out ca2.pem -days 2 -subj /CN=TestCA2;" +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1;" +
        "openssl x509 -req -in server.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext;" +
        "openssl req -x509" + ec + " -keyout other.key -out other.pem -days 2"
        " -subj /CN=other.example -addext subjectAltName=DNS:other.example";
    std::string cmd = "sh -c \"" + script + "\" >'" + d + "/openssl.log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir_->Read("openssl.log");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return dir_->Path(name); }
  static std::string Read(const std::string& name) { return dir_->Read(name); }
  static std::string WriteCaFile(const std::string& name, const std::string& content) {
    return dir_->Write(name, content);
  }

  static TempDir* dir_;
};

TempDir* ClientTlsTest::dir_ = nullptr;

// All characters between the markers belong to the base64 alphabet, so this block has to be turned
// down for its content and not for its encoding.
constexpr char kCorruptCertificate[] =
    "-----BEGIN CERTIFICATE-----\nTUlJQm9ndXMgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
// '!' is not a base64 character, so this block already fails when it is decoded, before there is
// any content to look at.
constexpr char kBadBase64Certificate[] =
    "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";

TEST_F(ClientTlsTest, TrustsTheGoodCertificatesOfAMixedFile) {
  EventServer server({.tls_cert = Path("server.pem"), .tls_key = Path("server.key")});
  ASSERT_TRUE(server.started());
  Config cfg = ConfigFor(server);
  cfg.CACertPath = WriteCaFile("mixed.pem", "some words first\n" + Read("ca2.key") +
                                                kCorruptCertificate + "text between\n" +
                                                kBadBase64Certificate + Read("ca2.pem") +
                                                Read("ca1.pem") + "trailing words\n");
  auto client = MakeClient(cfg);
  ASSERT_NE(client, nullptr);
  std::vector<Event> events = Events(2);
  // And a batch read out as it is sent, one byte past libcurl's upload
  // buffer.
  for (Event& e : EventsOfBodySize((2 << 20) + 1, Built::kInOneRun)) events.push_back(std::move(e));
  for (auto [first, last] : {std::pair<size_t, size_t>{0, 2}, {2, events.size()}}) {
    std::vector<Event> batch(events.begin() + static_cast<ptrdiff_t>(first), events.begin() + static_cast<ptrdiff_t>(last));
    Status s = client->SendEvents(batch, Never());
    EXPECT_TRUE(s.ok()) << s.message();
  }
  EXPECT_TRUE(client->SendHeartbeat(Never()).ok());
  std::vector<std::string> lines = server.EventLines();
  ASSERT_EQ(lines.size(), events.size());
  for (size_t i = 0; i < events.size(); i++) ASSERT_EQ(lines[i], Encoded(events[i]));
}

TEST_F(ClientTlsTest, CertificateChecksFailWithoutTheRightRoot) {
  EventServer server({.tls_cert = Path("server.pem"), .tls_key = Path("server.key")});
  ASSERT_TRUE(server.started());
  EventServer other({.tls_cert = Path("other.pem"), .tls_key = Path("other.key")});
  ASSERT_TRUE(other.started());
  struct Case {
    const char* name;
    const EventServer* server;
    std::string ca_file;
    const char* cause;
  } cases[] = {
      // Signed by a CA that is not in the file.
      {"other CA", &server, Path("ca2.pem"), "certificate"},
      // The test CA is not among the system's roots.
      {"system roots", &server, "", "certificate"},
      // Trusted certificate, but issued for another host name.
      {"host name", &other, Path("other.pem"), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    Config cfg = ConfigFor(*c.server);
    cfg.CACertPath = c.ca_file;
    auto client = MakeClient(cfg);
    Status s = client->SendEvents(Events(1), Never());
    EXPECT_THAT(s.message(), StartsWith("Post \"" + c.server->url() + "/v1/events\": ")) << c.name;
    EXPECT_THAT(s.message(), HasSubstr(c.cause)) << c.name;
  }
  EXPECT_EQ(server.Stats().requests, 0);
  EXPECT_EQ(other.Stats().requests, 0);
}

TEST_F(ClientTlsTest, InsecureModeAcceptsASelfSignedCertificateForAnotherHost) {
  EventServer other({.tls_cert = Path("other.pem"), .tls_key = Path("other.key")});
  ASSERT_TRUE(other.started());
  Config cfg = ConfigFor(other);
  cfg.InsecureSkipVerify = true;
  // The file is still read and must hold a certificate, but plays no part.
  cfg.CACertPath = Path("ca2.pem");
  auto client = MakeClient(cfg);
  Status s = client->SendEvents(Events(1), Never());
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(other.EventLines().size(), 1u);
}

TEST_F(ClientTlsTest, RedirectFromHttpsToPlainHttpIsRefused) {
  EventServer tls({.tls_cert = Path("server.pem"), .tls_key = Path("server.key")});
  EventServer plain;
  ASSERT_TRUE(tls.started() && plain.started());
  Config cfg = ConfigFor(tls);
  cfg.CACertPath = Path("ca1.pem");
  auto client = MakeClient(cfg);
  tls.Redirect(plain.url());
  Status s = client->SendEvents(Events(1), Never());
  EXPECT_EQ(s.message(), "Post \"" + tls.url() +
                             "/v1/events\": refused to follow a redirect (307 Temporary Redirect) from https to http");
  EXPECT_EQ(plain.Stats().requests, 0);
}

TEST_F(ClientTlsTest, CaFileErrors) {
  std::string missing = Path("missing/ca.pem");
  // Neither may hang the start or fill memory.
  std::string fifo = Path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "reading ca_cert_path: open " + missing + ": No such file or directory"},
      {dir_->path(), "reading ca_cert_path: read " + dir_->path() + ": Is a directory"},
      {fifo, "reading ca_cert_path: open " + fifo + ": not a regular file"},
      {"/dev/zero", "reading ca_cert_path: open /dev/zero: not a regular file"},
      {WriteCaFile("key-only.pem", Read("ca1.key")),
       "ca_cert_path " + Path("key-only.pem") + ": no valid PEM certificates found"},
      {WriteCaFile("corrupt.pem", std::string(kCorruptCertificate) + kBadBase64Certificate),
       "ca_cert_path " + Path("corrupt.pem") + ": no valid PEM certificates found"},
      {WriteCaFile("empty.pem", ""),
       "ca_cert_path " + Path("empty.pem") + ": no valid PEM certificates found"},
  };
  // The file's errors are the same with verification switched off, so a wrong path does not stay
  // hidden until it is switched on again.
  for (bool insecure : {false, true}) {
    for (const Case& c : cases) {
      Config cfg;
      // Nothing is sent to this address: the error has to come from NewClient, before there is a
      // client to send with.
      cfg.ServerURL = "https://127.0.0.1:1";
      cfg.CACertPath = c.path;
      cfg.InsecureSkipVerify = insecure;
      std::unique_ptr<Client> client;
      EXPECT_EQ(NewClient(cfg, "linux", &client).message(), c.message);
      EXPECT_EQ(client, nullptr);
    }
  }
}

TEST(ClientTest, CancelEndsARequestUnderWayAtOnce) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "events" : "heartbeat");
    server.Hang();
    const int64_t before = server.Stats().requests;
    StopSignal cancel;
    std::thread canceller([&] {
      // Once the server holds the request.
      EXPECT_TRUE(WaitFor([&] { return server.Stats().requests > before; }));
      cancel.Give();
    });
    auto start = std::chrono::steady_clock::now();
    Status s = events ? client->SendEvents(Events(1), cancel) : client->SendHeartbeat(cancel);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(s.message(), "Post \"" + server.url() + (events ? "/v1/events" : "/v1/heartbeat") + "\": cancelled");
    EXPECT_LT(took, std::chrono::seconds(5));
    // Given already, it fails the next request without sending it.
    const int64_t requests = server.Stats().requests;
    EXPECT_EQ(client->SendEvents(Events(1), cancel).message(),
              "Post \"" + server.url() + "/v1/events\": cancelled");
    EXPECT_EQ(server.Stats().requests, requests);
  }
  // The client is still usable with another signal.
  EXPECT_TRUE(client->SendEvents(Events(1), Never()).ok());
}

TEST(ClientSlowTest, ServerThatNeverAnswersFailsAfterFifteenSeconds) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto client = MakeClient(ConfigFor(server));
  server.Hang();
  auto start = std::chrono::steady_clock::now();
  Status s = client->SendEvents(Events(1), Never());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(s.message(), StartsWith("Post \"" + server.url() + "/v1/events\": "));
  EXPECT_THAT(s.message(), HasSubstr("timed out"));
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The client is still usable afterwards.
  EXPECT_TRUE(client->SendEvents(Events(1), Never()).ok());
}

}  // namespace
}  // namespace agent::testing
