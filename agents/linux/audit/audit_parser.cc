#include "agents/linux/audit/audit_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "agents/common/base/key_prefix.h"

namespace agent {
namespace {

constexpr std::string_view kHeaderStart = "msg=audit(";

enum ByteClass : uint8_t {
  kOther = 0,
  kName = 1,   // \w or '-'
  kSpace = 2,  // what \S excludes
  kQuote = 3,
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kName;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kName;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kName;
  t['_'] = kName;
  t['-'] = kName;
  for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kSpace;
  t['"'] = kQuote;
  return t;
}();

inline uint8_t classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// Each byte of v in [lo, lo + k): all ones, else zero. Moved down to start
// at -128, the range is one signed comparison.
inline __m128i inRange(__m128i v, char lo, int k) {
  return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                        _mm_set1_epi8(static_cast<char>(-128 + k)));
}
#endif

// The end of the run of digits, and of dots too when dots, at or after i
// in the n bytes of s.
size_t digitsEnd(const char* s, size_t i, size_t n, bool dots) {
#if defined(__SSE2__)
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i in = inRange(v, '0', 10);
    if (dots) in = _mm_or_si128(in, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    if (unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(in)) & 0xFFFF; other != 0) {
      return i + std::countr_zero(other);
    }
  }
#endif
  while (i < n && (isDigit(s[i]) || (dots && s[i] == '.'))) ++i;
  return i;
}

// Whether the ten bytes at p are "msg=audit(": two loads and compares
// rather than a call.
bool isHeaderStart(const char* p) {
  static_assert(kHeaderStart.size() == 10);
  uint64_t head, want_head;
  uint16_t tail, want_tail;
  std::memcpy(&head, p, 8);
  std::memcpy(&tail, p + 8, 2);
  std::memcpy(&want_head, kHeaderStart.data(), 8);
  std::memcpy(&want_tail, kHeaderStart.data() + 8, 2);
  return head == want_head && tail == want_tail;
}

// The end of a header match that begins at p, which holds "msg=audit(", or
// npos when none begins there. Every repetition in the header pattern is
// followed by a character outside its class, so there is never more than
// one way to match.
size_t headerEnd(std::string_view s, size_t p, std::string_view* time, std::string_view* serial) {
  size_t i = p + kHeaderStart.size();
  const size_t n = s.size();
  const size_t time_start = i;
  i = digitsEnd(s.data(), i, n, /*dots=*/true);
  if (i == time_start || i == n || s[i] != ':') return std::string_view::npos;
  const size_t serial_start = ++i;
  i = digitsEnd(s.data(), i, n, /*dots=*/false);
  if (i == serial_start || n - i < 2 || s[i] != ')' || s[i + 1] != ':') {
    return std::string_view::npos;
  }
  *time = s.substr(time_start, serial_start - 1 - time_start);
  *serial = s.substr(serial_start, i - serial_start);
  return i + 2;
}

// The leftmost header match at or after from: its start, or npos.
size_t findHeader(std::string_view s, size_t from, size_t* end, std::string_view* time,
                  std::string_view* serial) {
  // Found by its '(', which is rare in a line, rather than by its 'm',
  // which is not.
  constexpr size_t kParen = kHeaderStart.size() - 1;
  for (size_t q = from + kParen; q < s.size(); ++q) {
    const void* hit = std::memchr(s.data() + q, '(', s.size() - q);
    if (hit == nullptr) break;
    q = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    // p is at or after from, and the '(' at q is the tenth byte from it.
    size_t p = q - kParen;
    if (!isHeaderStart(s.data() + p)) continue;
    size_t e = headerEnd(s, p, time, serial);
    if (e != std::string_view::npos) {
      *end = e;
      return p;
    }
  }
  return std::string_view::npos;
}

// The length of the run of name bytes (\w or '-') that s begins with, of
// its n bytes.
#if defined(__SSE2__)
// Of the sixteen bytes in v, the name bytes (\w or '-'), a bit each.
inline unsigned nameBytes(__m128i v) {
  // Setting 0x20 makes capitals small and moves nothing else into a-z.
  __m128i name = _mm_or_si128(
      _mm_or_si128(inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26), inRange(v, '0', 10)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
  return static_cast<unsigned>(_mm_movemask_epi8(name));
}
#endif

size_t nameRun(const char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Names are short: most end within the first sixteen bytes.
  for (; n - i >= 16; i += 16) {
    const unsigned name = nameBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (unsigned other = ~name & 0xFFFF; other != 0) {
      return i + std::countr_zero(other);
    }
  }
#endif
  while (i < n && classOf(s[i]) == kName) ++i;
  return i;
}

// KeyPrefix of the name of size bytes at p, which has eight bytes or more
// to read: one load, the bytes past the name masked off.
inline uint64_t namePrefix(const char* p, size_t size) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return size >= 8 ? v : v & (~uint64_t{0} << (64 - 8 * size));
}

#if defined(__SSE2__)
// Of the sixteen bytes at p, the whitespace bytes and the double quotes, a
// bit each.
inline std::pair<unsigned, unsigned> blanksAndQuotes(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i blank = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  return {static_cast<unsigned>(_mm_movemask_epi8(blank)),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))))};
}
#endif

// The end of a \S run: its first whitespace byte, or n; and whether a
// double quote lies in it.
struct Run {
  size_t end;
  bool quote;
};

Run runEnd(const char* s, size_t i, size_t n) {
  bool quote = false;
#if defined(__SSE2__)
  // Values are often long runs of hex digits: sixteen bytes a step.
  for (; n - i >= 16; i += 16) {
    const auto [m, quotes] = blanksAndQuotes(s + i);
    if (m != 0) return {i + std::countr_zero(m), quote || (quotes & ((m & -m) - 1)) != 0};
    quote = quote || quotes != 0;
  }
  // Fewer than sixteen left: the last sixteen of s, those before i shifted
  // out.
  if (i < n && n >= 16) {
    const auto [blank, quotes] = blanksAndQuotes(s + n - 16);
    const size_t before = 16 - (n - i);
    const unsigned m = blank >> before, q = quotes >> before;
    if (m != 0) return {i + std::countr_zero(m), quote || (q & ((m & -m) - 1)) != 0};
    return {n, quote || q != 0};
  }
#endif
  for (; i < n; ++i) {
    uint8_t c = classOf(s[i]);
    if (c == kSpace) break;
    if (c == kQuote) quote = true;
  }
  return {i, quote};
}

#if defined(__SSE2__)
// The bytes of v that the JSON encoding does not write as they are, other
// than double quotes: all ones, else zero.
inline __m128i specialBytes(__m128i v) {
  // Bytes from 0x80 on compare as negative, below the blank; '<' and '>'
  // are the two bytes that give '>' with bit 1 set.
  __m128i s = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  s = _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  s = _mm_or_si128(s, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  return _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
}
#endif

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

AuditFields::Specials AuditFields::FindSpecials(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Specials out;
  const size_t n = line.size();
  const char* s = line.data();
  size_t i = 0;
#if defined(__SSE2__)
  auto mark = [&out](size_t at, unsigned mask) {
    if (out.none()) out.first = at + std::countr_zero(mask);
    out.last = at + 31 - std::countl_zero(mask);
  };
  for (; n - i >= 16; i += 16) {
    const auto m =
        static_cast<unsigned>(_mm_movemask_epi8(specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)))));
    if (m != 0) mark(i, m);
  }
  // The last bytes in one more step, those taken already shifted out.
  if (i < n && n >= 16) {
    const size_t before = 16 - (n - i);
    const auto m = static_cast<unsigned>(
                       _mm_movemask_epi8(specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16))))) >>
                   before;
    if (m != 0) mark(i, m);
    i = n;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '\\' || c == '<' || c == '>' || c == '&') {
      if (out.none()) out.first = i;
      out.last = i;
    }
  }
  return out;
}

void AuditFields::Reserve(size_t n) {
  auto found = std::make_unique_for_overwrite<TextMember[]>(n);
  std::copy(found_.get(), found_.get() + found_size_, found.get());
  found_ = std::move(found);
  fields_ = std::make_unique_for_overwrite<TextMember[]>(n);
  capacity_ = n;
}

inline void AuditFields::Put(std::string_view name, std::string_view value, bool plain) {
  Put(name, KeyPrefix(name), value, plain);
}

inline void AuditFields::Put(std::string_view name, uint64_t prefix, std::string_view value, bool plain) {
  if (found_size_ == capacity_) Reserve(2 * capacity_ + 32);
  names_ = (names_ ^ prefix ^ name.size()) * 0x9E3779B97F4A7C15u;
  found_[found_size_++] = TextMember{name, value, plain ? TextKind::kPlain : TextKind::kAny, prefix};
}

bool AuditFields::TryOrder(const KnownOrder& known) {
  if (known.names != names_ || known.sorted.size() != found_size_) return false;
  const TextMember* last = nullptr;
  TextMember* out = fields_.get();
  for (uint32_t index : known.sorted) {
    const TextMember& f = found_[index];
    if (last != nullptr && f.prefix <= last->prefix) {
      if (f.prefix < last->prefix) return false;
      // Equal prefixes of names up to eight bytes are equal names.
      std::string_view a = last->key, b = f.key;
      if ((a.size() <= 8 && b.size() <= 8) || a.compare(b) >= 0) return false;
    }
    last = &f;
    *out++ = f;
  }
  fields_size_ = found_size_;
  return true;
}

void AuditFields::Resolve() {
  // The product's high bits are the well-mixed ones.
  KnownOrder& known = known_[names_ >> 59];
  if (TryOrder(known)) return;
  order_.resize(found_size_);
  for (size_t i = 0; i < found_size_; ++i) order_[i] = static_cast<uint32_t>(i);
  // Names are never empty and hold no NUL, so a zero-padded prefix orders
  // a name before its extensions, and equal prefixes of names up to eight
  // bytes mean equal names.
  auto before = [this](uint32_t a, uint32_t b) {
    const TextMember& fa = found_[a];
    const TextMember& fb = found_[b];
    if (fa.prefix != fb.prefix) return fa.prefix < fb.prefix;
    std::string_view na = fa.key, nb = fb.key;
    if (na.size() > 8 || nb.size() > 8) {
      if (int c = na.compare(nb); c != 0) return c < 0;
    }
    return a < b;
  };
  std::sort(order_.begin(), order_.end(), before);
  size_t n = 0;
  for (size_t i = 0; i < order_.size(); ++i) {
    // Of a run of one name, the last found.
    const TextMember& f = found_[order_[i]];
    if (i + 1 < order_.size()) {
      const TextMember& next = found_[order_[i + 1]];
      if (next.prefix == f.prefix && next.key == f.key) continue;
    }
    fields_[n++] = f;
  }
  fields_size_ = n;
  // An order with names twice cannot be tried again: it never ascends
  // strictly.
  if (n == found_size_) {
    known.names = names_;
    known.sorted = order_;
  }
}

// Puts the pairs that begin in [i, n) of s, the bytes of the line (or of
// what is left of it) that the pairs are read over. False when a value
// began with a double quote that found no closing one before n: read over
// more bytes, that value might have ended otherwise.
bool AuditFields::PutPairs(const char* s, size_t i, size_t n, const Specials& specials) {
  // A name is the whole run of name characters before the '=' (or its part
  // after the previous match), since '=' is not one of them; a run that
  // does not end in a usable '=' can start no match anywhere in it.
  bool closed = true;
  while (i < n) {
    if (classOf(s[i]) != kName) {
      ++i;
      continue;
    }
#if defined(__SSE2__)
    // Most pairs ("uid=0 ", "comm=\"sh\"") lie within sixteen bytes: their
    // name, '=' and value are told from one look at them, the same way as
    // below. Any other takes the general way from the same place.
    if (n - i >= 16) {
      const char* p = s + i;
      const unsigned other = ~nameBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) & 0xFFFF;
      const unsigned eq = static_cast<unsigned>(std::countr_zero(other | 0x10000));
      if (eq < 15) {
        if (p[eq] != '=') {
          i += eq;
          continue;
        }
        const unsigned v = eq + 1;
        const auto [blanks, quotes] = blanksAndQuotes(p);
        const std::string_view name(p, eq);
        if ((quotes >> v & 1) != 0) {
          if (const unsigned after = quotes >> (v + 1); after != 0) {
            const unsigned close = v + 1 + static_cast<unsigned>(std::countr_zero(after));
            Put(name, namePrefix(p, eq), std::string_view(p + v + 1, close - v - 1),
                specials.NoneIn(i + v + 1, i + close));
            i += close + 1;
            continue;
          }
        } else if ((blanks >> v & 1) != 0) {
          i += v;
          continue;
        } else if (const unsigned rest = blanks >> v; rest != 0) {
          const unsigned end = v + static_cast<unsigned>(std::countr_zero(rest));
          const bool quote = ((quotes >> v) & ((1u << (end - v)) - 1)) != 0;
          std::string_view value(p + v, end - v);
          if (quote) value = trimQuotes(value);
          Put(name, namePrefix(p, eq), value, !quote && specials.NoneIn(i + v, i + end));
          i += end + 1;
          continue;
        }
      }
    }
#endif
    const size_t name_start = i;
    i += nameRun(s + i, n - i);
    if (i + 1 >= n || s[i] != '=') continue;
    const size_t eq = i;
    const size_t v = eq + 1;
    std::string_view value;
    bool value_plain;
    const void* close = nullptr;
    if (s[v] == '"' && (close = std::memchr(s + v + 1, '"', n - v - 1)) != nullptr) {
      // Whatever follows the closing quote is where the next search starts,
      // even when it is not blank.
      i = static_cast<size_t>(static_cast<const char*>(close) - s) + 1;
      value = std::string_view(s + v + 1, i - v - 2);
      value_plain = specials.NoneIn(v + 1, i - 1);
    } else {
      if (classOf(s[v]) == kSpace) {
        i = v;
        continue;
      }
      closed = closed && s[v] != '"';
      const Run run = runEnd(s, v, n);
      value = std::string_view(s + v, run.end - v);
      if (run.quote) value = trimQuotes(value);
      value_plain = !run.quote && specials.NoneIn(v, run.end);
      // The blank that ended the run starts no match.
      i = run.end < n ? run.end + 1 : n;
    }
    const std::string_view name(s + name_start, eq - name_start);
    Put(name, n - name_start >= 8 ? namePrefix(s + name_start, name.size()) : KeyPrefix(name), value, value_plain);
  }
  return closed;
}

void parseAuditLine(std::string_view line, AuditFields* out) {
  out->found_size_ = 0;
  out->fields_size_ = 0;
  out->names_ = 0;

  // Cutting headers out (below) removes only plain bytes and leaves the
  // line feeds at the end where they were, so what holds for the line
  // holds for what is left of it.
  const AuditFields::Specials specials = AuditFields::FindSpecials(line);
  out->line_plain_ = specials.none();

  // Headers first: the pairs are read over the line with every header cut
  // out, so a pair may run across the place where one stood.
  std::string_view time, serial;
  size_t end = 0;
  size_t start = findHeader(line, 0, &end, &time, &serial);
  if (start == std::string_view::npos) {
    out->PutPairs(line.data(), 0, line.size(), specials);
    out->Resolve();
    return;
  }
  // Digits and dots.
  out->Put("audit_time", time, true);
  out->Put("audit_serial", serial, true);
  const uint64_t names = out->names_;
  // Where a header stands after a blank (or at the start), no pair runs
  // across it unless a quoted value does: the pieces around it are read
  // where they lie. Otherwise, or when a quoted value is left open, they
  // are read over a copy of the line with the headers cut out.
  const char* s = line.data();
  bool apart = true;
  size_t from = 0;
  std::string_view unused_time, unused_serial;
  while (start != std::string_view::npos) {
    if (start > 0 && classOf(s[start - 1]) != kSpace) {
      apart = false;
      break;
    }
    if (!out->PutPairs(s, from, start, specials)) {
      apart = false;
      break;
    }
    from = end;
    start = findHeader(line, end, &end, &unused_time, &unused_serial);
  }
  if (apart) {
    out->PutPairs(s, from, line.size(), specials);
    out->Resolve();
    return;
  }
  out->found_size_ = 2;
  out->names_ = names;
  std::string& rebuilt = out->rebuilt_;
  rebuilt.clear();
  size_t kept = 0;
  start = findHeader(line, 0, &end, &unused_time, &unused_serial);
  while (start != std::string_view::npos) {
    rebuilt.append(s + kept, start - kept);
    kept = end;
    start = findHeader(line, end, &end, &unused_time, &unused_serial);
  }
  rebuilt.append(s + kept, line.size() - kept);
  // Cut out, the headers move the bytes after them: here a value is taken
  // for such text only when the whole line is.
  AuditFields::Specials anywhere;
  if (!specials.none()) anywhere = AuditFields::Specials{0, rebuilt.size()};
  out->PutPairs(rebuilt.data(), 0, rebuilt.size(), anywhere);
  out->Resolve();
}

}  // namespace agent
