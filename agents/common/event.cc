#include "agents/common/event.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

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

// Writes ts as FormatTimestamp gives it at buf (kTimestampSize bytes);
// returns the end.
char* WriteTimestamp(const struct timespec& ts, char* buf);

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
      error_(other.error_),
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

// Byte order of the first eight bytes, zero-padded: most keys differ
// within them, so most comparisons are one integer comparison.
uint64_t Event::Prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

size_t Event::Slot(std::string_view key, uint64_t prefix, bool* found) const {
  auto less = [&](const Field& f) {
    if (f.prefix != prefix) return f.prefix < prefix;
    return KeyLess(KeyAt(f), key);
  };
  // Keys often arrive in ascending order; then the slot is the end.
  size_t i = fields_.size();
  if (!fields_.empty() && !less(fields_.back())) {
    i = static_cast<size_t>(std::partition_point(fields_.begin(), fields_.end(), less) - fields_.begin());
  }
  *found = i < fields_.size() && fields_[i].prefix == prefix && KeyAt(fields_[i]) == key;
  return i;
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

void Event::EndMember(std::string_view key, size_t begin, size_t value) {
  const uint64_t prefix = Prefix(key);
  bool found;
  const size_t slot = Slot(key, prefix, &found);
  auto member = static_cast<uint32_t>(begin);
  auto member_size = static_cast<uint32_t>(used_ - begin);
  if (found) {
    fields_[slot].member = member;
    fields_[slot].member_size = member_size;
    return;
  }
  // The key's own bytes are needed for ordering; when the encoding changed
  // none of them (every change lengthens it), they are there between its
  // quotes.
  uint32_t key_at = member + 1;
  if (value - begin != key.size() + 3) {
    key_at = static_cast<uint32_t>(used_);
    std::memcpy(Room(key.size()), key.data(), key.size());
    used_ += key.size();
  }
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(slot),
                 Field{prefix, key_at, static_cast<uint32_t>(key.size()), member, member_size});
}

void Event::PutText(std::string_view key, std::string_view text) {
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
    if (error_.empty()) error_ = s.message();
    return;
  }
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

void Event::SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname) {
  PutText("agent.id", agent_id);
  PutText("agent.os", agent_os);
  PutText("Computer", hostname);
}

std::optional<JsonValue> Event::Find(std::string_view key) const {
  bool found;
  const size_t slot = Slot(key, Prefix(key), &found);
  if (!found) return std::nullopt;
  const Field& f = fields_[slot];
  std::string key_json;
  AppendJsonString(key, &key_json);
  std::string_view member(data_.get() + f.member, f.member_size);
  JsonValue v;
  if (!ParseJson(member.substr(key_json.size() + 1), &v).ok()) return std::nullopt;
  return v;
}

std::vector<std::string> Event::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(fields_.size());
  for (const Field& f : fields_) keys.emplace_back(KeyAt(f));
  return keys;
}

size_t Event::JsonSize() const {
  size_t n = 2 + (fields_.empty() ? 0 : fields_.size() - 1);
  for (const Field& f : fields_) n += f.member_size;
  return n;
}

char* Event::WriteJson(char* out) const {
  *out++ = '{';
  bool first = true;
  for (const Field& f : fields_) {
    if (!first) *out++ = ',';
    first = false;
    std::memcpy(out, data_.get() + f.member, f.member_size);
    out += f.member_size;
  }
  *out++ = '}';
  return out;
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char ts[kTimestampSize];
  char* ts_end = WriteTimestamp(now, ts);
  Event e;
  // Journal entries and audit lines come to some 18 to 30 keys with the
  // agent's own, and most encode to well under a kilobyte: room for them
  // at once, rather than growing by doubling and copying on the way.
  e.Grow(1024);
  e.fields_.reserve(32);
  e.PutText("@timestamp", std::string_view(ts, static_cast<size_t>(ts_end - ts)));
  e.PutText("Channel", channel);
  e.PutText("Provider", provider);
  return e;
}

namespace {

char* WriteTimestamp(const struct timespec& ts, char* buf) {
  // Days since the epoch to a civil date in the proleptic Gregorian
  // calendar (H. Hinnant's algorithm), which needs neither the time zone
  // database nor a lock.
  int64_t secs = ts.tv_sec;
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
  auto nanos = static_cast<unsigned long>(ts.tv_nsec);
  if (nanos != 0) {
    *p++ = '.';
    char* digits = p;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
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
  if (!e.error_.empty()) return Status::Error(e.error_);
  size_t used = out->size();
  out->resize(used + e.JsonSize());
  e.WriteJson(out->data() + used);
  return Status();
}

Status EncodeEvents(const std::vector<Event>& events, std::string* out) {
  size_t size = 2 + (events.empty() ? 0 : events.size() - 1);
  for (const Event& e : events) {
    if (!e.error_.empty()) return Status::Error(e.error_);
    size += e.JsonSize();
  }
  size_t used = out->size();
  out->resize(used + size);
  char* p = out->data() + used;
  *p++ = '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) *p++ = ',';
    p = events[i].WriteJson(p);
  }
  *p = ']';
  return Status();
}

}  // namespace agent
