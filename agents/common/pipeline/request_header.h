// The extra request headers a configuration may add: checked once, when
// the configuration is loaded, so that a header can neither forge another
// nor contradict one the client sets itself.
//
// A plain function; any thread.
#pragma once

#include <string_view>

#include "agents/common/base/status.h"

namespace agent {

// Whether name and value may go out as an extra request header: name an
// HTTP token (letters, digits and !#$%&'*+-.^_`|~), value without control
// characters, and name none of the headers the client sets itself. Errors
// (name quoted, value never):
//   "header name \"<name>\" is not a valid HTTP header name"
//   "header \"<name>\" is set by the agent itself"
//   "the value of header \"<name>\" holds a control character"
Status CheckRequestHeader(std::string_view name, std::string_view value);

}  // namespace agent
