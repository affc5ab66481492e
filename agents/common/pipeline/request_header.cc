#include "agents/common/pipeline/request_header.h"

#include <cctype>
#include <string>

#include "agents/common/base/json.h"

namespace agent {

Status CheckRequestHeader(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  bool token = !name.empty();
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenPunctuation.find(c) == std::string_view::npos) {
      token = false;
    }
  }
  if (!token) return Status::Error("header name \"" + std::string(name) + "\" is not a valid HTTP header name");
  // Set by the client, or deciding how the body is framed and where the
  // request goes: a second value would contradict the agent's own.
  for (std::string_view own : {"Authorization", "Content-Type", "Content-Length", "Content-Encoding", "Host",
                               "Transfer-Encoding"}) {
    if (EqualFoldAscii(name, own)) {
      return Status::Error("header \"" + std::string(name) + "\" is set by the agent itself");
    }
  }
  bool control = false;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    control = control || u < 0x20 || u == 0x7f;
  }
  if (control) {
    return Status::Error("the value of header \"" + std::string(name) + "\" holds a control character");
  }
  return Status();
}

}  // namespace agent
