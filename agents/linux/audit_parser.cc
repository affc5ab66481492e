#include "agents/linux/audit_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "agents/common/key_prefix.h"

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

// The end of a header match that begins at p, or npos when none begins
// there. Every repetition in the header pattern is followed by a character
// outside its class, so there is never more than one way to match.
size_t headerEnd(std::string_view s, size_t p, std::string_view* time, std::string_view* serial) {
  if (s.compare(p, kHeaderStart.size(), kHeaderStart) != 0) return std::string_view::npos;
  size_t i = p + kHeaderStart.size();
  const size_t n = s.size();
  const size_t time_start = i;
  while (i < n && (isDigit(s[i]) || s[i] == '.')) ++i;
  if (i == time_start || i == n || s[i] != ':') return std::string_view::npos;
  const size_t serial_start = ++i;
  while (i < n && isDigit(s[i])) ++i;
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
    size_t p = q - kParen;
    if (s.compare(p, kHeaderStart.size(), kHeaderStart) != 0) continue;
    size_t e = headerEnd(s, p, time, serial);
    if (e != std::string_view::npos) {
      *end = e;
      return p;
    }
  }
  return std::string_view::npos;
}

// The first whitespace byte at or after i, or n: the end of a \S run.
// *quote tells whether a double quote lies in the run.
size_t runEnd(const char* s, size_t i, size_t n, bool* quote) {
  *quote = false;
#if defined(__SSE2__)
  // Values are often long runs of hex digits: sixteen bytes a step.
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(blank)); m != 0) {
      *quote = *quote || (quotes & ((m & -m) - 1)) != 0;  // before the blank
      return i + std::countr_zero(m);
    }
    *quote = *quote || quotes != 0;
  }
#endif
  for (; i < n; ++i) {
    uint8_t c = classOf(s[i]);
    if (c == kSpace) break;
    if (c == kQuote) *quote = true;
  }
  return i;
}

// True when line, but for the line feeds at its end, holds only bytes that
// the JSON encoding writes as they are, and double quotes: then every value
// without a double quote is such text too.
bool plainButQuotes(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const char* p = line.data();
  const char* end = p + line.size();
#if defined(__SSE2__)
  __m128i special = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 on compare as negative, below the blank.
    special = _mm_or_si128(special, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  if (_mm_movemask_epi8(special) != 0) return false;
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

void AuditFields::Put(std::string_view name, std::string_view value, bool plain) {
  const uint64_t prefix = KeyPrefix(name);
  order_.push_back(Order{prefix, static_cast<uint32_t>(found_.size())});
  names_ = (names_ ^ prefix ^ name.size()) * 0x9E3779B97F4A7C15u;
  found_.push_back(AuditField{name, value, plain});
}

bool AuditFields::TryOrder(const KnownOrder& known) {
  if (known.names != names_ || known.sorted.size() != found_.size()) return false;
  fields_.clear();
  const Order* last = nullptr;
  for (uint32_t index : known.sorted) {
    const Order& o = order_[index];
    if (last != nullptr) {
      if (o.prefix < last->prefix) return false;
      if (o.prefix == last->prefix) {
        // Equal prefixes of names up to eight bytes are equal names.
        std::string_view a = found_[last->index].name, b = found_[index].name;
        if ((a.size() <= 8 && b.size() <= 8) || a.compare(b) >= 0) return false;
      }
    }
    last = &o;
    fields_.push_back(found_[index]);
  }
  return true;
}

void AuditFields::Resolve() {
  // The product's high bits are the well-mixed ones.
  KnownOrder& known = known_[names_ >> 59];
  if (TryOrder(known)) return;
  fields_.clear();
  // Names are never empty and hold no NUL, so a zero-padded prefix orders
  // a name before its extensions, and equal prefixes of names up to eight
  // bytes mean equal names.
  auto before = [this](const Order& a, const Order& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    std::string_view na = found_[a.index].name, nb = found_[b.index].name;
    if (na.size() > 8 || nb.size() > 8) {
      if (int c = na.compare(nb); c != 0) return c < 0;
    }
    return a.index < b.index;
  };
  std::sort(order_.begin(), order_.end(), before);
  for (size_t i = 0; i < order_.size(); ++i) {
    // Of a run of one name, the last found.
    if (i + 1 < order_.size() && order_[i + 1].prefix == order_[i].prefix &&
        found_[order_[i + 1].index].name == found_[order_[i].index].name) {
      continue;
    }
    fields_.push_back(found_[order_[i].index]);
  }
  // An order with names twice cannot be tried again: it never ascends
  // strictly.
  if (fields_.size() == found_.size()) {
    known.names = names_;
    known.sorted.clear();
    for (const Order& o : order_) known.sorted.push_back(o.index);
  }
}

void parseAuditLine(std::string_view line, AuditFields* out) {
  out->fields_.clear();
  out->found_.clear();
  out->order_.clear();
  out->names_ = 0;

  // Cutting headers out (below) removes only plain bytes and leaves the
  // line feeds at the end where they were, so what holds for the line
  // holds for what is left of it.
  const bool plain = plainButQuotes(line);
  out->line_plain_ = plain;

  // Headers first: the pairs are read over the line with every header cut
  // out, so a pair may run across the place where one stood.
  std::string_view time, serial;
  size_t end = 0;
  size_t start = findHeader(line, 0, &end, &time, &serial);
  if (start != std::string_view::npos) {
    // Digits and dots.
    out->Put("audit_time", time, true);
    out->Put("audit_serial", serial, true);
    std::string& rebuilt = out->rebuilt_;
    rebuilt.clear();
    size_t kept = 0;
    std::string_view unused_time, unused_serial;
    while (start != std::string_view::npos) {
      rebuilt.append(line.data() + kept, start - kept);
      kept = end;
      start = findHeader(line, end, &end, &unused_time, &unused_serial);
    }
    rebuilt.append(line.data() + kept, line.size() - kept);
    line = rebuilt;
  }

  // Pairs. A name is the whole run of name characters before the '=' (or
  // its part after the previous match), since '=' is not one of them; a
  // run that does not end in a usable '=' can start no match anywhere in it.
  const char* s = line.data();
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    if (classOf(s[i]) != kName) {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < n && classOf(s[i]) == kName) ++i;
    if (i + 1 >= n || s[i] != '=') continue;
    const size_t eq = i;
    const size_t v = eq + 1;
    if (s[v] == '"') {
      const void* close = std::memchr(s + v + 1, '"', n - v - 1);
      if (close != nullptr) {
        const size_t after = static_cast<const char*>(close) - s + 1;
        out->Put(line.substr(name_start, eq - name_start), line.substr(v + 1, after - v - 2), plain);
        // Whatever follows the closing quote is where the next search starts,
        // even when it is not blank.
        i = after;
        continue;
      }
    } else if (classOf(s[v]) == kSpace) {
      i = v;
      continue;
    }
    bool quote;
    const size_t e = runEnd(s, v, n, &quote);
    out->Put(line.substr(name_start, eq - name_start), trimQuotes(line.substr(v, e - v)), plain && !quote);
    i = e;
  }
  out->Resolve();
}

}  // namespace agent
