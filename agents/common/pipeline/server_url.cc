/*
 * Has libcurl's URL parser take URLs apart, then accepts, refuses or rebuilds them from its
 * answers. CheckServerURL and RedactURL both go through Parse and so read a URL under the same
 * flags, while CheckProxyURL fills its own handle without scheme guessing. Failures are reported
 * with the parser's reason or a fixed text, which keeps the input out of messages.
 * ServerURLWarnings needs no parser, as it looks only at the raw text.
 */
#include "agents/common/pipeline/server_url.h"

#include <curl/curl.h>

#include <memory>

#include "agents/common/base/control_characters.h"
#include "agents/common/base/json.h"

namespace agent {
namespace {

// What libcurl itself passes its parser for a request's URL.
constexpr unsigned int kRequestRules = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Strings from curl_url_get are allocated by libcurl and must be released with curl_free, not
// delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Parses url; null with *rc set when it does not parse.
UrlHandle Parse(std::string_view url, CURLUcode* rc) {
  UrlHandle u(curl_url());
  if (!u) {
    *rc = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  // The parser takes a C string: a NUL inside would silently cut the URL.
  if (url.find('\0') != std::string_view::npos) {
    *rc = CURLUE_MALFORMED_INPUT;
    return nullptr;
  }
  *rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), kRequestRules);
  // Returning null still frees the handle through u's deleter; the reason stays in *rc for the
  // caller.
  if (*rc != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

Status CheckServerURL(std::string_view url) {
  if (HasControlCharacter(url)) return Status::Error("holds a control character");
  if (url.find('@') != std::string_view::npos) {
    return Status::Error(
        "holds '@': a user name or password does not belong in it (the key goes in api_key; "
        "write a literal @ as %40)");
  }
  CURLUcode rc;
  if (!Parse(url, &rc)) return Status::Error(std::string("is not a valid URL (") + curl_url_strerror(rc) + ")");
  return Status();
}

std::vector<std::string> ServerURLWarnings(std::string_view url) {
  std::vector<std::string> warnings;
  // The raw text decides: the endpoints' paths are appended to it as text.
  if (url.find('#') != std::string_view::npos) {
    warnings.push_back("has a fragment (\"#...\"): the endpoints' paths are appended to it and never sent");
  } else if (url.find('?') != std::string_view::npos) {
    warnings.push_back("has a query (\"?...\"): the endpoints' paths are appended to the query, not to the path");
  } else if (!url.empty() && url.back() == '/') {
    warnings.push_back("ends in \"/\": the events go to \"//v1/events\", which a server may not route");
  }
  return warnings;
}

Status CheckProxyURL(std::string_view url) {
  if (HasControlCharacter(url)) return Status::Error("holds a control character");
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || !EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) return Status::Error("must be an http:// URL");
  UrlHandle u(curl_url());
  if (!u) return Status::Error("is not a valid URL (out of memory)");
  if (url.find('\0') != std::string_view::npos) return Status::Error("is not a valid URL (malformed input)");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::Error(std::string("is not a valid URL (") + curl_url_strerror(rc) + ")");
  // curl_url_get succeeds only for a part the URL has, so success is the reason to refuse.
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK) {
      curl_free(text);
      return Status::Error("must name only the proxy (no path, query or fragment)");
    }
  }
  char* path = nullptr;
  curl_url_get(u.get(), CURLUPART_PATH, &path, 0);
  std::unique_ptr<char, CurlFree> owned_path(path);
  if (path != nullptr && std::string_view(path) != "/") {
    return Status::Error("must name only the proxy (no path, query or fragment)");
  }
  return Status();
}

std::string RedactURL(std::string_view url) {
  CURLUcode rc;
  UrlHandle u = Parse(url, &rc);
  if (!u) return "<invalid URL>";
  // Setting a part to null clears it, so the URL read back below is put together without it.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    curl_url_set(u.get(), part, nullptr, 0);
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "<invalid URL>";
  std::unique_ptr<char, CurlFree> owned(text);
  std::string shown = text;
  if (shown.find('@') != std::string::npos) return "<URL withheld: it holds '@'>";
  return shown;
}

}  // namespace agent
