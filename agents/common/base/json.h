// JsonValue, parsing and the agent's one JSON encoder.
//
// A JsonValue keeps each value's JSON kind. Numbers are held as doubles; a
// number parsed from an integer literal (an optional minus sign and digits,
// no fraction, no exponent) that fits in 64 signed bits also keeps its exact
// integer, for the settings and state files that want integers.
//
// Objects keep their members in document order, duplicates included; a
// reader that wants "the last one wins" walks them in order.
//
// Encoding (EncodeJson and the Append* helpers) is compact; object members
// are sorted by the unsigned bytes of their keys; strings escape ", \, \b, \f,
// \n, \r, \t, other controls and < > & as \u00xx (lowercase hex), U+2028 and
// U+2029; every byte that is not part of valid UTF-8 becomes U+FFFD; numbers
// take the shortest form that reads back as the same double, with an
// exponent (e+21, e-7) only outside [1e-6, 1e21). Only a non-finite number
// fails to encode.
//
// Values are plain data: no sharing, no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/common/base/status.h"

namespace agent {

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(std::string_view s) : v_(std::string(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(Object o) : v_(std::move(o)) {}
  // A number parsed from an integer literal: as_number() is its double value.
  static JsonValue Integer(int64_t i);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Each accessor requires the matching kind.
  bool as_bool() const;
  double as_number() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;

  // True, with *out set, when this number came from an integer literal that
  // fits in int64 (or was made by Integer()).
  bool as_int64(int64_t* out) const;

  bool operator==(const JsonValue& other) const = default;

 private:
  struct IntegerLiteral {
    int64_t value;
    bool operator==(const IntegerLiteral&) const = default;
  };
  std::variant<std::monostate, bool, double, IntegerLiteral, std::string, Array, Object> v_;
};

// Parses exactly one JSON value with nothing but white space after it.
// The error text names the kind of fault. Input must be valid UTF-8, and a
// \u escape of an unpaired surrogate is a fault too. An integer literal
// beyond 64 bits reads as the nearest double; a number beyond the range of
// a double is a fault. "-0" reads as the integer 0.
Status ParseJson(std::string_view text, JsonValue* out);

// Receives the members of an object from JsonParser::ParseMembers, in
// document order, duplicates included. The views last until the call
// returns.
class JsonMemberSink {
 public:
  virtual ~JsonMemberSink() = default;
  // A member whose value is text.
  virtual void Text(std::string_view key, std::string_view value) = 0;
  // Any other member: null, true or false, a number, an array, an object.
  virtual void Value(std::string_view key, const JsonValue& value) = 0;
};

// A reusable parser for a stream of documents (journal lines): keeps its
// buffers between calls. One thread at a time.
class JsonParser {
 public:
  JsonParser();
  ~JsonParser();
  Status Parse(std::string_view text, JsonValue* out);
  // Parses text as Parse does and sets *kind to the document's kind; when
  // it is an object, hands each member to sink, text without a copy. Fails,
  // with nothing handed over, when Parse would.
  Status ParseMembers(std::string_view text, JsonValue::Kind* kind, JsonMemberSink* sink);

 private:
  struct Impl;
  // Starts afresh after a document that made the buffers grow large.
  void ShedLargeBuffers();
  std::unique_ptr<Impl> impl_;
};

// Appends the encoding of v to *out. Fails only on a non-finite number; *out
// may then hold part of the encoding. An integer literal is written with its
// exact digits.
Status EncodeJson(const JsonValue& v, std::string* out);

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string_view s, std::string* out);

// The length of the valid UTF-8 sequence at p, before end, or 0 when the
// byte at p does not start one. Surrogates, overlong forms and code points
// above U+10FFFF are not valid.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);
// The room WriteJsonString needs for s: its size and the quotes when s is
// plain printable ASCII, at most six bytes per byte otherwise.
size_t JsonStringRoom(std::string_view s);
// Writes s as a JSON string, quotes included, at out, which has room for
// JsonStringRoom(s) bytes; returns the end of what was written.
char* WriteJsonString(std::string_view s, char* out);

// Appends d in the shortest round-trip form; false (nothing appended) when d
// is not finite.
bool AppendJsonNumber(double d, std::string* out);

// True when a and b are equal under simple Unicode case folding (ASCII
// letters, and U+212A KELVIN SIGN and U+017F LONG S for k and s). Invalid
// UTF-8 in a never equals anything. b must be ASCII.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace agent
