// KeyPrefix: the first eight bytes of a text as one integer, so that most
// comparisons of keys in unsigned byte order are one integer comparison.
//
// Texts shorter than eight bytes are padded with zero bytes: for texts
// without a NUL byte, a shorter text that begins another orders first, and
// equal prefixes of texts up to eight bytes long mean equal texts. Only
// when both prefixes are equal and a text is longer must the rest be
// compared. A pure function; any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace agent {

inline uint64_t KeyPrefix(std::string_view key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  // Short keys byte by byte: cheaper than a call to copy a size not known
  // at compile time.
  for (size_t i = 0; i < key.size(); ++i) {
    v |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return v;
}

}  // namespace agent
