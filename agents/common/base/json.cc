#include "agents/common/base/json.h"

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace agent {

JsonValue JsonValue::Integer(int64_t i) {
  JsonValue v;
  v.v_ = IntegerLiteral{i};
  return v;
}

JsonValue::Kind JsonValue::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
      return Kind::kNumber;
    case 4:
      return Kind::kString;
    case 5:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

bool JsonValue::as_bool() const { return std::get<bool>(v_); }

double JsonValue::as_number() const {
  if (const auto* i = std::get_if<IntegerLiteral>(&v_)) return static_cast<double>(i->value);
  return std::get<double>(v_);
}

const std::string& JsonValue::as_string() const { return std::get<std::string>(v_); }
const JsonValue::Array& JsonValue::as_array() const { return std::get<Array>(v_); }
const JsonValue::Object& JsonValue::as_object() const { return std::get<Object>(v_); }

bool JsonValue::as_int64(int64_t* out) const {
  const auto* i = std::get_if<IntegerLiteral>(&v_);
  if (i == nullptr) return false;
  *out = i->value;
  return true;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

JsonValue FromElement(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return JsonValue();
    case element_type::BOOL:
      return JsonValue(bool(e.get_bool().value_unsafe()));
    case element_type::INT64:
      return JsonValue::Integer(e.get_int64().value_unsafe());
    case element_type::UINT64:
      // Only values above INT64_MAX come here.
      return JsonValue(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return JsonValue(e.get_double().value_unsafe());
    case element_type::STRING:
      return JsonValue(e.get_string().value_unsafe());
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      JsonValue::Array out;
      out.reserve(a.size());
      for (simdjson::dom::element child : a) out.push_back(FromElement(child));
      return JsonValue(std::move(out));
    }
    case element_type::OBJECT: {
      simdjson::dom::object o = e.get_object().value_unsafe();
      JsonValue::Object out;
      out.reserve(o.size());
      for (simdjson::dom::key_value_pair field : o) {
        out.emplace_back(std::string(field.key), FromElement(field.value));
      }
      return JsonValue(std::move(out));
    }
  }
  return JsonValue();
}

JsonValue::Kind KindOf(simdjson::dom::element_type t) {
  using simdjson::dom::element_type;
  switch (t) {
    case element_type::NULL_VALUE:
      return JsonValue::Kind::kNull;
    case element_type::BOOL:
      return JsonValue::Kind::kBool;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return JsonValue::Kind::kNumber;
    case element_type::STRING:
      return JsonValue::Kind::kString;
    case element_type::ARRAY:
      return JsonValue::Kind::kArray;
    case element_type::OBJECT:
      return JsonValue::Kind::kObject;
  }
  return JsonValue::Kind::kNull;
}

// True when simdjson reads this integer literal as an integer: it fits in
// int64, or, without a sign, in uint64.
bool FitsMachineInteger(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  int64_t i;
  if (std::from_chars(first, last, i).ec == std::errc()) return true;
  uint64_t u;
  return literal[0] != '-' && std::from_chars(first, last, u).ec == std::errc();
}

// simdjson refuses integer literals beyond 64 bits, which are valid JSON and
// which the encoder itself writes for whole doubles from 2^64 up to 1e21.
// Gives text with ".0" after each such literal, so that it reads as the
// double it stands for; false when there is none.
bool WidenBigIntegers(std::string_view text, std::string* out) {
  out->clear();
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    if (c == '-') ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      ++digits;
    }
    if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      // A fraction or exponent: the number reads as a double already.
      while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
        ++i;
      }
      continue;
    }
    if (digits > 0 && !FitsMachineInteger(text.substr(start, i - start))) {
      out->append(text.substr(copied, i - copied));
      out->append(".0");
      copied = i;
    }
  }
  if (copied == 0) return false;
  out->append(text.substr(copied));
  return true;
}

}  // namespace

namespace {

// simdjson sizes its buffers to the longest document seen, at some fifteen
// bytes per input byte, and keeps them. One rare long journal entry should
// not pin that much memory for the rest of the process's life.
constexpr size_t kKeptCapacity = 64 << 10;

}  // namespace

struct JsonParser::Impl {
  // Copies each document into its own padded buffer, which it keeps and
  // grows only when a longer document comes.
  simdjson::dom::parser parser;
  // The rewritten document when it holds integers beyond 64 bits.
  std::string widened;

  Status Root(std::string_view text, simdjson::dom::element* root) {
    simdjson::error_code err = parser.parse(text.data(), text.size(), true).get(*root);
    if (err == simdjson::NUMBER_ERROR && WidenBigIntegers(text, &widened)) {
      err = parser.parse(widened.data(), widened.size(), true).get(*root);
    }
    if (err != simdjson::SUCCESS) {
      return Status::Error(std::string("invalid JSON: ") + simdjson::error_message(err));
    }
    return Status();
  }

  Status Parse(std::string_view text, JsonValue* out) {
    simdjson::dom::element root;
    if (Status s = Root(text, &root); !s.ok()) return s;
    *out = FromElement(root);
    return Status();
  }

  Status ParseMembers(std::string_view text, JsonValue::Kind* kind, JsonMemberSink* sink) {
    simdjson::dom::element root;
    if (Status s = Root(text, &root); !s.ok()) return s;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
      *kind = KindOf(root.type());
      return Status();
    }
    *kind = JsonValue::Kind::kObject;
    for (simdjson::dom::key_value_pair field : object) {
      if (field.value.type() == simdjson::dom::element_type::STRING) {
        sink->Text(field.key, field.value.get_string().value_unsafe());
      } else {
        sink->Value(field.key, FromElement(field.value));
      }
    }
    return Status();
  }
};

JsonParser::JsonParser() : impl_(std::make_unique<Impl>()) {}
JsonParser::~JsonParser() = default;

Status JsonParser::Parse(std::string_view text, JsonValue* out) {
  Status s = impl_->Parse(text, out);
  ShedLargeBuffers();
  return s;
}

Status JsonParser::ParseMembers(std::string_view text, JsonValue::Kind* kind, JsonMemberSink* sink) {
  Status s = impl_->ParseMembers(text, kind, sink);
  ShedLargeBuffers();
  return s;
}

void JsonParser::ShedLargeBuffers() {
  if (impl_->parser.capacity() > kKeptCapacity || impl_->widened.capacity() > kKeptCapacity) {
    impl_ = std::make_unique<Impl>();
  }
}

Status ParseJson(std::string_view text, JsonValue* out) {
  JsonParser parser;
  return parser.Parse(text, out);
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// For each byte: 0 when it is copied as it is; kEscape when it is written as
// an escape; kMultiByte when it may start a UTF-8 sequence (checked apart).
constexpr uint8_t kEscape = 1;
constexpr uint8_t kMultiByte = 2;

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kEscape;
  t['>'] = kEscape;
  t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();


#if defined(__SSE2__)
// 0xFF for each of the 16 bytes in v that is not plain printable ASCII:
// controls, bytes from 0x80 on (signed, they compare below the blank), and
// the five that are escaped; 0 for the others.
__m128i SpecialVector16(__m128i v) {
  return _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
}

// The same as bits, bit i for byte i.
unsigned SpecialBytes16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(SpecialVector16(v))); }
#endif

char* WriteEscape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"':
      out[1] = '"';
      return out + 2;
    case '\\':
      out[1] = '\\';
      return out + 2;
    case '\b':
      out[1] = 'b';
      return out + 2;
    case '\f':
      out[1] = 'f';
      return out + 2;
    case '\n':
      out[1] = 'n';
      return out + 2;
    case '\r':
      out[1] = 'r';
      return out + 2;
    case '\t':
      out[1] = 't';
      return out + 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return out + 6;
  }
}

#if defined(__SSE2__)
// Copies the n bytes at p, 4 to 32 of them, to out when they are plain
// printable ASCII, as most keys and audit values are; false (nothing
// written) when they are not. They are read, and written, as two
// overlapping pieces from their two ends, so no byte outside them is
// touched.
bool CopyPlain(const char* p, size_t n, char* out) {
  if (n >= 16) {
    __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if (_mm_movemask_epi8(_mm_or_si128(SpecialVector16(head), SpecialVector16(tail))) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), tail);
    return true;
  }
  auto load8 = [](const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
  auto load4 = [](const char* at) {
    int32_t v;
    std::memcpy(&v, at, 4);
    return _mm_cvtsi32_si128(v);
  };
  __m128i v = n >= 8 ? _mm_unpacklo_epi64(load8(p), load8(p + n - 8))
                     : _mm_unpacklo_epi32(load4(p), load4(p + n - 4));
  if (SpecialBytes16(v) != 0) return false;
  if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  }
  return true;
}
#endif

#if defined(__SSE2__)
// Copies the n bytes at p, fewer than sixteen, to out, touching no byte
// outside them: in two overlapping pieces rather than by a call.
inline void CopyShort(const unsigned char* p, size_t n, char* out) {
  if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    out[0] = static_cast<char>(p[0]);
    out[n / 2] = static_cast<char>(p[n / 2]);
    out[n - 1] = static_cast<char>(p[n - 1]);
  }
}
#endif

// Writes the escaped form of [p, end) at out, which has the room
// JsonStringRoom gives for it; returns the end of what was written.
char* WriteJsonChars(const unsigned char* p, const unsigned char* end, char* out) {
#if defined(__SSE2__)
  const unsigned char* const start = p;
#endif
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes a step, up to the next special byte: the store may run
    // past it, which is then written over. The last few bytes of a text of
    // sixteen or more are told by the last sixteen, those before p shifted
    // out.
    unsigned special;
    if (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      special = SpecialBytes16(v);
      if (special == 0) {
        p += 16;
        out += 16;
        continue;
      }
      const int k = std::countr_zero(special);
      p += k;
      out += k;
    } else if (p == end) {
      return out;
    } else if (end - start >= 16) {
      const auto rest = static_cast<size_t>(end - p);
      special = SpecialBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16))) >> (16 - rest);
      const size_t k = special == 0 ? rest : static_cast<size_t>(std::countr_zero(special));
      CopyShort(p, k, out);
      p += k;
      out += k;
      if (p == end) return out;
    } else if (size_t rest = static_cast<size_t>(end - p);
               rest >= 4 && CopyPlain(reinterpret_cast<const char*>(p), rest, out)) {
      // A short plain text in two pieces rather than byte by byte.
      return out + rest;
    }
    // Quotes and backslashes, most of what lines and messages escape, are
    // written here and the vector steps go on.
    if (*p == '"' || *p == '\\') {
      out[0] = '\\';
      out[1] = static_cast<char>(*p++);
      out += 2;
      continue;
    }
#endif
    while (p < end && kByteClass[*p] == 0) *out++ = static_cast<char>(*p++);
    if (p == end) return out;
    if (kByteClass[*p] == kEscape) {
      out = WriteEscape(*p++, out);
      continue;
    }
    size_t n = Utf8SequenceLength(p, end);
    if (n == 0) {
      std::memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      out += 6;
      p += 3;
      continue;
    }
    std::memcpy(out, p, n);
    out += n;
    p += n;
  }
}

// Long strings are escaped piece by piece, so that the room set aside for
// the worst case stays small; a piece never ends inside a UTF-8 sequence,
// since a valid sequence cut in two would read as two invalid ones.
constexpr size_t kPiece = 64 * 1024;

size_t PieceLength(std::string_view s) {
  if (s.size() <= kPiece) return s.size();
  size_t n = kPiece;
  // A sequence has at most three continuation bytes; past those, the byte
  // at n cannot belong to a valid sequence begun before it.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = kPiece;
  return n;
}

Status EncodeValue(const JsonValue& v, std::string* out);

Status EncodeObject(const JsonValue::Object& members, std::string* out) {
  auto key_less = [](const JsonValue::Member* a, const JsonValue::Member* b) { return a->first < b->first; };
  // Objects parsed from sorted sources need no reordering; only an unsorted
  // one pays for the index.
  bool sorted = std::is_sorted(
      members.begin(), members.end(),
      [](const JsonValue::Member& a, const JsonValue::Member& b) { return a.first < b.first; });
  std::vector<const JsonValue::Member*> order;
  if (!sorted) {
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), key_less);
  }
  out->push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    const JsonValue::Member& m = sorted ? members[i] : *order[i];
    if (i > 0) out->push_back(',');
    AppendJsonString(m.first, out);
    out->push_back(':');
    Status s = EncodeValue(m.second, out);
    if (!s.ok()) return s;
  }
  out->push_back('}');
  return Status();
}

Status EncodeValue(const JsonValue& v, std::string* out) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out->append("null", 4);
      return Status();
    case JsonValue::Kind::kBool:
      if (v.as_bool()) {
        out->append("true", 4);
      } else {
        out->append("false", 5);
      }
      return Status();
    case JsonValue::Kind::kNumber: {
      int64_t i;
      if (v.as_int64(&i)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), i);
        out->append(buf, r.ptr);
        return Status();
      }
      double d = v.as_number();
      if (!AppendJsonNumber(d, out)) {
        return Status::Error(std::string("json: unsupported value: ") +
                             (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      return Status();
    }
    case JsonValue::Kind::kString:
      AppendJsonString(v.as_string(), out);
      return Status();
    case JsonValue::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        Status s = EncodeValue(e, out);
        if (!s.ok()) return s;
      }
      out->push_back(']');
      return Status();
    }
    case JsonValue::Kind::kObject:
      return EncodeObject(v.as_object(), out);
  }
  return Status();
}

}  // namespace

Status EncodeJson(const JsonValue& v, std::string* out) { return EncodeValue(v, out); }

size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

size_t JsonStringRoom(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Only a byte that is not plain printable ASCII can come out longer than
  // itself, and none comes out longer than six bytes.
  size_t special = 0;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // One per special byte, summed across each half.
    __m128i sums = _mm_sad_epu8(_mm_and_si128(SpecialVector16(v), _mm_set1_epi8(1)), _mm_setzero_si128());
    special += static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) special += kByteClass[*p] != 0;
  return s.size() + 5 * special + 2;
}

char* WriteJsonString(std::string_view s, char* out) {
#if defined(__SSE2__)
  if (s.size() >= 4 && s.size() <= 32 && CopyPlain(s.data(), s.size(), out + 1)) {
    out[0] = '"';
    out[s.size() + 1] = '"';
    return out + s.size() + 2;
  }
#endif
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  *out++ = '"';
  out = WriteJsonChars(p, p + s.size(), out);
  *out++ = '"';
  return out;
}

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  while (!s.empty()) {
    size_t n = PieceLength(s);
    size_t used = out->size();
    out->resize(used + JsonStringRoom(s.substr(0, n)));
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    char* end = WriteJsonChars(p, p + n, out->data() + used);
    out->resize(static_cast<size_t>(end - out->data()));
    s.remove_prefix(n);
  }
  out->push_back('"');
}

bool AppendJsonNumber(double d, std::string* out) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  // Whole numbers of ordinary size are the common case and need no
  // floating-point formatting.
  if (d >= -1e15 && d <= 1e15) {
    auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) == d) {
      if (i == 0 && std::signbit(d)) {
        out->append("-0", 2);
        return true;
      }
      auto r = std::to_chars(buf, buf + sizeof(buf), i);
      out->append(buf, r.ptr);
      return true;
    }
  }
  // The shortest digits come from the scientific form ("-d.ddde+XX"); the
  // fixed form is laid out from them, since std::to_chars in fixed form
  // writes a large double's exact value rather than its shortest digits.
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  char* e = std::find(buf, r.ptr, 'e');
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exp);
  if (exp < -6 || exp >= 21) {
    out->append(buf, static_cast<size_t>(e + 2 - buf));  // mantissa, "e" and sign
    char* exp_digits = e + 2;
    while (exp_digits + 1 < r.ptr && *exp_digits == '0') ++exp_digits;
    out->append(exp_digits, r.ptr);
    return true;
  }
  const char* m = buf;
  if (*m == '-') out->push_back(*m++);
  char digits[20];
  size_t n = 0;
  for (; m < e; ++m) {
    if (*m != '.') digits[n++] = *m;
  }
  if (exp < 0) {
    out->append("0.", 2);
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
  } else if (n <= static_cast<size_t>(exp) + 1) {
    out->append(digits, n);
    out->append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out->append(digits, static_cast<size_t>(exp) + 1);
    out->push_back('.');
    out->append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Case folding

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto c = static_cast<unsigned char>(a[i]);
    char want = LowerAscii(b[j]);
    if (c < 0x80) {
      if (LowerAscii(static_cast<char>(c)) != want) return false;
      ++i;
    } else if (want == 'k' && a.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (want == 's' && a.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == a.size() && j == b.size();
}

}  // namespace agent
