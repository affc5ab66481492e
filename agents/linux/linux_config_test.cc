#include "agents/linux/linux_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace agent {
namespace {

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Write(const std::string& content) {
    std::string path = dir_ + "/agent.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string dir_;
};

const char kRequired[] = R"("server_url":"http://s","api_key":"k","agent_id":"a")";

TEST_F(LoadConfigTest, FillsDefaultsAfterTheRequiredKeys) {
  LinuxConfig cfg;
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + "}"), &cfg).ok());
  EXPECT_EQ(cfg.ServerURL, "http://s");
  EXPECT_EQ(cfg.APIKey, "k");
  EXPECT_EQ(cfg.AgentID, "a");
  EXPECT_EQ(cfg.CACertPath, "");
  EXPECT_FALSE(cfg.InsecureSkipVerify);
  EXPECT_EQ(cfg.BatchSize, 100);
  EXPECT_EQ(cfg.BatchIntervalSecs, 5);
  EXPECT_EQ(cfg.HeartbeatIntervalSecs, 30);
  EXPECT_FALSE(cfg.EnableJournald);
  EXPECT_FALSE(cfg.EnableAuditd);
  EXPECT_EQ(cfg.AuditdLogPath, "/var/log/audit/audit.log");
  EXPECT_EQ(cfg.JournalReader, "journalctl");
  EXPECT_EQ(cfg.Compression, "none");
  EXPECT_EQ(cfg.BatchInterval(), std::chrono::seconds(5));
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(30));
}

TEST_F(LoadConfigTest, DecodesEveryKeyByTheRules) {
  struct Case {
    std::string members;  // after the required keys
    int64_t batch_size, batch_interval, heartbeat;
    bool journald, auditd, insecure;
    std::string audit_path, ca;
  };
  const Case cases[] = {
      {"", 100, 5, 30, false, false, false, "/var/log/audit/audit.log", ""},
      {R"("batch_size":1,"batch_interval_seconds":2,"heartbeat_interval_seconds":3)", 1, 2, 3,
       false, false, false, "/var/log/audit/audit.log", ""},
      {R"("batch_size":0,"batch_interval_seconds":-1,"heartbeat_interval_seconds":0)", 100, 5, 30,
       false, false, false, "/var/log/audit/audit.log", ""},
      {R"("batch_size":-5)", 100, 5, 30, false, false, false, "/var/log/audit/audit.log", ""},
      {R"("batch_size":null)", 100, 5, 30, false, false, false, "/var/log/audit/audit.log", ""},
      {R"("enable_journald":true,"enable_auditd":true,"insecure_skip_verify":true)", 100, 5, 30,
       true, true, true, "/var/log/audit/audit.log", ""},
      {R"("auditd_log_path":"")", 100, 5, 30, false, false, false, "/var/log/audit/audit.log", ""},
      {R"("auditd_log_path":"/x/a.log","ca_cert_path":"/ca.pem")", 100, 5, 30, false, false,
       false, "/x/a.log", "/ca.pem"},
      // Keys match without regard to case, with Unicode simple folding.
      {R"("BATCH_SIZE":7,"Enable_Journald":true)", 7, 5, 30, true, false, false,
       "/var/log/audit/audit.log", ""},
      {R"("enable_journald":true,"ENABLE_JOURNALD":false)", 100, 5, 30, false, false, false,
       "/var/log/audit/audit.log", ""},
      {"\"enable_auditd\":true,\"auditd_log_path\":\"/a\",\"AUDITD_LOG_PATH\":\"/b\"", 100, 5, 30,
       false, true, false, "/b", ""},
      // A hyphen selects nothing; unknown keys and comments are ignored.
      {R"("batch-size":7,"comment":"x","nested":{"batch_size":"bad"})", 100, 5, 30, false, false,
       false, "/var/log/audit/audit.log", ""},
      // The last duplicate wins; null leaves the field as it was.
      {R"("batch_size":3,"batch_size":4,"enable_auditd":true,"enable_auditd":null)", 4, 5, 30,
       false, true, false, "/var/log/audit/audit.log", ""},
      {R"("batch_size":9223372036854775807)", 0, 0, 0, false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    std::string body = std::string("{") + kRequired + (c.members.empty() ? "" : ",") + c.members + "}";
    LinuxConfig cfg;
    Status s = loadConfig(Write(body), &cfg);
    if (c.batch_size == 0) {
      EXPECT_FALSE(s.ok());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(cfg.BatchSize, c.batch_size);
    EXPECT_EQ(cfg.BatchIntervalSecs, c.batch_interval);
    EXPECT_EQ(cfg.HeartbeatIntervalSecs, c.heartbeat);
    EXPECT_EQ(cfg.EnableJournald, c.journald);
    EXPECT_EQ(cfg.EnableAuditd, c.auditd);
    EXPECT_EQ(cfg.InsecureSkipVerify, c.insecure);
    EXPECT_EQ(cfg.AuditdLogPath, c.audit_path);
    EXPECT_EQ(cfg.CACertPath, c.ca);
  }
}

TEST_F(LoadConfigTest, FleetSwitchesAreOffUnlessTrue) {
  const struct {
    std::string members;
    bool jitter, retry_after, heartbeat_health;
  } cases[] = {
      {"", false, false, false},
      {R"("retry_jitter":true)", true, false, false},
      {R"("honor_retry_after":true,"heartbeat_health":null)", false, true, false},
      {R"("RETRY_JITTER":true,"Honor_Retry_After":true,"heartbeat_health":true)", true, true, true},
      {R"("retry_jitter":false,"honor_retry_after":false,"heartbeat_health":false)", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    LinuxConfig cfg;
    Status s = loadConfig(Write(std::string("{") + kRequired + (c.members.empty() ? "" : ",") + c.members + "}"), &cfg);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(cfg.RetryJitter, c.jitter);
    EXPECT_EQ(cfg.HonorRetryAfter, c.retry_after);
    EXPECT_EQ(cfg.HeartbeatHealth, c.heartbeat_health);
  }
  LinuxConfig cfg;
  EXPECT_EQ(loadConfig(Write(std::string("{") + kRequired + R"(,"retry_jitter":1})"), &cfg).message(),
            "parsing config " + dir_ + "/agent.json: key retry_jitter: want true or false, got a number");
}

TEST_F(LoadConfigTest, KeysFoldLikeUnicodeSimpleCaseFolding) {
  // U+212A KELVIN SIGN folds to k and U+017F LONG S to s, raw or escaped.
  const std::string bodies[] = {
      "{\"\xC5\xBF" "erver_url\":\"http://s\",\"api_\xE2\x84\xAA" "ey\":\"k\",\"agent_id\":\"a\"}",
      R"({"\u017Ferver_url":"http://s","api_\u212Aey":"k","AGENT_ID":"a"})",
  };
  for (const std::string& body : bodies) {
    LinuxConfig cfg;
    Status s = loadConfig(Write(body), &cfg);
    ASSERT_TRUE(s.ok()) << body << ": " << s.message();
    EXPECT_EQ(cfg.ServerURL, "http://s");
    EXPECT_EQ(cfg.APIKey, "k");
  }
}

TEST_F(LoadConfigTest, FailsWithTheParsingMessage) {
  const std::string wrong[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "1",
      "true",
      "{",
      std::string("{") + kRequired + "} x",
      std::string("{") + kRequired + "}{}",
      std::string("{") + kRequired + R"(,"batch_size":"100"})",
      std::string("{") + kRequired + R"(,"batch_size":1.5})",
      std::string("{") + kRequired + R"(,"batch_interval_seconds":5.0})",
      std::string("{") + kRequired + R"(,"heartbeat_interval_seconds":1e2})",
      std::string("{") + kRequired + R"(,"batch_size":9223372036854775808})",
      std::string("{") + kRequired + R"(,"enable_journald":1})",
      std::string("{") + kRequired + R"(,"enable_auditd":"true"})",
      std::string("{") + kRequired + R"(,"server_url":5})",
      std::string("{") + kRequired + R"(,"ca_cert_path":["x"]})",
      R"({"agent_id":{}})",
  };
  for (const std::string& body : wrong) {
    SCOPED_TRACE(body);
    std::string path = Write(body);
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("parsing config " + path + ": ", 0), 0u) << s.message();
    EXPECT_GT(s.message().size(), ("parsing config " + path + ": ").size());
    EXPECT_EQ(cfg.BatchSize, 0);
    EXPECT_EQ(cfg.ServerURL, "");
  }
}

TEST_F(LoadConfigTest, ASyntaxErrorGivesLineAndColumnWithoutQuotingTheFile) {
  std::string path = Write("{\n  \"server_url\": \"http://s\",\n  \"api_key\": \"secret\"\n  \"agent_id\": \"a\"\n}\n");
  LinuxConfig cfg;
  EXPECT_EQ(loadConfig(path, &cfg).message(),
            "parsing config " + path +
                ": invalid JSON at line 4, column 12: syntax error while parsing object - unexpected string literal; "
                "expected '}'");
  path = Write("{\"api_key\": \"secret");
  EXPECT_EQ(loadConfig(path, &cfg).message(),
            "parsing config " + path +
                ": invalid JSON at line 1, column 20: syntax error while parsing value - invalid string: missing "
                "closing quote");
}

TEST_F(LoadConfigTest, RequiresServerKeyAndAgent) {
  const std::string bodies[] = {
      "null",
      "{}",
      R"({"server_url":"http://s","api_key":"k"})",
      R"({"server_url":"http://s","api_key":"k","agent_id":""})",
      R"({"server_url":"http://s","api_key":"k","agent_id":null})",
      R"({"server-url":"http://s","api_key":"k","agent_id":"a"})",
      R"({"server_url":"","api_key":"k","agent_id":"a","batch_size":7})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    std::string path = Write(body);
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "config " + path + ": server_url, api_key, and agent_id are all required");
    EXPECT_EQ(cfg.BatchSize, 0);  // no default filled in
  }
}

TEST_F(LoadConfigTest, BlankTextsCountAsPresent) {
  LinuxConfig cfg;
  ASSERT_TRUE(loadConfig(Write(R"({"server_url":"http://s","api_key":" ","agent_id":" "})"), &cfg).ok());
  EXPECT_EQ(cfg.AgentID, " ");
  EXPECT_EQ(cfg.APIKey, " ");
  // A blank URL is present too, but reaches no server.
  std::string path = Write(R"({"server_url":" ","api_key":"k","agent_id":"a"})");
  EXPECT_EQ(loadConfig(path, &cfg).message().rfind("config " + path + ": server_url is not a valid URL (", 0), 0u);
}

TEST_F(LoadConfigTest, RejectsSettingsBeyondTheirBounds) {
  struct Case {
    std::string member;
    std::string message;
  };
  const Case cases[] = {
      {R"("batch_size":1000001)", "batch_size must be at most 1000000"},
      {R"("batch_interval_seconds":31536001)", "batch_interval_seconds must be at most 31536000"},
      {R"("heartbeat_interval_seconds":9223372036854775807)",
       "heartbeat_interval_seconds must be at most 31536000"},
  };
  for (const Case& c : cases) {
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    EXPECT_EQ(s.message(), "config " + path + ": " + c.message);
  }
  LinuxConfig cfg;
  EXPECT_TRUE(loadConfig(Write(std::string("{") + kRequired + R"(,"batch_size":1000000,"batch_interval_seconds":31536000})"), &cfg).ok());
}

TEST_F(LoadConfigTest, WrongKindSaysWhatWasWantedAndWhatCame) {
  struct Case {
    std::string member;
    std::string cause;
  };
  const Case cases[] = {
      {R"("enable_journald":1)", "key enable_journald: want true or false, got a number"},
      {R"("insecure_skip_verify":0.5)", "key insecure_skip_verify: want true or false, got a number"},
      {R"("batch_size":1.5)", "key batch_size: want an integer, got a number that is not a 64-bit integer"},
      {R"("batch_max_bytes":true)", "key batch_max_bytes: want an integer, got a boolean"},
      {R"("agent_id":7)", "key agent_id: want a string, got a number"},
  };
  for (const Case& c : cases) {
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    EXPECT_EQ(loadConfig(path, &cfg).message(), "parsing config " + path + ": " + c.cause);
  }
}

TEST_F(LoadConfigTest, ByteLimitsHaveDefaultsAndTheBatchFitsTheBuffer) {
  struct Case {
    std::string members;
    int64_t buffer, batch;
    std::string error;  // after "config <path>: "
  };
  const Case cases[] = {
      {"", 16 << 20, 4 << 20, ""},
      {R"("buffer_max_bytes":0,"batch_max_bytes":-1)", 16 << 20, 4 << 20, ""},
      {R"("buffer_max_bytes":1000,"batch_max_bytes":1)", 1000, 1, ""},
      // Unset, the batch limit follows a smaller buffer down.
      {R"("buffer_max_bytes":1048576)", 1 << 20, 1 << 20, ""},
      {R"("batch_max_bytes":16777216)", 16 << 20, 16 << 20, ""},
      {R"("buffer_max_bytes":1099511627776,"batch_max_bytes":1099511627776)", int64_t{1} << 40,
       int64_t{1} << 40, ""},
      {R"("batch_max_bytes":16777217)", 0, 0, "batch_max_bytes must be at most 16777216"},
      {R"("buffer_max_bytes":1000,"batch_max_bytes":1001)", 0, 0, "batch_max_bytes must be at most 1000"},
      {R"("buffer_max_bytes":1099511627777)", 0, 0, "buffer_max_bytes must be at most 1099511627776"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    std::string path = Write(std::string("{") + kRequired + (c.members.empty() ? "" : ",") + c.members + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), "config " + path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(cfg.BufferMaxBytes, c.buffer);
    EXPECT_EQ(cfg.BatchMaxBytes, c.batch);
  }
}

TEST_F(LoadConfigTest, RefusesControlCharactersWithoutEchoingTheValue) {
  // As JSON escapes, so that the file itself stays valid JSON; C1 (next
  // line, CSI) and the Unicode line and paragraph separators also as the
  // raw UTF-8 a file may hold.
  const char* controls[] = {"\\u0000", "\\n",     "\\r",     "\\t",     "\\u001b",     "\\u007f", "\\u0080",
                            "\\u0085", "\\u009b", "\\u009f", "\\u2028", "\\u2029", "\xc2\x85", "\xe2\x80\xa8"};
  const char* keys[] = {"server_url", "api_key", "agent_id"};
  for (const char* key : keys) {
    for (const char* control : controls) {
      std::string members = R"("server_url":"http://s","api_key":"k","agent_id":"a",")" + std::string(key) +
                            R"(":"http://secret)" + control + R"(tail")";
      SCOPED_TRACE(members);
      std::string path = Write("{" + members + "}");
      LinuxConfig cfg;
      Status s = loadConfig(path, &cfg);
      EXPECT_EQ(s.message(), "config " + path + ": " + key + " holds a control character");
      EXPECT_EQ(cfg.ServerURL, "");
    }
  }
}

TEST_F(LoadConfigTest, RefusesAServerUrlWithUserInfoOrThatDoesNotParseWithoutEchoingIt) {
  struct Case {
    std::string url;
    std::string why;
  };
  const std::string kAt =
      "holds '@': a user name or password does not belong in it (the key goes in api_key; write a "
      "literal @ as %40)";
  const Case cases[] = {
      {"http://admin:Sup3r/Secret@host:8080", kAt},
      {"http://admin:Sup3r?Secret@host", kAt},
      {"http://admin:Sup3r#Secret@host", kAt},
      {"http://admin:Sup@3rSecret@host", kAt},
      {"http://admin:Sup3r:Secret@host/ingest", kAt},
      {"http://Secret@host", kAt},
      {"http://host/Sup3r@Secret", kAt},
      {"http://host:Sup3rSecret/", "is not a valid URL (Port number was not a decimal number between 0 and 65535)"},
      {"http://host/Sup3r Secret", "is not a valid URL (Bad path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string path = Write(R"({"server_url":")" + c.url + R"(","api_key":"k","agent_id":"a"})");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    EXPECT_EQ(s.message(), "config " + path + ": server_url " + c.why);
    EXPECT_EQ(s.message().find("Secret"), std::string::npos);
  }
  // Encoded, the same characters are part of an ordinary URL; a URL without
  // a scheme is read as http, as libcurl reads it.
  for (const char* url : {"http://host/Sup3r%40Secret?q=%2F#f", "https://[::1]:8443/ingest/", "127.0.0.1:8080"}) {
    LinuxConfig cfg;
    Status s = loadConfig(Write(R"({"server_url":")" + std::string(url) + R"(","api_key":"k","agent_id":"a"})"), &cfg);
    EXPECT_TRUE(s.ok()) << url << ": " << s.message();
    EXPECT_EQ(cfg.ServerURL, url);
  }
}

TEST_F(LoadConfigTest, JournalReaderIsJournalctlOrNative) {
  struct Case {
    std::string member;
    std::string reader;  // empty: the load fails
    std::string message;
  };
  const Case cases[] = {
      {R"("journal_reader":"journalctl")", "journalctl", ""},
      {R"("journal_reader":"native")", "native", ""},
      {R"("JOURNAL_READER":"native")", "native", ""},
      {R"("journal_reader":"")", "journalctl", ""},
      {R"("journal_reader":null)", "journalctl", ""},
      {R"("journal_reader":"Native")", "", R"(journal_reader must be "journalctl" or "native")"},
      {R"("journal_reader":"sd-journal")", "", R"(journal_reader must be "journalctl" or "native")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.reader.empty()) {
      EXPECT_EQ(s.message(), "config " + path + ": " + c.message);
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(cfg.JournalReader, c.reader);
    }
  }
  LinuxConfig cfg;
  Status s = loadConfig(Write(std::string("{") + kRequired + R"(,"journal_reader":true})"), &cfg);
  EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << s.message();
}

TEST_F(LoadConfigTest, AuditdFormatIsRecordsOrEvents) {
  struct Case {
    std::string member;
    std::string format;  // empty: the load fails with the message
  };
  const std::string message = R"(auditd_format must be "records" or "events")";
  const Case cases[] = {
      {"", "records"},
      {R"("auditd_format":"records")", "records"},
      {R"("auditd_format":"events")", "events"},
      {R"("AUDITD_FORMAT":"events")", "events"},
      {R"("auditd_format":"")", "records"},
      {R"("auditd_format":null)", "records"},
      {R"("auditd_format":"Events")", ""},
      {R"("auditd_format":"event")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string path = Write(std::string("{") + kRequired + (c.member.empty() ? "" : ",") + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.format.empty()) {
      EXPECT_EQ(s.message(), "config " + path + ": " + message);
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(cfg.AuditdFormat, c.format);
    }
  }
  LinuxConfig cfg;
  Status s = loadConfig(Write(std::string("{") + kRequired + R"(,"auditd_format":1})"), &cfg);
  EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << s.message();
}

TEST_F(LoadConfigTest, CompressionIsNoneOrGzip) {
  struct Case {
    std::string member;
    std::string compression;  // empty: the load fails with the message
  };
  const std::string message = R"(compression must be "none" or "gzip")";
  const Case cases[] = {
      {R"("compression":"gzip")", "gzip"},
      {R"("compression":"none")", "none"},
      {R"("Compression":"gzip")", "gzip"},
      {R"("compression":"")", "none"},
      {R"("compression":null)", "none"},
      {R"("compression":"GZIP")", ""},
      {R"("compression":"deflate")", ""},
      {R"("compression":"gzip ")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.compression.empty()) {
      EXPECT_EQ(s.message(), "config " + path + ": " + message);
    } else {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(cfg.Compression, c.compression);
    }
  }
  for (const char* value : {"true", "1", R"(["gzip"])"}) {
    LinuxConfig cfg;
    Status s = loadConfig(Write(std::string("{") + kRequired + R"(,"compression":)" + value + "}"), &cfg);
    EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << value << ": " << s.message();
  }
}

TEST_F(LoadConfigTest, ClientSettingsAreCheckedWithoutEchoingSecrets) {
  struct Case {
    std::string members;
    std::string message;  // empty: loads
  };
  const Case cases[] = {
      {R"("client_cert_path":"/c.pem","client_key_path":"/c.key")", ""},
      {R"("client_cert_path":"/c.pem")", "client_cert_path and client_key_path go together"},
      {R"("client_key_path":"/c.key")", "client_cert_path and client_key_path go together"},
      {R"("headers":{"X-Tenant":"blue","X-Route":""})", ""},
      {R"("headers":{})", ""},
      {R"("headers":{"authorization":"Bearer secret"})", R"(headers: header "authorization" is set by the agent itself)"},
      {R"("headers":{"Content-Type":"text/plain"})", R"(headers: header "Content-Type" is set by the agent itself)"},
      {R"("headers":{"CONTENT-LENGTH":"5"})", R"(headers: header "CONTENT-LENGTH" is set by the agent itself)"},
      {R"("headers":{"Content-Encoding":"br"})", R"(headers: header "Content-Encoding" is set by the agent itself)"},
      {R"("headers":{"Host":"elsewhere"})", R"(headers: header "Host" is set by the agent itself)"},
      {R"("headers":{"Transfer-Encoding":"chunked"})",
       R"(headers: header "Transfer-Encoding" is set by the agent itself)"},
      {R"("headers":{"X-A":"one\r\nX-Forged: two"})", R"(headers: the value of header "X-A" holds a control character)"},
      {R"("headers":{"X-A":"tab\there"})", R"(headers: the value of header "X-A" holds a control character)"},
      {R"("headers":{"X A":"v"})", R"(headers: header name "X A" is not a valid HTTP header name)"},
      {R"("headers":{"X-A:":"v"})", R"(headers: header name "X-A:" is not a valid HTTP header name)"},
      {R"("headers":{"":"v"})", R"(headers: header name "" is not a valid HTTP header name)"},
      {R"("headers":{"X-A":"1","x-a":"2"})", R"(headers: header "x-a" is given twice)"},
      {R"("proxy_url":"http://proxy.example:3128")", ""},
      {R"("proxy_url":"http://user:p%40ss@proxy.example:3128")", ""},
      {R"("proxy_url":"")", ""},
      {R"("proxy_url":"https://user:secret@proxy.example:3128")", "proxy_url must be an http:// URL"},
      {R"("proxy_url":"proxy.example:3128")", "proxy_url must be an http:// URL"},
      {R"("proxy_url":"socks5://proxy.example:1080")", "proxy_url must be an http:// URL"},
      {R"("proxy_url":"http://user:secret@proxy.example:3128/path")",
       "proxy_url must name only the proxy (no path, query or fragment)"},
      {R"("proxy_url":"http://proxy.example:3128?secret")",
       "proxy_url must name only the proxy (no path, query or fragment)"},
      {R"("proxy_url":"http://user:sec\nret@proxy.example")", "proxy_url holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    std::string path = Write(std::string("{") + kRequired + "," + c.members + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), "config " + path + ": " + c.message);
      EXPECT_EQ(s.message().find("secret"), std::string::npos);
    }
  }
  LinuxConfig cfg;
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired +
                               R"(,"headers":{"X-B":"2","X-A":"1"},"client_cert_path":"/c","client_key_path":"/k",)"
                               R"("proxy_url":"http://p:1"})"),
                         &cfg)
                  .ok());
  // In the file's order.
  EXPECT_EQ(cfg.Headers, (std::vector<std::pair<std::string, std::string>>{{"X-B", "2"}, {"X-A", "1"}}));
  EXPECT_EQ(cfg.ClientCertPath, "/c");
  EXPECT_EQ(cfg.ClientKeyPath, "/k");
  EXPECT_EQ(cfg.ProxyURL, "http://p:1");
  for (const char* members : {R"("headers":["X-A: 1"])", R"("headers":{"X-A":1})", R"("headers":"X-A: 1")",
                              R"("proxy_url":true)", R"("client_cert_path":1)"}) {
    Status s = loadConfig(Write(std::string("{") + kRequired + "," + members + "}"), &cfg);
    EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << members << ": " << s.message();
  }
  EXPECT_EQ(loadConfig(Write(std::string("{") + kRequired + R"(,"headers":{"X-A":1}})"), &cfg).message(),
            "parsing config " + dir_ + "/agent.json: key headers.X-A: want a string, got a number");
}

TEST_F(LoadConfigTest, ListsTheKeysItIgnores) {
  LinuxConfig cfg;
  std::vector<std::string> unknown;
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired +
                               R"(,"compresion":"gzip","Batch_Size":5,"batch-size":7,"comment":null})"),
                         &cfg, &unknown)
                  .ok());
  EXPECT_EQ(unknown, (std::vector<std::string>{"compresion", "batch-size", "comment"}));
  EXPECT_EQ(cfg.BatchSize, 5);
}

TEST_F(LoadConfigTest, MetricsAddressIsHostColonPortOrAbsent) {
  const std::string kForm =
      R"(metrics_address must be "host:port" with a host name or IPv4 address and a port from 0 to 65535, )"
      R"(such as "127.0.0.1:9464")";
  struct Case {
    std::string member;
    std::string address;  // what loads
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {R"("metrics_address":null)", "", true},
      {R"("metrics_address":"")", "", true},
      {R"("metrics_address":"127.0.0.1:9464")", "127.0.0.1:9464", true},
      {R"("METRICS_ADDRESS":"localhost:65535")", "localhost:65535", true},
      {R"("metrics_address":"metrics-host.example:0")", "metrics-host.example:0", true},
      {R"("metrics_address":"127.0.0.1")", "", false},
      {R"("metrics_address":"9464")", "", false},
      {R"("metrics_address":":9464")", "", false},
      {R"("metrics_address":"127.0.0.1:")", "", false},
      {R"("metrics_address":"127.0.0.1:65536")", "", false},
      {R"("metrics_address":"127.0.0.1:009464")", "", false},
      {R"("metrics_address":"127.0.0.1:94x")", "", false},
      {R"("metrics_address":"127.0.0.1:-1")", "", false},
      // The resolver's shorthands for 127.0.0.1 hide where the listener is.
      {R"("metrics_address":"2130706433:0")", "", false},
      {R"("metrics_address":"127.1:9464")", "", false},
      {R"("metrics_address":"0x7f.0.0.1:9464")", "", false},
      {R"("metrics_address":"0177.0.0.1:9464")", "", false},
      {R"("metrics_address":"0.0.0.0:9464")", "0.0.0.0:9464", true},
      {R"("metrics_address":"[::1]:9464")", "", false},
      // A list, or a civetweb port option, would open more than asked.
      {R"("metrics_address":"127.0.0.1:9464,0.0.0.0:9465")", "", false},
      {R"("metrics_address":"127.0.0.1:9464s")", "", false},
      {R"("metrics_address":"127.0.0.1 :9464")", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string path = Write(std::string("{") + kRequired + (c.member.empty() ? "" : ",") + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(cfg.MetricsAddress, c.address);
    } else {
      EXPECT_EQ(s.message(), "config " + path + ": " + kForm);
    }
  }
  LinuxConfig cfg;
  Status s = loadConfig(Write(std::string("{") + kRequired + R"(,"metrics_address":9464})"), &cfg);
  EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << s.message();
}

TEST_F(LoadConfigTest, SelectionListsAndTheRecordTime) {
  LinuxConfig cfg;
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + "}"), &cfg).ok());
  EXPECT_TRUE(cfg.AuditdExcludeTypes.empty());
  EXPECT_TRUE(cfg.AuditdExcludeKeys.empty());
  EXPECT_TRUE(cfg.AuditdExcludeExecutables.empty());
  EXPECT_TRUE(cfg.ExcludeFields.empty());
  EXPECT_FALSE(cfg.TimestampFromRecord);

  const std::string members =
      R"("auditd_exclude_types":["PROCTITLE","CRED_REFR","UNKNOWN[1334]"],"auditd_exclude_keys":["noisy","a b"],)"
      R"("Auditd_Exclude_Executables":["/usr/sbin/cron"],"exclude_fields":["_CMDLINE","AuditRaw"],)"
      R"("timestamp_from_record":true)";
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + "," + members + "}"), &cfg).ok());
  EXPECT_EQ(cfg.AuditdExcludeTypes, (std::vector<std::string>{"PROCTITLE", "CRED_REFR", "UNKNOWN[1334]"}));
  EXPECT_EQ(cfg.AuditdExcludeKeys, (std::vector<std::string>{"noisy", "a b"}));
  EXPECT_EQ(cfg.AuditdExcludeExecutables, (std::vector<std::string>{"/usr/sbin/cron"}));
  EXPECT_EQ(cfg.ExcludeFields, (std::vector<std::string>{"_CMDLINE", "AuditRaw"}));
  EXPECT_TRUE(cfg.TimestampFromRecord);

  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + R"(,"exclude_fields":null,"auditd_exclude_keys":[]})"),
                         &cfg)
                  .ok());
  EXPECT_TRUE(cfg.ExcludeFields.empty());
  EXPECT_TRUE(cfg.AuditdExcludeKeys.empty());
}

TEST_F(LoadConfigTest, SelectionListsRefuseBadItemsByTheirPlace) {
  struct Case {
    std::string member;
    std::string message;  // after "config <path>: "; empty: a parsing error
  };
  std::string many = R"("auditd_exclude_keys":[)";
  for (size_t i = 0; i <= kMaxListItems; ++i) many += std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) + "\"";
  many += "]";
  const Case cases[] = {
      {R"("auditd_exclude_types":"PROCTITLE")", ""},
      {R"("auditd_exclude_types":["PROCTITLE",1])", ""},
      {R"("exclude_fields":{"a":"b"})", ""},
      {R"("timestamp_from_record":"yes")", ""},
      {many, "auditd_exclude_keys holds more than 256 items"},
      {R"("auditd_exclude_types":["PROCTITLE",""])", "auditd_exclude_types[1] is empty"},
      {R"("auditd_exclude_types":["proctitle"])",
       R"(auditd_exclude_types[0] "proctitle" is not a record type's name (capitals, digits and underscores, as in "PROCTITLE"))"},
      {R"("auditd_exclude_types":["SYSCALL "])",
       R"(auditd_exclude_types[0] "SYSCALL " is not a record type's name (capitals, digits and underscores, as in "PROCTITLE"))"},
      {R"("auditd_exclude_keys":["a\nb"])", "auditd_exclude_keys[0] holds a control character"},
      {R"("auditd_exclude_keys":[")" + std::string(kMaxListItemBytes + 1, 'k') + R"("])",
       "auditd_exclude_keys[0] is longer than 1024 bytes"},
      {R"("auditd_exclude_executables":["cron"])", R"(auditd_exclude_executables[0] "cron" is not an absolute path)"},
      {R"("auditd_exclude_executables":["/)" + std::string(kMaxPathBytes, 'p') + R"("])",
       "auditd_exclude_executables[0] is longer than 4096 bytes"},
      {R"("exclude_fields":["_CMDLINE","\u0085"])", "exclude_fields[1] holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member.substr(0, 80));
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    Status s = loadConfig(path, &cfg);
    if (c.message.empty()) {
      EXPECT_EQ(s.message().rfind("parsing config ", 0), 0u) << s.message();
    } else {
      EXPECT_EQ(s.message(), "config " + path + ": " + c.message);
    }
  }
  // A long path is fine up to the bound.
  LinuxConfig cfg;
  EXPECT_TRUE(loadConfig(Write(std::string("{") + kRequired + R"(,"auditd_exclude_executables":["/)" +
                               std::string(kMaxPathBytes - 1, 'p') + R"("]})"),
                         &cfg)
                  .ok());
}

TEST_F(LoadConfigTest, TheAgentsOwnMembersCannotBeLeftOut) {
  for (const char* own : {"@timestamp", "Channel", "Provider", "agent.id", "agent.os", "Computer"}) {
    SCOPED_TRACE(own);
    std::string path =
        Write(std::string("{") + kRequired + R"(,"exclude_fields":["AuditRaw",")" + own + R"("]})");
    LinuxConfig cfg;
    EXPECT_EQ(loadConfig(path, &cfg).message(), "config " + path + ": exclude_fields[1] \"" + own +
                                                    "\" is one of the agent's own members, which every event keeps");
  }
  // Names differ from them by case: a record's own member of that name.
  LinuxConfig cfg;
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + R"(,"exclude_fields":["computer","CHANNEL"]})"), &cfg)
                  .ok());
  EXPECT_EQ(cfg.ExcludeFields, (std::vector<std::string>{"computer", "CHANNEL"}));
}

TEST_F(LoadConfigTest, FailsWithTheReadingMessage) {
  LinuxConfig cfg;
  std::string missing = dir_ + "/missing.json";
  Status s = loadConfig(missing, &cfg);
  EXPECT_EQ(s.message(), "reading config " + missing + ": open " + missing + ": No such file or directory");
  EXPECT_EQ(s.sys_errno(), ENOENT);

  s = loadConfig(dir_, &cfg);
  EXPECT_EQ(s.message(), "reading config " + dir_ + ": read " + dir_ + ": Is a directory");
}


TEST_F(LoadConfigTest, JournalSelectionKeysAreReadAndUnitNamesCompleted) {
  std::string path = Write(std::string("{") + kRequired +
                           R"(,"journal_units":["ssh","cron.service","user.slice","foo.bar"],)"
                           R"("journal_identifiers":["sudo","CRON"],"journal_priority":"warning",)"
                           R"("journal_include_matches":["_TRANSPORT=syslog","_UID=0"],)"
                           R"("journal_exclude_matches":["PRIORITY=7","MESSAGE="],"JOURNAL_NAMESPACE":"apps"})");
  LinuxConfig cfg;
  std::vector<std::string> unknown;
  ASSERT_TRUE(loadConfig(path, &cfg, &unknown).ok());
  EXPECT_THAT(unknown, ::testing::IsEmpty());
  EXPECT_THAT(cfg.Journal.units, ::testing::ElementsAre("ssh.service", "cron.service", "user.slice", "foo.bar.service"));
  EXPECT_THAT(cfg.Journal.identifiers, ::testing::ElementsAre("sudo", "CRON"));
  EXPECT_EQ(cfg.Journal.priority, 4);
  EXPECT_THAT(cfg.Journal.include_matches, ::testing::ElementsAre("_TRANSPORT=syslog", "_UID=0"));
  EXPECT_THAT(cfg.Journal.exclude_matches, ::testing::ElementsAre("PRIORITY=7", "MESSAGE="));
  EXPECT_EQ(cfg.Journal.journal_namespace, "apps");

  for (const auto& [member, level] : {std::pair{R"("journal_priority":0)", 0}, std::pair{R"("journal_priority":7)", 7},
                                      std::pair{R"("journal_priority":"3")", 3},
                                      std::pair{R"("journal_priority":"debug")", 7},
                                      std::pair{R"("journal_priority":null)", -1}}) {
    ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + "," + member + "}"), &cfg).ok()) << member;
    EXPECT_EQ(cfg.Journal.priority, level) << member;
  }
  ASSERT_TRUE(loadConfig(Write(std::string("{") + kRequired + "}"), &cfg).ok());
  EXPECT_FALSE(cfg.Journal.Narrows());
  EXPECT_EQ(cfg.Journal.Describe(), "every entry");
}

TEST_F(LoadConfigTest, JournalSelectionRefusesBadValuesWithClearMessages) {
  const std::string many = [] {
    std::string list;
    for (int i = 0; i < 257; ++i) list += std::string(i == 0 ? "" : ",") + "\"id" + std::to_string(i) + "\"";
    return list;
  }();
  const std::string priority =
      "journal_priority must be a level from \"emerg\" (0) to \"debug\" (7): emerg, alert, crit, err, warning, "
      "notice, info, debug, or its number";
  const std::string field =
      "must be FIELD=VALUE with FIELD a journal field name (capitals, digits and underscores, not starting with a "
      "digit, at most 64)";
  struct Case {
    std::string member;
    std::string message;  // after "config <path>: ", or "parsing config <path>: " when parsing
    bool parsing;
  } cases[] = {
      {R"("journal_units":"ssh.service")", "key journal_units: want an array of strings, got a string", true},
      {R"("journal_identifiers":["a",7])", "key journal_identifiers[1]: want a string, got a number", true},
      {R"("journal_priority":8)", priority, true},
      {R"("journal_priority":-1)", priority, true},
      {R"("journal_priority":"warn")", priority, true},
      {R"("journal_priority":2.5)", priority, true},
      {R"("journal_priority":true)", priority, true},
      {R"("journal_namespace":["a"])", "key journal_namespace: want a string, got an array", true},
      {R"("journal_identifiers":[)" + many + "]", "journal_identifiers holds 257 items; at most 256 are allowed",
       false},
      {R"("journal_units":["ssh.service",""])", "journal_units: item 2 is empty", false},
      {R"("journal_identifiers":[")" + std::string(1025, 'x') + R"("])",
       "journal_identifiers: item 1 is longer than 1024 bytes", false},
      {R"("journal_identifiers":["a\nb"])", "journal_identifiers: item 1 holds a control character", false},
      {R"("journal_include_matches":["_UID=0","message=x"])",
       "journal_include_matches: item 2 (\"message=x\") " + field, false},
      {R"("journal_exclude_matches":["PRIORITY"])", "journal_exclude_matches: item 1 (\"PRIORITY\") " + field, false},
      {R"("journal_exclude_matches":["1ABC=x"])", "journal_exclude_matches: item 1 (\"1ABC=x\") " + field, false},
      {R"("journal_exclude_matches":["=x"])", "journal_exclude_matches: item 1 (\"=x\") " + field, false},
      {R"("journal_units":["ssh*"])",
       "journal_units: item 1 (\"ssh*\") is not a unit name (no patterns, slashes or blanks)", false},
      {R"("journal_units":["a/b.service"])",
       "journal_units: item 1 (\"a/b.service\") is not a unit name (no patterns, slashes or blanks)", false},
      {R"("journal_namespace":"../x")",
       "journal_namespace must be a journal namespace's name: letters, digits, '_', '-' and '.', not starting with "
       "'.', at most 64",
       false},
      {R"("journal_namespace":"*")",
       "journal_namespace must be a journal namespace's name: letters, digits, '_', '-' and '.', not starting with "
       "'.', at most 64",
       false},
  };
  for (const Case& c : cases) {
    std::string path = Write(std::string("{") + kRequired + "," + c.member + "}");
    LinuxConfig cfg;
    EXPECT_EQ(loadConfig(path, &cfg).message(), (c.parsing ? "parsing config " : "config ") + path + ": " + c.message)
        << c.member.substr(0, 80);
  }
}

}  // namespace
}  // namespace agent
