#include "agents/linux/journal/journal_entry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <memory>
#include <cstring>

#include "agents/common/base/key_prefix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent {
namespace {

// journalctl's rules (systemd 252), which this follows:
//   - four members come first, from the entry's header: "__CURSOR",
//     "__REALTIME_TIMESTAMP" and "__MONOTONIC_TIMESTAMP" (microseconds in
//     decimal) and "_BOOT_ID" (32 lower-case hex digits); the entry's own
//     "_BOOT_ID=" data is passed over, since it says the same;
//   - every other data field "NAME=value" becomes a member NAME; data with
//     no '=' in its first 4096 bytes is passed over;
//   - a value that is printable UTF-8 is text: well-formed, no surrogates,
//     nothing above U+10FFFF, no noncharacters (U+FDD0..U+FDEF, U+xFFFE,
//     U+xFFFF), no control characters but tab and line feed (C0, DEL and C1
//     are controls); any other value is an array of its bytes as numbers;
//   - a name that occurs more than once holds an array of its values, in the
//     order the entry gave them.
// Member order is journalctl's hash table's; here members come in the order
// of their first fields (the header's first), which an event does not mind.
//
// LineSize() is the length of the line journalctl writes for the entry,
// line feed included (compact JSON; ", \, tab and line feed escaped with a
// backslash, other C0 controls as \u00xx), which the collector's 1 MiB entry
// limit is measured on. Once the line passes limit() the values are no
// longer kept: the entry is only counted, never emitted, so an oversized
// entry costs no more memory than the limit.

// Up to this many members, sorting by insertion beats std::sort.
constexpr size_t kInsertionSortMax = 64;

// Zeros kept after the last field in the arena, so that a scan may read
// whole 16-byte steps.
constexpr size_t kPadding = 16;

// journalctl looks for the '=' only this far into a data field.
constexpr size_t kNameSearch = 4096;

// Whether any byte of w is zero (the classic bit trick).
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline bool HasZeroByte(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// Whether the 8 bytes of w are all plain: ASCII, no control, no DEL, no '"'
// or backslash (bytes that are text and take one byte in JSON).
inline bool Plain(uint64_t w) {
  if ((w & kHighs) != 0) return false;
  // A byte below 0x20 borrows from its high bit when 0x20 is subtracted.
  if (((w - 0x20 * kOnes) & kHighs) != 0) return false;
  return !HasZeroByte(w ^ (0x7f * kOnes)) && !HasZeroByte(w ^ ('"' * kOnes)) && !HasZeroByte(w ^ ('\\' * kOnes));
}

// Of the (at most 16) bytes at p, up to n of them, a bit for each that is
// not plain: below 0x20, DEL, from 0x80 on, or one of " \ < > &. kPadded:
// 16 bytes may be read from p whatever n is.
template <bool kPadded>
inline unsigned SpecialBytes(const unsigned char* p, size_t n) {
#if defined(__SSE2__)
  __m128i v;
  if (kPadded || n >= 16) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    // Not a byte past the end is read: the tail is copied, zeros after it.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p, n);
    v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
  }
  // Signed, bytes from 0x80 on compare below the blank too.
  __m128i s = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  s = _mm_or_si128(s, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  s = _mm_or_si128(s, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
  s = _mm_or_si128(s, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(s));
  // Bytes past the end are no bytes of it.
  return n >= 16 ? mask : mask & ((1u << n) - 1);
#else
  unsigned mask = 0;
  for (size_t i = 0; i < std::min<size_t>(n, 16); ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') mask |= 1u << i;
  }
  return mask;
#endif
}

// Whether the n bytes at p, 16 of which may be read from each of its
// 16-byte steps, are all plain.
inline bool AllPlainPadded(const unsigned char* p, size_t n) {
  unsigned special = 0;
  for (size_t i = 0; i < n; i += 16) special |= SpecialBytes<true>(p + i, n - i);
  return special == 0;
}

// JournalPrintable of the n bytes at p.
template <bool kPadded>
bool Printable(const unsigned char* p, size_t n, size_t* json_size, bool* plain) {
  size_t size = 2 + n;
  bool all_plain = true;
  const unsigned char* const end = p + n;
  while (p < end) {
    // Up to the next byte that is not plain, 16 at a time.
    const size_t left = static_cast<size_t>(end - p);
    if (unsigned special = SpecialBytes<kPadded>(p, left); special == 0) {
      p += std::min<size_t>(left, 16);
      continue;
    } else {
      p += std::countr_zero(special);
    }
    all_plain = false;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20) {
        if (c != '\t' && c != '\n') return false;
        ++size;
      } else if (c == 0x7f) {
        return false;
      } else if (c == '"' || c == '\\') {
        ++size;
      }
      ++p;
      continue;
    }
    // Lead bytes of the five- and six-byte forms, 0xFE and 0xFF, and stray
    // continuation bytes never start a valid character.
    size_t len;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min) return false;                             // overlong
    if (cp <= 0x9f) return false;                           // C1 controls
    if (cp >= 0x110000) return false;                       // beyond Unicode
    if ((cp & 0xfffff800) == 0xd800) return false;          // surrogates
    if (cp >= 0xfdd0 && cp <= 0xfdef) return false;         // noncharacters
    if ((cp & 0xfffe) == 0xfffe) return false;              // U+xFFFE, U+xFFFF
    p += len;
  }
  *json_size = size;
  *plain = all_plain;
  return true;
}

// The JSON length of a string as journalctl escapes it: ", \ and the short
// controls (\b \f \n \r \t) take two bytes, other C0 controls six.
size_t EscapedSize(std::string_view s) {
  size_t size = 2 + s.size();
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (!Plain(w)) break;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

// The JSON length of value written as an array of byte numbers.
size_t ByteArraySize(std::string_view value) {
  size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
  for (unsigned char c : value) size += c < 10 ? 1 : c < 100 ? 2 : 3;
  return size;
}

// Names often share their first 8 bytes ("_SYSTEMD_..."), rarely their
// last 8 as well.
uint32_t HashName(std::string_view name, uint64_t prefix) {
  uint64_t tail = 0;
  if (name.size() > 8) std::memcpy(&tail, name.data() + name.size() - 8, 8);
  uint64_t h = (prefix ^ (tail * 0x9e3779b97f4a7c15ull) ^ name.size()) * 0xff51afd7ed558ccdull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

bool JournalPrintable(std::string_view value, size_t* json_size, bool* plain) {
  return Printable<false>(reinterpret_cast<const unsigned char*>(value.data()), value.size(), json_size, plain);
}

void JournalEntry::Begin(std::string_view cursor, uint64_t realtime_usec, uint64_t monotonic_usec,
                         std::string_view boot_id) {
  arena_used_ = 0;
  fields_.clear();
  names_ = 0;
  texts_only_ = true;
  if (++generation_ == 0) {
    // Wrapped around: stale slots could pass for current ones.
    std::fill(table_.begin(), table_.end(), Slot{0, 0});
    generation_ = 1;
  }
  line_size_ = 3;  // the braces and the line feed
  char buf[24];
  Add("__CURSOR", cursor);
  auto r = std::to_chars(buf, buf + sizeof buf, realtime_usec);
  Add("__REALTIME_TIMESTAMP", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  r = std::to_chars(buf, buf + sizeof buf, monotonic_usec);
  Add("__MONOTONIC_TIMESTAMP", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  Add("_BOOT_ID", boot_id);
}

void JournalEntry::AddData(std::string_view data) {
  if (oversized()) return;
  const void* eq = std::memchr(data.data(), '=', std::min(data.size(), kNameSearch));
  if (eq == nullptr) return;
  const size_t name_size = static_cast<size_t>(static_cast<const char*>(eq) - data.data());
  std::string_view name = data.substr(0, name_size);
  if (name == "_BOOT_ID") return;
  Add(name, data.substr(name_size + 1));
}

JournalEntry::Field* JournalEntry::Find(std::string_view name, uint32_t hash, Slot** slot) {
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = table_[i];
    if (s.generation != generation_) {
      *slot = &s;
      return nullptr;
    }
    Field& f = fields_[s.field];
    if (f.hash == hash && f.name_size == name.size() &&
        std::memcmp(arena_.get() + f.name, name.data(), name.size()) == 0) {
      *slot = &s;
      return &f;
    }
  }
}

char* JournalEntry::Room(size_t n) {
  if (arena_capacity_ - arena_used_ < n) {
    const size_t capacity = std::max(2 * arena_capacity_, arena_used_ + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (arena_used_ > 0) std::memcpy(bigger.get(), arena_.get(), arena_used_);
    arena_ = std::move(bigger);
    arena_capacity_ = capacity;
  }
  return arena_.get() + arena_used_;
}

void JournalEntry::GrowTable() {
  table_.assign(table_.size() * 2, Slot{0, 0});
  const size_t mask = table_.size() - 1;
  for (uint32_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].first) continue;
    size_t at = fields_[i].hash & mask;
    while (table_[at].generation == generation_) at = (at + 1) & mask;
    table_[at] = Slot{generation_, i};
  }
}

bool JournalEntry::Holds(std::string_view name, std::string_view value) const {
  Slot* slot;
  // Find only looks.
  const Field* f = const_cast<JournalEntry*>(this)->Find(name, HashName(name, KeyPrefix(name)), &slot);
  for (; f != nullptr; f = f->next_value == kNone ? nullptr : &fields_[f->next_value]) {
    if (std::string_view(arena_.get() + f->value, f->value_size) == value) return true;
  }
  return false;
}

void JournalEntry::Add(std::string_view name, std::string_view value) {
  // Copied first, with zeros after it, so that it is scanned 16 bytes a
  // step. A field that would take the arena past the limit nearly always
  // takes the line past it too: it is measured where it lies, and copied
  // only if the line still fits.
  const size_t at = arena_used_;
  const size_t field_size = name.size() + 1 + value.size();
  auto copy = [&] {
    char* p = Room(field_size + kPadding);
    if (value.data() == name.data() + name.size() + 1) {
      std::memcpy(p, name.data(), field_size);  // "NAME=value" as it came
    } else {
      std::memcpy(p, name.data(), name.size());
      p[name.size()] = '=';
      std::memcpy(p + name.size() + 1, value.data(), value.size());
    }
    std::memset(p + field_size, 0, kPadding);
    return p;
  };
  const bool copied = at + field_size <= limit_;
  size_t value_size, name_json_size = name.size() + 2;
  bool text = true, plain = true, plain_name = true;
  if (copied) {
    char* p = copy();
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    value_size = value.size() + 2;
    if (!AllPlainPadded(u, field_size)) {
      text = Printable<true>(u + name.size() + 1, value.size(), &value_size, &plain);
      plain_name = Printable<true>(u, name.size(), &name_json_size, &plain_name) && plain_name;
    }
    name = std::string_view(p, name.size());
    value = std::string_view(p + name.size() + 1, value.size());
  } else {
    text = JournalPrintable(value, &value_size, &plain);
    plain_name = JournalPrintable(name, &name_json_size, &plain_name) && plain_name;
  }
  if (!text) value_size = ByteArraySize(value);
  if (!plain_name) name_json_size = EscapedSize(name);

  const uint64_t prefix = KeyPrefix(name);
  const uint32_t hash = HashName(name, prefix);
  Slot* slot;
  Field* first = Find(name, hash, &slot);
  if (first == nullptr) {
    line_size_ += (fields_.empty() ? 0 : 1) + name_json_size + 1 + value_size;
    texts_only_ = texts_only_ && text && plain_name;
  } else {
    texts_only_ = false;
    // "NAME":v becomes "NAME":[v,w], and each further value adds ",x".
    line_size_ += (first->values == 1 ? 2 : 0) + 1 + value_size;
  }
  if (oversized()) return;
  // Repeated long names can fill the arena faster than the line.
  if (!copied) {
    char* p = copy();
    name = std::string_view(p, name.size());
  }
  arena_used_ = at + field_size;

  Field f{};
  f.name = static_cast<uint32_t>(at);
  f.name_size = static_cast<uint32_t>(name.size());
  f.value = static_cast<uint32_t>(at + name.size() + 1);
  f.value_size = static_cast<uint32_t>(value.size());
  f.prefix = prefix;
  f.hash = hash;
  f.next_value = kNone;
  f.values = 1;
  f.first = first == nullptr;
  f.text = text;
  f.plain = plain;
  const uint32_t index = static_cast<uint32_t>(fields_.size());
  if (first != nullptr) {
    first->values++;
    Field* last = first;
    while (last->next_value != kNone) last = &fields_[last->next_value];
    last->next_value = index;
  }
  fields_.push_back(f);
  if (first == nullptr) {
    *slot = Slot{generation_, index};
    // At most half full, so that probes stay short.
    if (++names_ * 2 > table_.size()) GrowTable();
  }
}

JsonValue JournalEntry::ValueOf(const Field& f) const {
  std::string_view value(arena_.get() + f.value, f.value_size);
  if (f.text) return JsonValue(value);
  JsonValue::Array bytes;
  bytes.reserve(value.size());
  for (unsigned char c : value) bytes.push_back(JsonValue::Integer(c));
  return JsonValue(std::move(bytes));
}

void JournalEntry::Emit(JsonMemberSink* sink) const {
  for (const Field& f : fields_) {
    if (!f.first) continue;
    std::string_view name(arena_.get() + f.name, f.name_size);
    if (f.values == 1 && f.text) {
      sink->Text(name, std::string_view(arena_.get() + f.value, f.value_size));
    } else if (f.values == 1) {
      sink->Value(name, ValueOf(f));
    } else {
      JsonValue::Array values;
      values.reserve(f.values);
      for (const Field* v = &f;; v = &fields_[v->next_value]) {
        values.push_back(ValueOf(*v));
        if (v->next_value == kNone) break;
      }
      sink->Value(name, JsonValue(std::move(values)));
    }
  }
}

bool JournalEntry::SortedTexts(std::vector<TextMember>* out) {
  if (!texts_only_) return false;
  // Entries from one source mostly come with the same names in the same
  // order: the last entry's order, when it had as many, is a good start,
  // which sorting by insertion then only checks.
  if (order_.size() == fields_.size()) {
    for (Ordered& o : order_) o.prefix = fields_[o.field].prefix;
  } else {
    order_.clear();
    for (uint32_t i = 0; i < fields_.size(); ++i) order_.push_back(Ordered{fields_[i].prefix, i});
  }
  // Most names differ in their first eight bytes; no name comes twice.
  auto before = [&](const Ordered& a, const Ordered& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const Field& fa = fields_[a.field];
    const Field& fb = fields_[b.field];
    return KeyLess(std::string_view(arena_.get() + fa.name, fa.name_size),
                   std::string_view(arena_.get() + fb.name, fb.name_size));
  };
  if (order_.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < order_.size(); ++i) {
      const Ordered x = order_[i];
      size_t j = i;
      for (; j > 0 && before(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = x;
    }
  } else {
    std::sort(order_.begin(), order_.end(), before);
  }
  out->clear();
  for (const Ordered& o : order_) {
    const Field& f = fields_[o.field];
    out->push_back(TextMember{std::string_view(arena_.get() + f.name, f.name_size),
                              std::string_view(arena_.get() + f.value, f.value_size),
                              f.plain ? TextKind::kPlain : TextKind::kAny, f.prefix});
  }
  return true;
}

}  // namespace agent
