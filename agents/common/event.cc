#include "agents/common/event.h"

#include <algorithm>
#include <charconv>
#include <tuple>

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

// Two decimal digits of v (0-99) at p.
void PutTwoDigits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::vector<uint32_t>::iterator Event::Slot(std::string_view key, bool* found) {
  auto key_of = [this](uint32_t i) { return std::string_view(fields_[i].first); };
  // Keys often arrive in ascending order; then the slot is the end.
  if (sorted_.empty() || KeyLess(key_of(sorted_.back()), key)) {
    *found = false;
    return sorted_.end();
  }
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                             [&](uint32_t i, std::string_view k) { return KeyLess(key_of(i), k); });
  *found = it != sorted_.end() && key_of(*it) == key;
  return it;
}

void Event::Put(std::string_view key, JsonValue value) {
  bool found;
  auto it = Slot(key, &found);
  if (found) {
    fields_[*it].second = std::move(value);
    return;
  }
  fields_.emplace_back(std::string(key), std::move(value));
  sorted_.insert(it, static_cast<uint32_t>(fields_.size() - 1));
}

void Event::Set(std::string_view key, JsonValue value) {
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return;
  Put(key, std::move(value));
}

void Event::SetText(std::string_view key, std::string_view text) {
  if (text.empty()) return;
  bool found;
  auto it = Slot(key, &found);
  if (found) {
    fields_[*it].second = JsonValue(text);
    return;
  }
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(text));
  sorted_.insert(it, static_cast<uint32_t>(fields_.size() - 1));
}

void Event::SetAgent(std::string_view agent_id, std::string_view agent_os, std::string_view hostname) {
  Put("agent.id", JsonValue(agent_id));
  Put("agent.os", JsonValue(agent_os));
  Put("Computer", JsonValue(hostname));
}

const JsonValue* Event::Find(std::string_view key) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                             [this](uint32_t i, std::string_view k) { return KeyLess(fields_[i].first, k); });
  if (it == sorted_.end() || fields_[*it].first != key) return nullptr;
  return &fields_[*it].second;
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Event e;
  // Journal entries and audit lines come to some 18 to 30 keys with the
  // agent's own: room for them at once, rather than growing by doubling and
  // moving every field several times on the way.
  e.fields_.reserve(32);
  e.sorted_.reserve(32);
  e.Put("@timestamp", JsonValue(FormatTimestamp(now)));
  e.Put("Channel", JsonValue(channel));
  e.Put("Provider", JsonValue(provider));
  return e;
}

std::string FormatTimestamp(const struct timespec& ts) {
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

  char buf[64];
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
  return std::string(buf, p);
}

Status AppendEventJson(const Event& e, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (uint32_t i : e.sorted_) {
    const Event::Field& f = e.fields_[i];
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(f.first, out);
    out->push_back(':');
    Status s = EncodeJson(f.second, out);
    if (!s.ok()) return s;
  }
  out->push_back('}');
  return Status();
}

Status EncodeEvents(const std::vector<Event>& events, std::string* out) {
  // One reservation for the whole body: the raw text of keys and string
  // values plus room for quotes and separators is close to the result.
  size_t estimate = 2;
  for (const Event& e : events) {
    estimate += 2;
    for (const Event::Field& f : e.fields()) {
      estimate += f.first.size() + 8;
      if (f.second.is_string()) estimate += f.second.as_string().size();
    }
  }
  out->reserve(out->size() + estimate + estimate / 16);
  out->push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out->push_back(',');
    Status s = AppendEventJson(events[i], out);
    if (!s.ok()) return s;
  }
  out->push_back(']');
  return Status();
}

}  // namespace agent
