#include "agents/linux/journal/journal_entry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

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

// The first 8 bytes of s (zeros past its end) as a number that orders like
// them.
uint64_t Prefix(std::string_view s) {
  uint64_t p = 0;
  if (s.size() >= 8) {
    // One load; bytes copied one by one and read back as a word would stall.
    std::memcpy(&p, s.data(), 8);
    if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
    return p;
  }
  for (size_t i = 0; i < s.size(); ++i) p |= uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
  return p;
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

bool JournalPrintable(std::string_view value, size_t* json_size) {
  size_t size = 2 + value.size();
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const unsigned char* const end = p + value.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (Plain(w)) {
        p += 8;
        continue;
      }
    }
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
  return true;
}

void JournalEntry::Begin(std::string_view cursor, uint64_t realtime_usec, uint64_t monotonic_usec,
                         std::string_view boot_id) {
  arena_.clear();
  fields_.clear();
  names_ = 0;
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
        std::memcmp(arena_.data() + f.name, name.data(), name.size()) == 0) {
      *slot = &s;
      return &f;
    }
  }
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
  const Field* f = const_cast<JournalEntry*>(this)->Find(name, HashName(name, Prefix(name)), &slot);
  for (; f != nullptr; f = f->next_value == kNone ? nullptr : &fields_[f->next_value]) {
    if (std::string_view(arena_.data() + f->value, f->value_size) == value) return true;
  }
  return false;
}

void JournalEntry::Add(std::string_view name, std::string_view value) {
  size_t value_size;
  const bool text = JournalPrintable(value, &value_size);
  if (!text) value_size = ByteArraySize(value);

  const uint64_t prefix = Prefix(name);
  const uint32_t hash = HashName(name, prefix);
  Slot* slot;
  Field* first = Find(name, hash, &slot);
  if (first == nullptr) {
    line_size_ += (fields_.empty() ? 0 : 1) + EscapedSize(name) + 1 + value_size;
  } else {
    // "NAME":v becomes "NAME":[v,w], and each further value adds ",x".
    line_size_ += (first->values == 1 ? 2 : 0) + 1 + value_size;
  }
  if (oversized()) return;

  Field f{};
  f.name = static_cast<uint32_t>(arena_.size());
  f.name_size = static_cast<uint32_t>(name.size());
  arena_.append(name);
  f.value = static_cast<uint32_t>(arena_.size());
  f.value_size = static_cast<uint32_t>(value.size());
  arena_.append(value);
  f.prefix = prefix;
  f.hash = hash;
  f.next_value = kNone;
  f.values = 1;
  f.first = first == nullptr;
  f.text = text;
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
  std::string_view value(arena_.data() + f.value, f.value_size);
  if (f.text) return JsonValue(value);
  JsonValue::Array bytes;
  bytes.reserve(value.size());
  for (unsigned char c : value) bytes.push_back(JsonValue::Integer(c));
  return JsonValue(std::move(bytes));
}

void JournalEntry::Emit(JsonMemberSink* sink) const {
  for (const Field& f : fields_) {
    if (!f.first) continue;
    std::string_view name(arena_.data() + f.name, f.name_size);
    if (f.values == 1 && f.text) {
      sink->Text(name, std::string_view(arena_.data() + f.value, f.value_size));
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

}  // namespace agent
