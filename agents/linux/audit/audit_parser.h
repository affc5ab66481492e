// parseAuditLine: splits one line of the audit daemon's log into named
// fields, each the member of an event it becomes (TextMember), exactly as
// two regular expressions define it (below), by a hand-written scanner.
//
// The fields are views into the line, or into a copy that the AuditFields
// keeps; valid until the next parse into it. An AuditFields belongs to one
// thread and serves many lines, reusing its storage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/pipeline/event_template.h"

namespace agent {

class AuditFields {
 public:
  AuditFields() = default;
  // Views may point into rebuilt_, so neither copying nor moving is safe.
  AuditFields(const AuditFields&) = delete;
  AuditFields& operator=(const AuditFields&) = delete;

  // Each name at most once, in ascending byte order of the names, which is
  // the order an event's members take.
  std::span<const TextMember> fields() const { return {fields_.get(), fields_size_}; }
  // True when the line, but for the line feeds at its end, holds only
  // printable ASCII other than \ < > &: bytes that the JSON encoding writes
  // as they are, and double quotes. False says nothing.
  bool line_plain_but_quotes() const { return line_plain_; }

 private:
  friend void parseAuditLine(std::string_view line, AuditFields* out);

  // A pair found, in the order found; name is never empty.
  void Put(std::string_view name, std::string_view value, bool plain);
  // The same, with KeyPrefix(name) worked out already.
  void Put(std::string_view name, uint64_t prefix, std::string_view value, bool plain);
  // Where the bytes of a line (but for the line feeds at its end) lie that
  // the JSON encoding does not write as they are, other than double quotes:
  // every one in [first, last]; none when first is npos. A value that lies
  // wholly before first or after last and holds no double quote is such
  // text: most of an ENRICHED line, whose one such byte is the 0x1d before
  // its translations.
  struct Specials {
    size_t first = std::string_view::npos;
    size_t last = 0;

    bool none() const { return first == std::string_view::npos; }
    // Whether [begin, end) holds none of them.
    bool NoneIn(size_t begin, size_t end) const { return end <= first || begin > last; }
  };
  static Specials FindSpecials(std::string_view line);
  // The pairs of one piece of the line; see the definition.
  bool PutPairs(const char* s, size_t i, size_t n, const Specials& specials);
  // Orders what Put found into fields_, the last value of each name.
  void Resolve();

  // Lines of one record type name the same fields in the same order: the
  // order that sorted the last line of such names is tried first, and
  // kept when it gives strictly ascending names.
  struct KnownOrder {
    uint64_t names = 0;  // a hash of the names in the order found
    std::vector<uint32_t> sorted;  // indices into found_, in name order
  };
  // True when known puts found_ in strictly ascending name order; then
  // fields_ holds them so.
  bool TryOrder(const KnownOrder& known);
  // Room for n pairs in found_ and fields_, keeping found_'s first
  // found_size_.
  void Reserve(size_t n);

  std::string rebuilt_;  // the line with its headers cut out
  // Plain arrays rather than vectors: a pair is put with one store, and a
  // line's pairs taken from them without a check of room each.
  // The pairs found, in the order found, each with its name's prefix: they
  // sort by it, then by the whole name, then by the order found.
  std::unique_ptr<TextMember[]> found_;
  size_t found_size_ = 0;
  std::unique_ptr<TextMember[]> fields_;
  size_t fields_size_ = 0;
  size_t capacity_ = 0;  // of found_ and fields_ alike
  uint64_t names_ = 0;  // the hash of found_'s names
  bool line_plain_ = false;
  std::vector<uint32_t> order_;  // indices into found_, for sorting
  KnownOrder known_[32];  // by the hash's top five bits
};

// Replaces the contents of *out with the fields of line. line is passed as
// read from the log: with its line feed, or without one for a last line.
//
// The result is exactly what these two patterns give under leftmost-first
// matching, taking each byte as one character:
//   header  msg=audit\(([0-9.]+):(\d+)\):
//   pair    ([\w-]+)=("[^"]*"|\S+)
// The first header yields "audit_time" and "audit_serial"; every header is
// then cut out of the line, and the pairs are read left to right over what
// is left, each value with its leading and trailing double quotes removed.
// A later name replaces an earlier one (the header's two included). \w is
// ASCII letters, digits and '_'; whitespace is exactly space, tab, line
// feed, form feed and carriage return, so a vertical tab and every byte
// from 0x80 up are part of a \S run. Nothing is unescaped or decoded, and
// no line is an error: one with nothing recognisable gives no fields.
//
// Each field: the name as key (only ASCII letters, digits, '_' and '-');
// the value as text, which may be empty; kind kPlain when the value holds
// only printable ASCII other than " \ < > & (bytes that the JSON encoding
// writes as they are), else kAny, which says nothing; prefix, KeyPrefix(key).
// A line costs time in proportion to its length (times the logarithm of its
// number of pairs).
void parseAuditLine(std::string_view line, AuditFields* out);

// Whether field, one of the fields parseAuditLine gave, was written without
// double quotes: its view keeps the bytes around it, so the '=' after its
// name stands right before a non-empty value then.
inline bool WrittenUnquoted(const TextMember& field) { return field.text.data()[-1] == '='; }

}  // namespace agent
