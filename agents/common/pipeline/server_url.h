// The event server's URL: checked once at start-up, and shown in messages
// without any user name or password.
//
// Both take the URL apart with libcurl's URL parser, with the rules libcurl
// applies to a request (a missing scheme is guessed, the path is kept as
// written), so that what is checked and shown is what is used. A URL is
// never split by hand: a password holding '/', '?', '#', '@' or ':' would
// be cut at the wrong place and end up printed as host, port or path.
//
// Plain functions of their arguments; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/status.h"

namespace agent {

// Whether url may serve as the server's URL. The error texts never quote
// url, since it may hold a secret:
//   "holds a control character"
//   "is not a valid URL (<the parser's reason>)"
//   "holds '@': a user name or password does not belong in it (the key goes in
//    api_key; write a literal @ as %40)"
// A literal '@' is refused wherever it stands: after a password with an
// unencoded '/', it would stand in what the parser takes for the path.
Status CheckServerURL(std::string_view url);

// What in a server URL that passed CheckServerURL is most likely not meant,
// one text each, none quoting url: a final "/" (the endpoints' paths then
// begin with "//"), a query (the paths are appended to it, not to the path)
// and a fragment (the paths are appended to it and never sent).
std::vector<std::string> ServerURLWarnings(std::string_view url);

// Whether url may serve as the proxy's URL: "http://[user:password@]host
// [:port]", without path, query or fragment (a password's reserved
// characters percent-encoded). The error texts never quote url:
//   "holds a control character"
//   "is not a valid URL (<the parser's reason>)"
//   "must be an http:// URL" (the scheme is required; https:// proxies are
//    not supported)
//   "must name only the proxy (no path, query or fragment)"
Status CheckProxyURL(std::string_view url);

// url as messages show it: without user name, password or login options.
// "<invalid URL>" when it does not parse, and "<URL withheld: it holds '@'>"
// when an '@' is left that the parser did not take for the user part.
std::string RedactURL(std::string_view url);

}  // namespace agent
