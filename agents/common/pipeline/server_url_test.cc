/*
 * Runs tables of URLs through the redaction, the server URL check and the warnings, comparing
 * whole result strings. Rows that fail to parse depend on how libcurl splits a URL, and one group
 * also on libcurl's own error wording, so these expectations are tied to the library's behaviour
 * as well as to the code under test. CheckProxyURL is not exercised here.
 */
#include "agents/common/pipeline/server_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

TEST(RedactURLTest, DropsTheUserPartWhateverItsCharacters) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/events", "http://127.0.0.1:8080/v1/events"},
      {"https://h//v1/events", "https://h//v1/events"},
      {"http://h/a/../v1/events?x=1#f", "http://h/a/../v1/events?x=1#f"},
      {"http://u:p@h:81/ingest/v1/events", "http://h:81/ingest/v1/events"},
      {"http://u:p:q@h/v1/events", "http://h/v1/events"},
      {"http://u;opts@h/v1/events", "http://h/v1/events"},
      {"http://u:%2F%40@h/v1/events", "http://h/v1/events"},
      // A scheme is guessed as libcurl guesses it for a request.
      {"127.0.0.1:8080/v1/events", "http://127.0.0.1:8080/v1/events"},
      // Unencoded, '/', '?' and '#' end the user part early: these do not
      // parse, or leave an '@' behind where the parser saw a path.
      {"http://u:p/w@h/v1/events", "<invalid URL>"},
      {"http://u:p?w@h/v1/events", "<invalid URL>"},
      {"http://u:p#w@h/v1/events", "<invalid URL>"},
      {"http://u:p@w@h/v1/events", "<invalid URL>"},
      {"http://u:1234/w@h/v1/events", "<URL withheld: it holds '@'>"},
      {std::string("http://h/v1\0/events", 19), "<invalid URL>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.shown) << c.url;
}

TEST(CheckServerURLTest, RefusesWhatCannotReachTheServerSafely) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  // Must match the text in CheckServerURL character for character; change both together.
  const std::string kAt =
      "holds '@': a user name or password does not belong in it (the key goes in api_key; write a "
      "literal @ as %40)";
  // The row with \x9b is split into two literals because a hex escape takes every hex digit that
  // follows, and would swallow the 31. The multi-byte rows show that the control character check
  // looks beyond single ASCII bytes.
  const Case cases[] = {
      {"http://127.0.0.1:8080", ""},
      {"https://events.example/ingest/", ""},
      {"http://h/%40", ""},
      {"events.example:8080", ""},
      {"http://u:p@h", kAt},
      {"http://h/a@b", kAt},
      {"http://h:port", "is not a valid URL (Port number was not a decimal number between 0 and 65535)"},
      {"", "is not a valid URL (No host part in the URL)"},
      {std::string("http://h\0x", 10), "holds a control character"},
      {"http://h/\r\nX: 1", "holds a control character"},
      {"http://h/\x7f", "holds a control character"},
      {"http://h/\xc2\x85", "holds a control character"},
      {"http://h/\xc2\x9b" "31m", "holds a control character"},
      {"http://h/\xe2\x80\xa8", "holds a control character"},
      {"http://h/\xe2\x80\xa9", "holds a control character"},
  };
  // For accepted rows this relies on a default Status having an empty message.
  for (const Case& c : cases) EXPECT_EQ(CheckServerURL(c.url).message(), c.error) << c.url;
}

TEST(ServerURLTest, WarningsForWhatIsLikelyNotMeant) {
  const std::string kSlash = R"(ends in "/": the events go to "//v1/events", which a server may not route)";
  const std::string kQuery = R"(has a query ("?..."): the endpoints' paths are appended to the query, not to the path)";
  const std::string kFragment = R"(has a fragment ("#..."): the endpoints' paths are appended to it and never sent)";
  // "ingest?x=1/" ends in a slash and "?a#b" has a query too, yet each yields one text, since the
  // first match wins. The row with a token also pins that the text does not quote the URL.
  const struct {
    std::string url;
    std::vector<std::string> warnings;
  } cases[] = {
      {"https://events.example", {}},
      {"https://events.example/ingest", {}},
      {"https://events.example/", {kSlash}},
      {"https://events.example/ingest/", {kSlash}},
      {"https://events.example/?token=secret", {kQuery}},
      {"https://events.example/ingest?x=1/", {kQuery}},
      {"https://events.example/#top", {kFragment}},
      {"https://events.example/?a#b", {kFragment}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerURLWarnings(c.url), c.warnings) << c.url;
}

}  // namespace
}  // namespace agent
