#include "agents/common/base/control_characters.h"

namespace agent {

bool HasControlCharacter(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f) return true;
    // U+2028, U+2029: E2 80 A8, E2 80 A9.
    if (c == 0xe2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) return true;
  }
  return false;
}

}  // namespace agent
