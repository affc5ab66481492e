// Where and why a JSON text that does not parse goes wrong, for the
// messages a person reads to mend a file by hand (a configuration). The
// agent's own parser (simdjson) tells what is wrong but not where; this runs
// a second, position-keeping parser (nlohmann's) over the refused text, so
// it is for error paths only.
//
// A plain function of its arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

// True when text is not one valid JSON value, with *line and *column (both
// from 1; the column counts bytes) at the last byte the parser read, and
// *what its description of the fault (such as "syntax error while parsing
// object key - unexpected '}'; expected string literal"), which never
// quotes the text: a configuration's fault may stand in its secret. False
// when that parser accepts the text.
bool JsonSyntaxError(std::string_view text, int64_t* line, int64_t* column, std::string* what);

}  // namespace agent
