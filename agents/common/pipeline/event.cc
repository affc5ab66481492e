#include "agents/common/pipeline/event.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

#include "agents/common/base/key_prefix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent {

namespace {

// Byte-wise unsigned order, as std::string_view's, compared in line: keys
// are short and most comparisons end within a few bytes, where a call to
// memcmp would cost more than the comparison.
bool KeyLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The longest timestamp: a 64-bit year, the rest and nine digits of
// nanoseconds.
constexpr size_t kTimestampSize = 64;

// Strings up to this size are escaped straight into an event's buffer.
constexpr size_t kDirectString = 4096;

// The most bytes an event's 32-bit offsets reach.
constexpr size_t kMaxBytes = UINT32_MAX;

// Up to this many members, sorting by insertion beats std::sort: members
// come mostly in order, a few out of place.
constexpr size_t kInsertionSortMax = 48;

// How far back a member set out of order is looked for its place.
constexpr size_t kLookBack = 8;

// Writes ts as FormatTimestamp gives it at buf (kTimestampSize bytes);
// returns the end.
char* WriteTimestamp(const struct timespec& ts, char* buf);
// The parts of it: the date and time to the second, then the fraction and
// the zone. Each returns the end of what it wrote.
char* WriteSeconds(time_t tv_sec, char* buf);
char* WriteFraction(long tv_nsec, char* buf);

// WriteTimestamp for now. Most events of a busy second share their date
// and time, which each thread keeps from its last call.
char* WriteTimestampNow(char* buf) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t second = 0;
  thread_local char date_time[kTimestampSize];
  thread_local size_t size = 0;
  if (size == 0 || now.tv_sec != second) {
    size = static_cast<size_t>(WriteSeconds(now.tv_sec, date_time) - date_time);
    second = now.tv_sec;
  }
  // Both hold kTimestampSize bytes: a copy of a fixed size is a few moves,
  // and what it takes past the date and time is written over.
  std::memcpy(buf, date_time, kTimestampSize);
  return WriteFraction(now.tv_nsec, buf + size);
}

// Copies s to out; short texts, most keys and values, in two overlapping
// pieces rather than by a call.
inline void Copy(char* out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 4) {
    // The first, middle and last bytes are all of them.
    if (n > 0) {
      const char first = p[0], middle = p[n / 2], last = p[n - 1];
      out[0] = first;
      out[n / 2] = middle;
      out[n - 1] = last;
    }
  } else if (n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
#if defined(__SSE2__)
  } else if (n <= 32) {
    __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), tail);
#endif
  } else {
    std::memcpy(out, p, n);
  }
}

// Writes s, whose only bytes to escape are double quotes, as a JSON string
// at out, which has room for it; returns the end.
char* WriteQuoted(std::string_view s, char* out) {
  const char* p = s.data();
  const char* end = p + s.size();
  *out++ = '"';
#if defined(__SSE2__)
  // Sixteen bytes a step; the store may run past a quote, which is then
  // written over. There is room: what is left to write is never shorter
  // than what is left to read.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    if (quotes == 0) {
      p += 16;
      out += 16;
      continue;
    }
    const int k = std::countr_zero(quotes);
    p += k + 1;
    out += k;
    *out++ = '\\';
    *out++ = '"';
  }
#endif
  for (; p < end; ++p) {
    if (*p == '"') *out++ = '\\';
    *out++ = *p;
  }
  *out++ = '"';
  return out;
}

// Writes a text of this kind as a JSON string at out; returns the end.
char* WriteText(std::string_view text, TextKind kind, char* out) {
  switch (kind) {
    case TextKind::kPlain:
    case TextKind::kEncoded:
      *out++ = '"';
      Copy(out, text);
      out += text.size();
      *out++ = '"';
      return out;
    case TextKind::kQuotes:
      return WriteQuoted(text, out);
    case TextKind::kAny:
      break;
  }
  return WriteJsonString(text, out);
}

// Two decimal digits of v (0-99) at p.
void PutTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

char* Event::Room(size_t n) {
  if (capacity_ - used_ < n) Grow(std::max(capacity_ * 2, used_ + n));
  return data_.get() + used_;
}

void Event::Grow(size_t capacity) {
  // Uninitialised: every byte up to used_ is written before it is read.
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (used_ > 0) std::memcpy(bigger.get(), data_.get(), used_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

Event::Event(const Event& other)
    : used_(other.used_),
      fields_(other.fields_),
      in_order_(other.in_order_),
      one_run_(other.one_run_),
      unindexed_(other.unindexed_),
      error_(other.error_ ? std::make_unique<std::string>(*other.error_) : nullptr),
      ack_sink_(other.ack_sink_),
      ack_seq_(other.ack_seq_) {
  if (used_ > 0) {
    data_ = std::make_unique_for_overwrite<char[]>(used_);
    capacity_ = used_;
    std::memcpy(data_.get(), other.data_.get(), used_);
  }
}

Event& Event::operator=(const Event& other) {
  if (this != &other) *this = Event(other);
  return *this;
}

std::string_view Event::KeyAt(const Field& f) const {
  return std::string_view(data_.get() + f.key, f.key_size);
}

bool Event::KeyBefore(const Field& a, const Field& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return KeyLess(KeyAt(a), KeyAt(b));
}

bool Event::Before(const Field& a, const Field& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  std::string_view ka = KeyAt(a), kb = KeyAt(b);
  if (ka != kb) return KeyLess(ka, kb);
  return a.member < b.member;
}

void Event::ReadIndex(const char* data, size_t end, std::vector<Field>* out) {
  out->clear();
  // "key":"value", one after the other; a key holds neither a quote nor a
  // backslash, a value's quotes and backslashes are escaped.
  for (size_t at = 0; at < end;) {
    const size_t key = at + 1;
    const size_t key_end = static_cast<size_t>(static_cast<const char*>(std::memchr(data + key, '"', end - key)) - data);
    size_t i = key_end + 3;  // past the colon and the value's opening quote
    while (data[i] != '"') i += data[i] == '\\' ? 2 : 1;
    const std::string_view k(data + key, key_end - key);
    out->push_back(Field{KeyPrefix(k), static_cast<uint32_t>(key), static_cast<uint32_t>(k.size()),
                         static_cast<uint32_t>(at), static_cast<uint32_t>(i + 1 - at)});
    at = i + 2;  // past the comma
  }
}

const std::vector<Event::Field>& Event::Ordered(std::vector<Field>* scratch) const {
  if (unindexed_) {
    ReadIndex(data_.get(), used_, scratch);
    return *scratch;
  }
  if (in_order_) return fields_;
  *scratch = fields_;
  auto before = [this](const Field& a, const Field& b) { return Before(a, b); };
  if (scratch->size() <= kInsertionSortMax) {
    for (size_t i = 1; i < scratch->size(); ++i) {
      Field f = (*scratch)[i];
      size_t j = i;
      for (; j > 0 && before(f, (*scratch)[j - 1]); --j) (*scratch)[j] = (*scratch)[j - 1];
      (*scratch)[j] = f;
    }
  } else {
    std::sort(scratch->begin(), scratch->end(), before);
  }
  // Of each key, the member stored last, which sorts last among its kind.
  size_t kept = 0;
  for (size_t i = 0; i < scratch->size(); ++i) {
    const Field& f = (*scratch)[i];
    if (i + 1 < scratch->size()) {
      const Field& next = (*scratch)[i + 1];
      if (next.prefix == f.prefix && KeyAt(next) == KeyAt(f)) continue;
    }
    (*scratch)[kept++] = f;
  }
  scratch->resize(kept);
  return *scratch;
}

void Event::AppendString(std::string_view s) {
  if (s.size() <= kDirectString) {
    // Six bytes per byte always suffice; only when that much is not at hand
    // is the exact need worth a count.
    size_t room = 6 * s.size() + 2;
    if (capacity_ - used_ < room) room = JsonStringRoom(s);
    char* p = Room(room);
    used_ = static_cast<size_t>(WriteJsonString(s, p) - data_.get());
    return;
  }
  // Long text that is not plain ASCII could ask for up to six times its
  // size; escaped in pieces, it takes little more than it needs.
  std::string json;
  AppendJsonString(s, &json);
  std::memcpy(Room(json.size()), json.data(), json.size());
  used_ += json.size();
}

size_t Event::BeginMember(std::string_view key) {
  size_t begin = used_;
  AppendString(key);
  *Room(1) = ':';
  ++used_;
  return begin;
}

bool Event::Fits(std::string_view key, size_t value_size) const {
  // The key's bytes may be stored twice (see EndMember), with quotes, a
  // colon and a comma; the value is at least its own size.
  return used_ <= kMaxBytes && 2 * key.size() + value_size + 4 <= kMaxBytes - used_;
}

void Event::EndMember(std::string_view key, size_t begin, size_t value) {
  one_run_ = false;
  if (unindexed_) {
    ReadIndex(data_.get(), begin, &fields_);
    unindexed_ = false;
  }
  const size_t end = used_;
  // Each member is followed by a comma, so that members stored one after
  // the other in key order are copied as one piece.
  *Room(1) = ',';
  ++used_;
  // The key's own bytes are needed for ordering; when the encoding changed
  // none of them (every change lengthens it), they are there between its
  // quotes.
  size_t key_at = begin + 1;
  if (value - begin != key.size() + 3) {
    key_at = used_;
    std::memcpy(Room(key.size()), key.data(), key.size());
    used_ += key.size();
  }
  if (used_ > kMaxBytes) {
    used_ = begin;
    return;
  }
  Field f{KeyPrefix(key), static_cast<uint32_t>(key_at), static_cast<uint32_t>(key.size()),
          static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin)};
  if (!in_order_ || fields_.empty() || KeyBefore(fields_.back(), f)) {
    fields_.push_back(f);
    return;
  }
  // Out of place by a few, as the agent's keys among a record's own: put
  // in place now (or over the same key), so that encoding needs no sort.
  // Anything further out leaves the ordering to the encoding.
  size_t at = fields_.size();
  for (size_t steps = 0; at > 0 && steps < kLookBack; ++steps, --at) {
    Field& g = fields_[at - 1];
    if (KeyBefore(g, f)) break;
    if (!KeyBefore(f, g)) {
      g.member = f.member;
      g.member_size = f.member_size;
      return;
    }
  }
  if (at == 0 || KeyBefore(fields_[at - 1], f)) {
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at), f);
    return;
  }
  in_order_ = false;
  fields_.push_back(f);
}

void Event::PutText(std::string_view key, std::string_view text) {
  if (!Fits(key, text.size())) return;
  size_t begin = BeginMember(key);
  size_t value = used_;
  AppendString(text);
  EndMember(key, begin, value);
}

void Event::Set(std::string_view key, const JsonValue& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    SetText(key, value.as_string());
    return;
  }
  std::string json;
  if (Status s = EncodeJson(value, &json); !s.ok()) {
    if (!error_) error_ = std::make_unique<std::string>(s.message());
    return;
  }
  if (!Fits(key, json.size())) return;
  size_t begin = BeginMember(key);
  size_t value_at = used_;
  std::memcpy(Room(json.size()), json.data(), json.size());
  used_ += json.size();
  EndMember(key, begin, value_at);
}

void Event::SetText(std::string_view key, std::string_view text) {
  if (text.empty()) return;
  PutText(key, text);
}

void Event::SetPlainText(std::string_view key, std::string_view text) {
  if (text.empty() || !Fits(key, text.size())) return;
  const size_t begin = used_;
  char* p = Room(key.size() + text.size() + 5);
  *p++ = '"';
  Copy(p, key);
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  const size_t value = begin + key.size() + 3;
  *p++ = '"';
  Copy(p, text);
  p += text.size();
  *p++ = '"';
  used_ = static_cast<size_t>(p - data_.get());
  EndMember(key, begin, value);
}

void Event::SetEncoded(std::string_view key, std::string_view member) {
  if (!Fits(key, member.size())) return;
  const size_t begin = used_;
  Copy(Room(member.size()), member);
  used_ += member.size();
  EndMember(key, begin, begin + key.size() + 3);
}

void Event::SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname) {
  PutText("agent.id", agent_id);
  PutText("agent.os", agent_os);
  PutText("Computer", hostname);
}

std::optional<JsonValue> Event::Find(std::string_view key) const {
  std::vector<Field> scratch;
  for (const Field& f : Ordered(&scratch)) {
    if (KeyAt(f) != key) continue;
    std::string key_json;
    AppendJsonString(key, &key_json);
    std::string_view member(data_.get() + f.member, f.member_size);
    JsonValue v;
    if (!ParseJson(member.substr(key_json.size() + 1), &v).ok()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::vector<std::string> Event::Keys() const {
  std::vector<Field> scratch;
  const std::vector<Field>& members = Ordered(&scratch);
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const Field& f : members) keys.emplace_back(KeyAt(f));
  return keys;
}

size_t Event::size() const {
  std::vector<Field> scratch;
  return Ordered(&scratch).size();
}

size_t Event::JsonSize(const std::vector<Field>& members) {
  size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
  for (const Field& f : members) n += f.member_size;
  return n;
}

char* Event::WriteJson(const std::vector<Field>& members, char* out) const {
  *out++ = '{';
  if (one_run_) {
    // The last comma is left out.
    std::memcpy(out, data_.get(), used_ - 1);
    out += used_ - 1;
    *out++ = '}';
    return out;
  }
  // Runs of members that follow one another in the buffer, with the comma
  // after each, go in one copy.
  const char* data = data_.get();
  size_t run = 0, run_end = 0;  // [run, run_end) in data_, the last comma left out
  for (const Field& f : members) {
    if (f.member == run_end + 1 && run_end > run) {
      run_end = f.member + f.member_size;
      continue;
    }
    if (run_end > run) {
      std::memcpy(out, data + run, run_end - run);
      out += run_end - run;
      *out++ = ',';
    }
    run = f.member;
    run_end = f.member + f.member_size;
  }
  if (run_end > run) {
    std::memcpy(out, data + run, run_end - run);
    out += run_end - run;
  }
  *out++ = '}';
  return out;
}

namespace {

// Journal entries and audit lines come to some 18 to 30 keys with the
// agent's own, and most encode to well under a kilobyte: room for them at
// once, rather than growing by doubling and copying on the way.
constexpr size_t kFirstRoom = 1024;
constexpr size_t kFirstFields = 32;

}  // namespace

Event NewEvent(std::string_view channel, std::string_view provider) {
  char ts[kTimestampSize];
  char* ts_end = WriteTimestampNow(ts);
  Event e;
  e.Grow(kFirstRoom);
  e.fields_.reserve(kFirstFields);
  e.PutText("@timestamp", std::string_view(ts, static_cast<size_t>(ts_end - ts)));
  e.PutText("Channel", channel);
  e.PutText("Provider", provider);
  return e;
}

EventTemplate::EventTemplate(std::string_view channel, std::string_view provider, std::string_view agent_id,
                             std::string_view agent_os, std::string_view hostname) {
  // What NewEvent and SetAgent store, in key order: one run of members,
  // each with its comma, so that those an event takes one after another
  // are copied in one piece.
  members_.PutText("Channel", channel);
  members_.PutText("Computer", hostname);
  members_.PutText("Provider", provider);
  members_.PutText("agent.id", agent_id);
  members_.PutText("agent.os", agent_os);
  for (const Event::Field& f : members_.fields_) keys_inside_ = keys_inside_ && f.key == f.member + 1;
}

Event EventTemplate::New() const { return New(kFirstFields, kFirstRoom); }

Event EventTemplate::New(size_t members, size_t bytes) const {
  char ts[kTimestampSize];
  char* ts_end = WriteTimestampNow(ts);
  Event e;
  e.Grow(kTimestampSize + 16 + members_.used_ + bytes);
  e.fields_.reserve(1 + members_.fields_.size() + members);
  e.PutText("@timestamp", std::string_view(ts, static_cast<size_t>(ts_end - ts)));
  const auto shift = static_cast<uint32_t>(e.used_);
  std::memcpy(e.Room(members_.used_), members_.data_.get(), members_.used_);
  e.used_ += members_.used_;
  for (Event::Field f : members_.fields_) {
    f.key += shift;
    f.member += shift;
    if (e.in_order_ && !e.KeyBefore(e.fields_.back(), f)) e.in_order_ = false;
    e.fields_.push_back(f);
  }
  return e;
}

namespace {

// SetText of a member, whose text may come encoded already.
void SetMember(Event* e, const TextMember& m) {
  if (m.kind != TextKind::kEncoded) {
    e->SetText(m.key, m.text);
  } else if (!m.text.empty()) {
    std::string member;
    member.reserve(m.key.size() + m.text.size() + 5);
    member.append(1, '"').append(m.key).append("\":\"").append(m.text).append(1, '"');
    e->SetEncoded(m.key, member);
  }
}

}  // namespace

Event EventTemplate::NewOneByOne(std::span<const TextMember> members) const {
  Event e = New(members.size(), 0);
  for (const TextMember& each : members) SetMember(&e, each);
  return e;
}

namespace {

// Where New(members) writes an event before it knows the event's size:
// one per thread, kept between events, so that an event is written in one
// pass and then copied once into a buffer of exactly its size, rather than
// measured in a pass of its own.
class Scratch {
 public:
  // Room for n bytes; what it held before is not kept.
  char* Reserve(size_t n) {
    if (capacity_ < n) {
      data_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    return data_.get();
  }
  // Memory taken for an outsized event is not held on to.
  void Trim() {
    if (capacity_ > kKept) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr size_t kKept = 64 * 1024;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

}  // namespace

Event EventTemplate::New(std::span<const TextMember> members) const {
  constexpr std::string_view kTimestampKey = "@timestamp";
  char ts[kTimestampSize];
  const std::string_view ts_text(ts, static_cast<size_t>(WriteTimestampNow(ts) - ts));
  // The event's own members, the timestamp's and the template's (each key
  // at most twice), fit in this.
  const size_t own_room = 2 * members_.used_ + kTimestampKey.size() + kTimestampSize + 8;
  // The most the event can take. Past what the offsets reach, it is stored
  // member by member, which leaves out what does not fit.
  // A member takes at most its key and its text escaped (six bytes a byte
  // at worst), quotes, colon and comma, and its key once more when
  // escaping changed it. Sized for the worst whatever the kinds: the
  // scratch's pages that are never written cost no memory.
  size_t keys = 0, texts = 0;
  for (const TextMember& m : members) {
    keys += m.key.size();
    texts += m.text.size();
  }
  const size_t bound = own_room + 7 * keys + 6 * texts + 6 * members.size();
  if (bound > kMaxBytes) return NewOneByOne(members);
  thread_local Scratch scratch;
  char* const base = scratch.Reserve(bound);
  char* p = base;
  Event e;
  // The index is read off the bytes when needed, unless a key needs
  // escaping, which takes its own bytes out of the run; then it is kept
  // from there on.
  bool one_run = keys_inside_;
  if (!one_run) e.fields_.reserve(1 + members_.fields_.size() + members.size());
  // Ends the member that begins at begin. A member's key, when its
  // encoding changed it, is kept after its comma.
  auto index = [&](uint64_t prefix, std::string_view key, char* begin, bool key_inside) {
    if (one_run) {
      *p++ = ',';
      return;
    }
    const auto member = static_cast<uint32_t>(begin - base);
    const auto member_size = static_cast<uint32_t>(p - begin);
    *p++ = ',';
    uint32_t key_at = member + 1;
    if (!key_inside) {
      key_at = static_cast<uint32_t>(p - base);
      std::memcpy(p, key.data(), key.size());
      p += key.size();
    }
    e.fields_.push_back(Event::Field{prefix, key_at, static_cast<uint32_t>(key.size()), member, member_size});
  };
  // The event's own members in key order: the timestamp's, then the
  // template's, whose keys sort after it.
  const size_t own_count = 1 + members_.fields_.size();
  auto own_prefix = [&](size_t k) {
    return k == 0 ? KeyPrefix(kTimestampKey) : members_.fields_[k - 1].prefix;
  };
  auto own_key = [&](size_t k) {
    return k == 0 ? kTimestampKey : members_.KeyAt(members_.fields_[k - 1]);
  };
  // Writes the own members [from, to).
  auto put_own = [&](size_t from, size_t to) {
    if (from == 0 && to > 0) {
      char* begin = p;
      *p++ = '"';
      Copy(p, kTimestampKey);
      p += kTimestampKey.size();
      *p++ = '"';
      *p++ = ':';
      p = WriteText(ts_text, TextKind::kPlain, p);
      index(own_prefix(0), kTimestampKey, begin, true);
      from = 1;
    }
    if (from >= to) return;
    const char* data = members_.data_.get();
    if (one_run) {
      // The template's members lie in key order, each with its comma.
      const Event::Field& first = members_.fields_[from - 1];
      const Event::Field& last = members_.fields_[to - 2];
      const size_t size = last.member + last.member_size + 1 - first.member;
      std::memcpy(p, data + first.member, size);
      p += size;
      return;
    }
    for (size_t k = from; k < to; ++k) {
      const Event::Field& f = members_.fields_[k - 1];
      char* begin = p;
      std::memcpy(p, data + f.member, f.member_size);
      p += f.member_size;
      index(f.prefix, members_.KeyAt(f), begin, f.key == f.member + 1);
    }
  };
  auto put_member = [&](uint64_t prefix, const TextMember& m) {
    if (m.kind == TextKind::kPlain && one_run) {
      // The usual member, written straight: "key":"text",
      p[0] = '"';
      Copy(p + 1, m.key);
      p += m.key.size() + 1;
      p[0] = '"';
      p[1] = ':';
      p[2] = '"';
      p += 3;
      Copy(p, m.text);
      p += m.text.size();
      p[0] = '"';
      p[1] = ',';
      p += 2;
      return;
    }
    char* begin = p;
    bool key_inside = true;
    if (m.kind == TextKind::kAny) {
      p = WriteJsonString(m.key, p);
      key_inside = static_cast<size_t>(p - begin) == m.key.size() + 2;
      if (!key_inside && one_run) {
        // From here on the index is kept as the members are written.
        Event::ReadIndex(base, static_cast<size_t>(begin - base), &e.fields_);
        one_run = false;
      }
    } else {
      p = WriteText(m.key, TextKind::kPlain, p);
    }
    *p++ = ':';
    p = WriteText(m.text, m.kind, p);
    index(prefix, m.key, begin, key_inside);
  };

  size_t own = 0;  // the first own member not written yet
  // Its prefix: no member whose prefix is below it comes after it. Past
  // the last, every member may come before (none is left).
  uint64_t own_next = own_prefix(0);
  const TextMember* last = nullptr;
  uint64_t last_prefix = 0;
  for (const TextMember& m : members) {
    if (m.text.empty()) continue;
    const uint64_t prefix = m.prefix != 0 ? m.prefix : KeyPrefix(m.key);
    if (last != nullptr && (prefix < last_prefix || (prefix == last_prefix && !KeyLess(last->key, m.key)))) {
      return NewOneByOne(members);
    }
    last = &m;
    last_prefix = prefix;
    if (prefix >= own_next) {
      // The own members before this one, and whether it replaces the next.
      size_t before = own;
      bool replaced = false;
      for (; before < own_count; ++before) {
        const uint64_t o = own_prefix(before);
        if (o > prefix) break;
        if (o == prefix) {
          std::string_view key = own_key(before);
          if (!KeyLess(key, m.key)) {
            replaced = key == m.key;
            break;
          }
        }
      }
      if (own < before) put_own(own, before);
      own = before + (replaced ? 1 : 0);
      own_next = own < own_count ? own_prefix(own) : UINT64_MAX;
    }
    put_member(prefix, m);
  }
  put_own(own, own_count);
  const size_t size = static_cast<size_t>(p - base);
  e.Grow(size);
  std::memcpy(e.data_.get(), base, size);
  scratch.Trim();
  e.used_ = size;
  e.one_run_ = one_run;
  e.unindexed_ = one_run;
  return e;
}

namespace {

char* WriteTimestamp(const struct timespec& ts, char* buf) {
  return WriteFraction(ts.tv_nsec, WriteSeconds(ts.tv_sec, buf));
}

char* WriteSeconds(time_t tv_sec, char* buf) {
  // Days since the epoch to a civil date in the proleptic Gregorian
  // calendar (H. Hinnant's algorithm), which needs neither the time zone
  // database nor a lock.
  int64_t secs = tv_sec;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  char* p = buf;
  if (year >= 0 && year <= 9999) {
    auto y = static_cast<unsigned>(year);
    PutTwoDigits(p, y / 100);
    PutTwoDigits(p + 2, y % 100);
    p += 4;
  } else {
    p = std::to_chars(p, buf + 24, year).ptr;
  }
  auto hms = static_cast<unsigned>(rem);
  *p++ = '-';
  PutTwoDigits(p, month);
  p[2] = '-';
  PutTwoDigits(p + 3, day);
  p[5] = 'T';
  PutTwoDigits(p + 6, hms / 3600);
  p[8] = ':';
  PutTwoDigits(p + 9, hms / 60 % 60);
  p[11] = ':';
  PutTwoDigits(p + 12, hms % 60);
  p += 14;
  return p;
}

char* WriteFraction(long tv_nsec, char* p) {
  auto nanos = static_cast<unsigned long>(tv_nsec);
  if (nanos != 0) {
    *p++ = '.';
    // Two digits a step, from a table of them.
    static constexpr auto kPairs = [] {
      std::array<char, 200> t{};
      for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
      }
      return t;
    }();
    auto pair = [&](char* at, unsigned v) { std::memcpy(at, &kPairs[2 * v], 2); };
    p[0] = static_cast<char>('0' + nanos / 100000000 % 10);
    const auto rest = static_cast<unsigned>(nanos % 100000000);
    const unsigned high = rest / 10000, low = rest % 10000;
    pair(p + 1, high / 100);
    pair(p + 3, high % 100);
    pair(p + 5, low / 100);
    pair(p + 7, low % 100);
    p += 9;
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return p;
}

}  // namespace

std::string FormatTimestamp(const struct timespec& ts) {
  char buf[kTimestampSize];
  return std::string(buf, WriteTimestamp(ts, buf));
}

Status AppendEventJson(const Event& e, std::string* out) {
  if (e.error_) return Status::Error(*e.error_);
  if (e.one_run_) {
    out->push_back('{');
    out->append(e.data_.get(), e.used_ - 1);
    out->push_back('}');
    return Status();
  }
  std::vector<Event::Field> scratch;
  const std::vector<Event::Field>& members = e.Ordered(&scratch);
  size_t used = out->size();
  out->resize(used + Event::JsonSize(members));
  e.WriteJson(members, out->data() + used);
  return Status();
}

Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out) {
  // Room for every byte of every event: more than the members need when
  // some were replaced, and cheaper than measuring each event twice.
  size_t room = 2 + events.size();
  for (const Event& e : events) {
    if (e.error_) return Status::Error(*e.error_);
    room += e.json_size_bound() + 1;
  }
  out->data_ = std::make_unique_for_overwrite<char[]>(room);
  // Kept by the thread, so that events set out of order cost no allocation.
  thread_local std::vector<Event::Field> scratch;
  char* p = out->data_.get();
  *p++ = '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) *p++ = ',';
    const Event& e = events[i];
    p = e.WriteJson(e.one_run_ ? e.fields_ : e.Ordered(&scratch), p);
  }
  *p++ = ']';
  out->size_ = static_cast<size_t>(p - out->data_.get());
  return Status();
}

bool EventsReader::Readable(const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (!e.one_run_) return false;
  }
  return true;
}

EventsReader::EventsReader(const std::vector<Event>* events) : events_(events) {
  // '[' or ',', then '{', the members without their last comma and '}';
  // then ']'.
  size_ = 1 + (events->empty() ? 1 : 0);
  for (const Event& e : *events) size_ += e.used_ + 2;
}

size_t EventsReader::Read(char* out, size_t n) {
  const std::vector<Event>& events = *events_;
  size_t done = 0;
  while (done < n) {
    if (next_ >= events.size()) {
      // The closing bracket, after an opening one when there was no event.
      const size_t tail = events.empty() ? 2 : 1;
      if (at_ >= tail) break;
      out[done++] = at_ + 1 < tail ? '[' : ']';
      ++at_;
      continue;
    }
    const Event& e = events[next_];
    if (at_ == 0 && e.used_ > 0 && n - done >= e.used_ + 2) {
      // The whole event fits: written at once.
      char* p = out + done;
      p[0] = next_ == 0 ? '[' : ',';
      p[1] = '{';
      std::memcpy(p + 2, e.data_.get(), e.used_ - 1);
      p[e.used_ + 1] = '}';
      done += e.used_ + 2;
      ++next_;
      continue;
    }
    const size_t members_end = e.used_ + 1;  // past the last member's comma, left out
    if (at_ == 0) {
      out[done++] = next_ == 0 ? '[' : ',';
      at_ = 1;
    } else if (at_ == 1) {
      out[done++] = '{';
      at_ = 2;
    } else if (at_ < members_end) {
      const size_t k = std::min(n - done, members_end - at_);
      std::memcpy(out + done, e.data_.get() + (at_ - 2), k);
      done += k;
      at_ += k;
    } else {
      out[done++] = '}';
      ++next_;
      at_ = 0;
    }
  }
  return done;
}

Status EncodeEvents(const std::vector<Event>& events, std::string* out) {
  EncodedEvents encoded;
  if (Status s = EncodeEvents(events, &encoded); !s.ok()) return s;
  out->append(encoded.view());
  return Status();
}

}  // namespace agent
