// Whether a text holds a control character: one that can end a line, start
// a terminal's escape sequence or cut a C string short where the text is
// written into a header or a log line. Those are C0 (U+0000 to U+001F),
// DEL (U+007F), C1 (U+0080 to U+009F: U+0085 is a line break to some
// readers, U+009B a terminal's CSI), and the line and paragraph separators
// U+2028 and U+2029, line breaks to JavaScript and some log viewers.
//
// The text is UTF-8; C1 characters and the separators are matched as their
// UTF-8 sequences, so a lone byte 0x85 or 0x9B (not UTF-8) does not count.
// A plain function; any thread.
#pragma once

#include <string_view>

namespace agent {

bool HasControlCharacter(std::string_view utf8);

}  // namespace agent
