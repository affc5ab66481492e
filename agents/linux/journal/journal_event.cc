#include "agents/linux/journal/journal_event.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <utility>

#include "agents/common/base/key_prefix.h"
#include "agents/common/base/timestamp.h"

namespace agent {
namespace {

// Bytes of the names FromLine takes: journald's field names.
constexpr std::array<bool, 256> MakeNameBytes() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = true;
  return t;
}
constexpr std::array<bool, 256> kNameByte = MakeNameBytes();

// Bytes that the event's encoding writes as they are: printable ASCII
// other than " \ < > &.
constexpr std::array<bool, 256> MakePlainBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlainByte = MakePlainBytes();

// The escapes that the event's encoding writes as journalctl does.
constexpr std::array<bool, 256> MakeSameEscapes() {
  std::array<bool, 256> t{};
  for (char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kSameEscape = MakeSameEscapes();

// The end of the name bytes from p on (at most end).
const char* SkipName(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 on compare below every bound, as negative numbers.
    auto within = [&](char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    __m128i name = _mm_or_si128(_mm_or_si128(within('A', 'Z'), within('0', '9')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    if (unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFF; other != 0) {
      return p + std::countr_zero(other);
    }
    p += 16;
  }
#endif
  while (p < end && kNameByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The end of the plain bytes from p on (at most end).
const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Controls, and bytes from 0x80 on (signed, they compare below the
    // blank), and the five others.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return p + std::countr_zero(mask);
    }
    p += 16;
  }
#endif
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Where the first of < > & is in s from at on; s.size() when none is.
size_t FindEscaped(std::string_view s, size_t at) {
#if defined(__SSE2__)
  for (; at + 16 <= s.size(); at += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) return at + std::countr_zero(mask);
  }
#endif
  while (at < s.size() && s[at] != '<' && s[at] != '>' && s[at] != '&') ++at;
  return at;
}

bool IsName(std::string_view name, const char* p, size_t size) {
  return size == name.size() && std::memcmp(p, name.data(), size) == 0;
}

// Byte-wise unsigned order, as std::string_view's.
bool NameLess(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

// The time of a "__REALTIME_TIMESTAMP": microseconds since the epoch, in
// decimal. False when it is not that.
bool RealtimeOf(std::string_view usec, struct timespec* out) {
  if (usec.empty() || usec.size() > 19) return false;
  uint64_t n = 0;
  for (char c : usec) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  out->tv_sec = static_cast<time_t>(n / 1'000'000);
  out->tv_nsec = static_cast<long>(n % 1'000'000) * 1000;
  return true;
}

// Up to this many members, sorting by insertion beats std::sort.
constexpr size_t kInsertionSortMax = 64;

}  // namespace

std::string stringField(const JsonValue& entry, std::initializer_list<std::string_view> names) {
  if (!entry.is_object()) return "";
  for (std::string_view name : names) {
    // Of duplicate members the last one counts, as it does for the event.
    const JsonValue* value = nullptr;
    for (const JsonValue::Member& m : entry.as_object()) {
      if (m.first == name) value = &m.second;
    }
    if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  }
  return "";
}

JournalEventBuilder::JournalEventBuilder(std::string_view agent_id, std::string_view hostname,
                                         const std::vector<std::string>& left_out, bool record_time)
    : template_("journald", "", agent_id, "linux", hostname, left_out), record_time_(record_time) {}

void JournalEventBuilder::Begin() {
  // "Provider" comes from the whole entry, so it is put in at the end,
  // unless the entry has one of its own.
  event_ = template_.New();
  identifier_ = Last{};
  transport_ = Last{};
  own_provider_ = false;
  cursor_.reset();
  realtime_.clear();
}

void JournalEventBuilder::Text(std::string_view key, std::string_view value) {
  if (!template_.LeavesOut(key)) event_.SetText(key, value);
  Note(key, value.empty() ? Kind::kNothing : Kind::kText, value);
}

void JournalEventBuilder::Value(std::string_view key, const JsonValue& value) {
  if (!template_.LeavesOut(key)) event_.Set(key, value);
  Note(key, value.is_null() ? Kind::kNothing : Kind::kOther, {});
}

void JournalEventBuilder::Note(std::string_view key, Kind kind, std::string_view text) {
  if (key == "SYSLOG_IDENTIFIER") {
    identifier_ = Last{kind, std::string(text)};
  } else if (key == "_TRANSPORT") {
    transport_ = Last{kind, std::string(text)};
  } else if (key == "Provider") {
    own_provider_ = own_provider_ || kind != Kind::kNothing;
  } else if (key == "__CURSOR") {
    // A null or empty one leaves the event's value as it was.
    if (kind == Kind::kText) cursor_ = std::string(text);
    if (kind == Kind::kOther) cursor_.reset();
  } else if (record_time_ && key == "__REALTIME_TIMESTAMP") {
    realtime_.assign(kind == Kind::kText ? text : std::string_view());
  }
}

void JournalEventBuilder::Finish(Event* event, std::optional<std::string>* cursor) {
  if (!own_provider_) {
    std::string_view provider;
    if (identifier_.kind == Kind::kText) {
      provider = identifier_.text;
    } else if (transport_.kind == Kind::kText) {
      provider = transport_.text;
    }
    event_.SetText("Provider", provider);
  }
  struct timespec time;
  if (record_time_ && RealtimeOf(realtime_, &time)) {
    char ts[kMaxTimestampSize];
    event_.SetText("@timestamp", std::string_view(ts, static_cast<size_t>(WriteRecordTimestamp(time, ts) - ts)));
  }
  *event = std::move(event_);
  *cursor = std::move(cursor_);
  cursor_.reset();
}

bool JournalEventBuilder::ScanLine(std::string_view line) {
  members_.clear();
  identifier_at_ = transport_at_ = cursor_at_ = realtime_at_ = -1;
  if (line.size() < 2 || line.front() != '{' || line.back() != '}' || line.size() > UINT32_MAX) return false;
  const char* const base = line.data();
  const char* const end = base + line.size();
  // Every step below stops at the closing brace at the latest, so only the
  // scan of a value must watch the end.
  const char* p = base + 1;
  for (;;) {
    if (*p != '"') return false;
    const char* name = ++p;
    p = SkipName(p, end);
    const auto name_size = static_cast<size_t>(p - name);
    if (name_size == 0 || p[0] != '"' || p[1] != ':' || p[2] != '"') return false;
    p += 3;
    const char* value = p;
    bool escape = false;
    for (;;) {
      p = SkipPlain(p, end);
      if (p == end) return false;
      if (*p == '"') break;
      if (*p == '<' || *p == '>' || *p == '&') {
        escape = true;
        ++p;
        continue;
      }
      if (static_cast<unsigned char>(*p) >= 0x80) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const size_t n = Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
        // U+2028 and U+2029 the event escapes, so such a line is not taken
        // as it is.
        if (n == 0 || (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] & 0xFE) == 0xA8)) return false;
        p += n;
        continue;
      }
      if (*p != '\\' || !kSameEscape[static_cast<unsigned char>(p[1])]) return false;
      p += 2;
    }
    const char* value_end = p++;
    const auto at = static_cast<int32_t>(members_.size());
    if (IsName("SYSLOG_IDENTIFIER", name, name_size)) identifier_at_ = at;
    if (IsName("_TRANSPORT", name, name_size)) transport_at_ = at;
    if (IsName("__CURSOR", name, name_size)) cursor_at_ = at;
    if (IsName("__REALTIME_TIMESTAMP", name, name_size)) realtime_at_ = at;
    members_.push_back(LineMember{static_cast<uint32_t>(name - base), static_cast<uint32_t>(name_size),
                                  static_cast<uint32_t>(value - base), static_cast<uint32_t>(value_end - value),
                                  escape});
    if (*p == ',') {
      ++p;
      continue;
    }
    return p + 1 == end;
  }
}

bool JournalEventBuilder::Order(std::string_view line) {
  auto name_of = [&](uint32_t member) { return line.substr(members_[member].key, members_[member].key_size); };
  order_.clear();
  for (uint32_t i = 0; i < members_.size(); ++i) order_.push_back(Item{KeyPrefix(name_of(i)), i});
  // Most names differ in their first eight bytes.
  auto before = [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return NameLess(name_of(a.member), name_of(b.member));
  };
  if (order_.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < order_.size(); ++i) {
      Item x = order_[i];
      size_t j = i;
      for (; j > 0 && before(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
      order_[j] = x;
    }
  } else {
    std::sort(order_.begin(), order_.end(), before);
  }
  for (size_t i = 1; i < order_.size(); ++i) {
    if (order_[i].prefix == order_[i - 1].prefix && name_of(order_[i].member) == name_of(order_[i - 1].member)) {
      return false;
    }
  }
  return true;
}

bool JournalEventBuilder::FromLine(std::string_view line, Event* event, std::optional<std::string>* cursor) {
  if (!ScanLine(line)) return false;
  // The texts of the members FromLine reads, unescaped: only those without
  // an escape are taken.
  auto text_of = [&](int32_t at, std::string_view* text) {
    if (at < 0) return true;
    const LineMember& m = members_[static_cast<size_t>(at)];
    *text = line.substr(m.value, m.value_size);
    return text->find('\\') == std::string_view::npos;
  };
  std::string_view identifier, transport, cursor_text, realtime;
  if (!text_of(identifier_at_, &identifier) || !text_of(transport_at_, &transport) ||
      !text_of(cursor_at_, &cursor_text) || !text_of(realtime_at_, &realtime) || !Order(line)) {
    return false;
  }
  // Escaped values are gathered in one buffer, which must not move while
  // they are looked at.
  size_t escaped_room = 0;
  for (const LineMember& m : members_) escaped_room += m.escape ? 6 * m.value_size : 0;
  escaped_.clear();
  escaped_.reserve(escaped_room);
  texts_.clear();
  for (const Item& item : order_) {
    const LineMember& m = members_[item.member];
    std::string_view value = line.substr(m.value, m.value_size);
    if (m.escape) {
      const size_t begin = escaped_.size();
      for (size_t at = 0, next; at < value.size(); at = next + 1) {
        next = FindEscaped(value, at);
        escaped_.append(value, at, next - at);
        if (next == value.size()) break;
        escaped_ += value[next] == '<' ? "\\u003c" : value[next] == '>' ? "\\u003e" : "\\u0026";
      }
      value = std::string_view(escaped_).substr(begin);
    }
    texts_.push_back(TextMember{line.substr(m.key, m.key_size), value, TextKind::kEncoded, item.prefix});
  }
  // Of the event's own members only "Provider" falls among the entry's,
  // whose names hold no lower-case letter.
  *event = Build(&texts_, !identifier.empty() ? identifier : transport, realtime);
  if (cursor_text.empty()) {
    cursor->reset();
  } else {
    *cursor = std::string(cursor_text);
  }
  return true;
}

bool JournalEventBuilder::FromTexts(std::vector<TextMember>* members, Event* event,
                                    std::optional<std::string>* cursor) {
  static const uint64_t kProvider = KeyPrefix("Provider");
  static const uint64_t kIdentifier = KeyPrefix("SYSLOG_IDENTIFIER");
  static const uint64_t kTransport = KeyPrefix("_TRANSPORT");
  static const uint64_t kCursor = KeyPrefix("__CURSOR");
  static const uint64_t kRealtime = KeyPrefix("__REALTIME_TIMESTAMP");
  std::string_view identifier, transport, cursor_text, realtime;
  for (const TextMember& m : *members) {
    if (m.prefix == kProvider) return false;
    if (m.prefix == kRealtime && m.key == "__REALTIME_TIMESTAMP") realtime = m.text;
    if (m.prefix == kIdentifier && m.key == "SYSLOG_IDENTIFIER") identifier = m.text;
    if (m.prefix == kTransport && m.key == "_TRANSPORT") transport = m.text;
    if (m.prefix == kCursor && m.key == "__CURSOR") cursor_text = m.text;
  }
  *event = Build(members, !identifier.empty() ? identifier : transport, realtime);
  if (cursor_text.empty()) {
    cursor->reset();
  } else {
    *cursor = std::string(cursor_text);
  }
  return true;
}

Event JournalEventBuilder::Build(std::vector<TextMember>* texts, std::string_view provider,
                                 std::string_view realtime) {
  if (!provider.empty()) {
    static const uint64_t kProvider = KeyPrefix("Provider");
    auto at = std::find_if(texts->begin(), texts->end(), [](const TextMember& m) { return m.prefix > kProvider; });
    texts->insert(at, TextMember{"Provider", provider, TextKind::kAny, kProvider});
  }
  struct timespec time;
  const bool timed = record_time_ && RealtimeOf(realtime, &time);
  return template_.New(*texts, timed ? &time : nullptr);
}

bool journalEvent(JsonParser* parser, std::string_view line, std::string_view agent_id,
                  std::string_view hostname, Event* event, std::optional<std::string>* cursor) {
  JournalEventBuilder builder(agent_id, hostname);
  builder.Begin();
  JsonValue::Kind kind;
  if (!parser->ParseMembers(line, &kind, &builder).ok()) return false;
  if (kind != JsonValue::Kind::kObject && kind != JsonValue::Kind::kNull) return false;
  std::optional<std::string> found;
  builder.Finish(event, &found);
  if (cursor != nullptr) *cursor = std::move(found);
  return true;
}

}  // namespace agent
