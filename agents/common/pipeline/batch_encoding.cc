#include "agents/common/pipeline/batch_encoding.h"

#include <algorithm>
#include <cstring>

namespace agent {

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

}  // namespace agent
