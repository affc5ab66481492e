// How events are written as JSON: one event as an object, a batch as an
// array in one allocation of its own (EncodeEvents), or a batch read piece
// by piece (EventsReader), so that a client can send it as it goes. All
// three give the same bytes: an object's members in byte order of their
// keys, the last stored of each key.
//
// The events are read, never changed; they must outlive a reader of them.
// Each function may be called on any thread; a reader belongs to one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/status.h"
#include "agents/common/pipeline/event.h"

namespace agent {

// Appends one event as a JSON object.
Status AppendEventJson(const Event& e, std::string* out);

// A batch's JSON array: the body a client sends.
class EncodedEvents {
 public:
  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  friend Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// The events as one JSON array.
Status EncodeEvents(const std::vector<Event>& events, EncodedEvents* out);

// A batch's JSON array read piece by piece instead of encoded into a body
// of its own first. Only for batches whose every event was built in one
// run (EventTemplate::New from members, nothing set since), which are
// copied out as they lie.
class EventsReader {
 public:
  // Whether every event of the batch can be read so.
  static bool Readable(const std::vector<Event>& events);
  // events: a batch that is Readable.
  explicit EventsReader(const std::vector<Event>* events);
  // The size of the whole array.
  size_t size() const { return size_; }
  // Copies up to n bytes of the array, from where the last read ended, to
  // out; returns how many (0 once all were read).
  size_t Read(char* out, size_t n);
  // Starts again from the first byte.
  void Rewind() {
    next_ = 0;
    at_ = 0;
  }

 private:
  const std::vector<Event>* const events_;
  size_t size_ = 0;
  // Each event is read as its separator ('[' or ','), '{', its members and
  // '}'; after the last comes ']'. next_: the event being read (the size of
  // the batch for the ']'); at_: how far into it.
  size_t next_ = 0;
  size_t at_ = 0;
};

}  // namespace agent
