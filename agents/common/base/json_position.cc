#include "agents/common/base/json_position.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace agent {
namespace {

// Takes every value and keeps nothing but where and why the parser gave up.
struct ErrorAt {
  using json = nlohmann::json;
  bool failed = false;
  size_t read = 0;  // bytes read, through the one the parser could not take
  std::string what;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t at, const std::string&, const nlohmann::detail::exception& e) {
    failed = true;
    read = at;
    what = e.what();
    return false;
  }
};

// The description without its "[json.exception...] parse error at line L,
// column C: " prefix and without the "; last read: '...'" that quotes the
// text.
std::string Describe(std::string what) {
  if (size_t colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  constexpr std::string_view kQuote = "; last read: '";
  if (size_t quote = what.find(kQuote); quote != std::string::npos) {
    size_t expected = what.rfind("'; expected ");
    if (expected != std::string::npos && expected >= quote + kQuote.size()) {
      what.erase(quote, expected + 1 - quote);
    } else {
      what.erase(quote);
    }
  }
  return what;
}

}  // namespace

bool JsonSyntaxError(std::string_view text, int64_t* line, int64_t* column, std::string* what) {
  ErrorAt handler;
  nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
  if (!handler.failed) return false;
  const size_t at = std::min(handler.read > 0 ? handler.read - 1 : 0, text.size());
  *line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; i++) {
    if (text[i] == '\n') {
      ++*line;
      line_start = i + 1;
    }
  }
  *column = static_cast<int64_t>(at - line_start) + 1;
  *what = Describe(handler.what);
  return true;
}

}  // namespace agent
