// KeyPrefix: the first eight bytes of a text as one integer, so that most
// comparisons of keys in unsigned byte order are one integer comparison;
// KeyLess: the whole comparison, for when the prefixes are equal.
//
// Texts shorter than eight bytes are padded with zero bytes: for texts
// without a NUL byte, a shorter text that begins another orders first, and
// equal prefixes of texts up to eight bytes long mean equal texts. Only
// when both prefixes are equal and a text is longer must the rest be
// compared. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace agent {

inline uint64_t KeyPrefix(std::string_view key) {
  // Loads in the text's byte order, first byte highest.
  auto big64 = [](uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  };
  auto big32 = [](uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return uint64_t{v};
  };
  const char* p = key.data();
  const size_t n = key.size();
  if (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return big64(v);
  }
  // Shorter keys in two overlapping loads (or bytes) from their two ends,
  // rather than byte by byte: the bytes both take are the same.
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return big32(head) << 32 | big32(tail) << (64 - 8 * n);
  }
  if (n == 0) return 0;
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// Byte-wise unsigned order, as std::string_view's, compared in line: keys
// are short and most comparisons end within a few bytes, where a call to
// memcmp would cost more than the comparison.
inline bool KeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace agent
