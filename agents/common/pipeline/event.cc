#include "agents/common/pipeline/event.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "agents/common/base/key_prefix.h"

namespace agent {

namespace {

// Strings up to this size are escaped straight into an event's buffer.
constexpr size_t kDirectString = 4096;

// Up to this many members, sorting by insertion beats std::sort: members
// come mostly in order, a few out of place.
constexpr size_t kInsertionSortMax = 48;

// How far back a member set out of order is looked for its place.
constexpr size_t kLookBack = 8;

}  // namespace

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

void Event::SetEncoded(std::string_view key, std::string_view member) {
  if (!Fits(key, member.size())) return;
  const size_t begin = used_;
  std::memcpy(Room(member.size()), member.data(), member.size());
  used_ += member.size();
  EndMember(key, begin, begin + key.size() + 3);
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

}  // namespace agent
