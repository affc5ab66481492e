#include "agents/common/pipeline/event_template.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "agents/common/base/json.h"
#include "agents/common/base/key_prefix.h"
#include "agents/common/base/timestamp.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent {
namespace {

constexpr std::string_view kTimestampKey = "@timestamp";

// Journal entries and audit lines come to some 18 to 30 keys with the
// agent's own, and most encode to well under a kilobyte: room for them at
// once, rather than growing by doubling and copying on the way.
constexpr size_t kFirstRoom = 1024;
constexpr size_t kFirstFields = 32;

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

// The most bytes an event of the template's members (template_bytes of
// them) and these can take: its own members, the timestamp's and the
// template's (each key at most twice); and for each of these, its key and
// its text escaped (six bytes a byte at worst), quotes, colon and comma,
// and its key once more when escaping changed it. Sized for the worst
// whatever the kinds: the scratch's pages that are never written cost no
// memory.
size_t MostBytes(size_t template_bytes, std::span<const TextMember> members) {
  size_t keys = 0, texts = 0;
  for (const TextMember& m : members) {
    keys += m.key.size();
    texts += m.text.size();
  }
  const size_t own = 2 * template_bytes + kTimestampKey.size() + kMaxTimestampSize + 8;
  return own + 7 * keys + 6 * texts + 6 * members.size();
}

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

// Whether keys come in strictly ascending byte order, told one at a time.
class KeyOrder {
 public:
  bool Next(uint64_t prefix, std::string_view key) {
    if (!first_ && (prefix < last_prefix_ || (prefix == last_prefix_ && !KeyLess(last_key_, key)))) return false;
    first_ = false;
    last_prefix_ = prefix;
    last_key_ = key;
    return true;
  }

 private:
  bool first_ = true;
  uint64_t last_prefix_ = 0;
  std::string_view last_key_;
};

// "@timestamp"'s text at ts: the record's time, or now when there is none.
char* WriteTimestamp(const struct timespec* time, char* ts) {
  return time != nullptr ? WriteRecordTimestamp(*time, ts) : WriteTimestampNow(ts);
}

}  // namespace

// One event that New(members) writes into the thread's scratch: the event's
// own members ("@timestamp", then the template's, whose keys sort after it)
// merged in key order with the caller's, each followed by its comma.
// While every key lies between its quotes as it is, the members are one run
// and no index is kept (it is read off the bytes when needed); a key that
// escaping changes ends the run, and from there on each member is indexed
// as it is written.
class EventTemplate::Writer {
 public:
  // base: room for MostBytes. e: the event the bytes go to, empty.
  Writer(const EventTemplate& t, std::string_view timestamp, char* base, Event* e, size_t members)
      : own_(t.members_),
        timestamp_(timestamp),
        base_(base),
        p_(base),
        e_(e),
        one_run_(t.keys_inside_),
        own_count_(1 + own_.fields_.size()),
        next_own_prefix_(OwnPrefix(0)) {
    if (!one_run_) e_->fields_.reserve(own_count_ + members);
  }

  // Writes m after the own members that sort before it, leaving out the
  // one of m's key, which m replaces.
  void Put(uint64_t prefix, const TextMember& m) {
    if (prefix >= next_own_prefix_) PutOwnBefore(prefix, m.key);
    if (m.kind == TextKind::kPlain && one_run_) {
      PutPlain(m);
    } else {
      PutAny(prefix, m);
    }
  }

  // Writes the own members left and hands the bytes to the event.
  void Finish() {
    PutOwn(next_own_, own_count_);
    const auto size = static_cast<size_t>(p_ - base_);
    e_->Grow(size);
    std::memcpy(e_->data_.get(), base_, size);
    e_->used_ = size;
    e_->one_run_ = one_run_;
    e_->unindexed_ = one_run_;
  }

 private:
  // Own member k: the timestamp's (0), then the template's.
  uint64_t OwnPrefix(size_t k) const { return k == 0 ? KeyPrefix(kTimestampKey) : own_.fields_[k - 1].prefix; }
  std::string_view OwnKey(size_t k) const { return k == 0 ? kTimestampKey : own_.KeyAt(own_.fields_[k - 1]); }

  // Writes the own members not written yet that sort before a member of
  // this prefix and key, and passes over one of the same key.
  void PutOwnBefore(uint64_t prefix, std::string_view key) {
    size_t before = next_own_;
    bool replaced = false;
    for (; before < own_count_; ++before) {
      const uint64_t o = OwnPrefix(before);
      if (o > prefix) break;
      if (o == prefix) {
        const std::string_view own_key = OwnKey(before);
        if (!KeyLess(own_key, key)) {
          replaced = own_key == key;
          break;
        }
      }
    }
    if (next_own_ < before) PutOwn(next_own_, before);
    next_own_ = before + (replaced ? 1 : 0);
    next_own_prefix_ = next_own_ < own_count_ ? OwnPrefix(next_own_) : UINT64_MAX;
  }

  // Writes the own members [from, to).
  void PutOwn(size_t from, size_t to) {
    if (from == 0 && to > 0) {
      PutTimestamp();
      from = 1;
    }
    if (from >= to) return;
    const char* data = own_.data_.get();
    if (one_run_) {
      // The template's members lie in key order, each with its comma.
      const Event::Field& first = own_.fields_[from - 1];
      const Event::Field& last = own_.fields_[to - 2];
      const size_t size = last.member + last.member_size + 1 - first.member;
      std::memcpy(p_, data + first.member, size);
      p_ += size;
      return;
    }
    for (size_t k = from; k < to; ++k) {
      const Event::Field& f = own_.fields_[k - 1];
      char* begin = p_;
      std::memcpy(p_, data + f.member, f.member_size);
      p_ += f.member_size;
      EndMember(f.prefix, own_.KeyAt(f), begin, f.key == f.member + 1);
    }
  }

  void PutTimestamp() {
    char* begin = p_;
    *p_++ = '"';
    Copy(p_, kTimestampKey);
    p_ += kTimestampKey.size();
    *p_++ = '"';
    *p_++ = ':';
    p_ = WriteText(timestamp_, TextKind::kPlain, p_);
    EndMember(OwnPrefix(0), kTimestampKey, begin, true);
  }

  // The usual member of a run, written straight: "key":"text",
  void PutPlain(const TextMember& m) {
    char* p = p_;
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
    p_ = p + 2;
  }

  // Any other member, or one written after the run ended.
  void PutAny(uint64_t prefix, const TextMember& m) {
    char* begin = p_;
    bool key_inside = true;
    if (m.kind == TextKind::kAny) {
      p_ = WriteJsonString(m.key, p_);
      key_inside = static_cast<size_t>(p_ - begin) == m.key.size() + 2;
      if (!key_inside && one_run_) EndRun(begin);
    } else {
      p_ = WriteText(m.key, TextKind::kPlain, p_);
    }
    *p_++ = ':';
    p_ = WriteText(m.text, m.kind, p_);
    EndMember(prefix, m.key, begin, key_inside);
  }

  // Ends the member that begins at begin with its comma and, unless the
  // members are one run, indexes it; its key, when not inside its quotes as
  // it is, is kept after the comma.
  void EndMember(uint64_t prefix, std::string_view key, const char* begin, bool key_inside) {
    if (one_run_) {
      *p_++ = ',';
      return;
    }
    const auto member = static_cast<uint32_t>(begin - base_);
    const auto member_size = static_cast<uint32_t>(p_ - begin);
    *p_++ = ',';
    uint32_t key_at = member + 1;
    if (!key_inside) {
      key_at = static_cast<uint32_t>(p_ - base_);
      std::memcpy(p_, key.data(), key.size());
      p_ += key.size();
    }
    e_->fields_.push_back(Event::Field{prefix, key_at, static_cast<uint32_t>(key.size()), member, member_size});
  }

  // Ends the run at end: its index is read off its bytes, and from here on
  // kept as members are written.
  void EndRun(const char* end) {
    Event::ReadIndex(base_, static_cast<size_t>(end - base_), &e_->fields_);
    one_run_ = false;
  }

  const Event& own_;  // the template's members
  const std::string_view timestamp_;
  char* const base_;
  char* p_;  // where the next member goes
  Event* const e_;
  bool one_run_;
  const size_t own_count_;
  size_t next_own_ = 0;  // the first own member not written yet
  // Its prefix: no member whose prefix is below it comes after it. Past the
  // last own member, every member may come before.
  uint64_t next_own_prefix_;
};

EventTemplate::EventTemplate(std::string_view channel, std::string_view provider, std::string_view agent_id,
                             std::string_view agent_os, std::string_view hostname,
                             const std::vector<std::string>& left_out) {
  for (const std::string& key : left_out) left_out_.emplace_back(KeyPrefix(key), key);
  // In key order: one run of members, each with its comma, so that those
  // an event takes one after another are copied in one piece.
  members_.PutText("Channel", channel);
  members_.PutText("Computer", hostname);
  members_.PutText("Provider", provider);
  members_.PutText("agent.id", agent_id);
  members_.PutText("agent.os", agent_os);
  for (const Event::Field& f : members_.fields_) keys_inside_ = keys_inside_ && f.key == f.member + 1;
}

bool EventTemplate::LeftOut(uint64_t prefix, std::string_view key) const {
  for (const auto& [p, k] : left_out_) {
    if (p == prefix && k == key) return true;
  }
  return false;
}

Event EventTemplate::New(const struct timespec* time) const { return NewWithRoom(kFirstFields, kFirstRoom, time); }

Event EventTemplate::NewWithRoom(size_t members, size_t bytes, const struct timespec* time) const {
  char ts[kMaxTimestampSize];
  char* ts_end = WriteTimestamp(time, ts);
  Event e;
  e.Grow(kMaxTimestampSize + 16 + members_.used_ + bytes);
  e.fields_.reserve(1 + members_.fields_.size() + members);
  e.PutText(kTimestampKey, std::string_view(ts, static_cast<size_t>(ts_end - ts)));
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

Event EventTemplate::NewOneByOne(std::span<const TextMember> members, const struct timespec* time) const {
  Event e = NewWithRoom(members.size(), 0, time);
  for (const TextMember& each : members) SetMember(&e, each);
  return e;
}

std::span<const TextMember> EventTemplate::Kept(std::span<const TextMember> members) const {
  thread_local std::vector<TextMember> kept;
  kept.clear();
  for (const TextMember& m : members) {
    if (!LeftOut(m.prefix != 0 ? m.prefix : KeyPrefix(m.key), m.key)) kept.push_back(m);
  }
  return kept;
}

Event EventTemplate::New(std::span<const TextMember> members, const struct timespec* time) const {
  // Passed over before the one pass, which then looks at each member no
  // more than without keys left out.
  if (!left_out_.empty()) [[unlikely]] members = Kept(members);
  char ts[kMaxTimestampSize];
  const std::string_view timestamp(ts, static_cast<size_t>(WriteTimestamp(time, ts) - ts));
  // Past what the offsets reach, the event is stored member by member,
  // which leaves out what does not fit.
  const size_t bound = MostBytes(members_.used_, members);
  if (bound > Event::kMaxBytes) return NewOneByOne(members, time);
  thread_local Scratch scratch;
  Event e;
  Writer writer(*this, timestamp, scratch.Reserve(bound), &e, members.size());
  KeyOrder order;
  for (const TextMember& m : members) {
    if (m.text.empty()) continue;
    const uint64_t prefix = m.prefix != 0 ? m.prefix : KeyPrefix(m.key);
    if (!order.Next(prefix, m.key)) return NewOneByOne(members, time);
    writer.Put(prefix, m);
  }
  writer.Finish();
  scratch.Trim();
  return e;
}

}  // namespace agent
