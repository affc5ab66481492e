/*
 * Checks the JSON encoder, parser and value type, first against tables of exact bytes, then in
 * loops over offsets, lengths and seeded random input. Small helpers wrap the calls under test and
 * record a failure when a call refuses, so tests can compare plain strings. The hand-written
 * tables for AppendJsonString carry the later tests: the WriteJsonString test takes EncodeString
 * as its measure, and the round trips pair the encoder with the parser. Tests share nothing but
 * the constant kReplacement; a parser reused across rounds belongs to one test.
 */
#include "agents/common/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

namespace agent {
namespace {

// AppendJsonString has no failure to report, since broken input is replaced rather than refused;
// the result includes both quotes.
std::string EncodeString(std::string_view s) {
  std::string out;
  AppendJsonString(s, &out);
  return out;
}

// A non-finite d records a test failure and gives an empty string, because AppendJsonNumber then
// appends nothing.
std::string EncodeNumber(double d) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(d, &out)) << d;
  return out;
}

std::string Encode(const JsonValue& v) {
  std::string out;
  Status s = EncodeJson(v, &out);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

// EXPECT rather than ASSERT, here and in the helpers above: gtest's ASSERT macros return without a
// value, which a function returning a result cannot do. After a failed parse the test therefore
// goes on with whatever v holds.
JsonValue Parse(std::string_view text) {
  JsonValue v;
  Status s = ParseJson(text, &v);
  EXPECT_TRUE(s.ok()) << text << ": " << s.message();
  return v;
}

// U+FFFD in UTF-8, three bytes. The encoder writes one for each bad byte, so a broken sequence of
// three bytes becomes nine bytes of output.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(AppendJsonStringTest, EscapesAndPassesThrough) {
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  // The text with a NUL gives its length, 3, because a std::string made from the bare literal
  // would stop at the NUL and test only "a".
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a<b & c>d", "a\\u003cb \\u0026 c\\u003ed"},
      {"\t", "\\t"},
      {"\"\\", "\\\"\\\\"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"/", "/"},
      {"\x7f", "\x7f"},                                                  // DEL unchanged
      {"caf\xC3\xA9", "caf\xC3\xA9"},                                    // U+00E9
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                                  // U+20AC
      {"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},                          // U+1D11E
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},          // U+D7FF, U+E000
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      {kReplacement, kReplacement},
      {"a\xE2\x80\xA8z", "a\\u2028z"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A is not a line end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeString(c.in), "\"" + c.want + "\"") << c.in;
  }
}

// Replacement goes byte by byte, not once per broken sequence. In E0 9F BF the second byte is too
// low to follow E0, so E0 is replaced alone; 9F and BF are then continuation bytes with no lead,
// which makes three replacements. After C3 C3 A9 loses its first byte, the scan resumes at the
// very next one, so the valid C3 A9 survives.
TEST(AppendJsonStringTest, ReplacesEachByteOutsideValidUtf8) {
  const std::string r = kReplacement;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The literal for "truncated before ASCII" is split because a hex escape takes every hex digit
  // that follows: written as one, \x82A would be a single escape.
  const Case cases[] = {
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"0xFF", "\xFF", r},
      {"0xFE", "\xFE", r},
      {"overlong C0", "\xC0\x80", r + r},
      {"overlong C1", "\xC1\xBF", r + r},
      {"overlong E0", "\xE0\x80\x80", r + r + r},
      {"overlong E0 9F", "\xE0\x9F\xBF", r + r + r},
      {"overlong F0", "\xF0\x80\x80\x80", r + r + r + r},
      {"overlong F0 8F", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"surrogate high", "\xED\xA0\x80", r + r + r},
      {"surrogate low", "\xED\xBF\xBF", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 lead", "\xF5\x80\x80\x80", r + r + r + r},
      {"truncated at end", "a\xE2\x82", "a" + r + r},
      {"truncated before ASCII",
       "\xE2\x82"
       "A",
       r + r + "A"},
      {"truncated two-byte", "\xC3", r},
      {"truncated four-byte", "\xF0\x9D\x84", r + r + r},
      {"lead then lead", "\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"invalid then escape", "\xFF<", r + "\\u003c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeString(c.in), "\"" + c.want + "\"") << c.name;
  }
}

TEST(AppendJsonStringTest, FindsSpecialBytesAtEveryOffsetOfLongText) {
  const std::string r = kReplacement;
  struct Special {
    std::string in;
    std::string want;
  };
  // Includes both sides of each border of plain text: \x1f is the last control before the space,
  // and ~ is the last printable character before \x7f. Space, ~ and \x7f must come through
  // unchanged, so a comparison that is off by one shows up here.
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\xFF", r},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"~", "~"},
  };
  for (const Special& sp : specials) {
    for (size_t at = 0; at <= 20; ++at) {
      // The filler is 20 bytes in all, split around the special one: at 0 it leads the text, at 20
      // it ends it.
      std::string in = std::string(at, 'a') + sp.in + std::string(20 - at, 'z');
      // Built by appends: g++ 12 -O3 warns falsely (-Wrestrict) on the
      // equivalent chain of operator+ starting from a literal.
      std::string want(1, '"');
      want.append(at, 'a').append(sp.want).append(20 - at, 'z').push_back('"');
      ASSERT_EQ(EncodeString(in), want) << "at " << at << ": " << sp.want;
      // And at the end of short text, which takes a path of its own.
      std::string short_want(1, '"');
      short_want.append(at, 'a').append(sp.want).push_back('"');
      ASSERT_EQ(EncodeString(std::string(at, 'a') + sp.in), short_want) << "short, at " << at << ": " << sp.want;
    }
  }
}

// Two special bytes (or sequences) anywhere in text of sixteen bytes and
// more, the second perhaps among the last few, which are looked at apart.
TEST(AppendJsonStringTest, FindsTwoSpecialBytesAtEveryPairOfOffsets) {
  const std::string r = kReplacement;
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {"\n", "\\n"}, {"\x1d", "\\u001d"},
      {"\xFF", r}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\\u2028"},
  };
  // Lengths at, just past and between multiples of 16, so that the last few bytes differ in
  // number: none over at 16 and 32, one at 17 and 33, fifteen at 31.
  for (size_t length : {16, 17, 24, 31, 32, 33, 40}) {
    for (const auto& [first, first_want] : specials) {
      for (const auto& [second, second_want] : specials) {
        for (size_t a = 0; a + first.size() <= length; ++a) {
          // b starts right after the first sequence, so the two never overlap, and the first round
          // for each a puts them side by side with no filler between.
          for (size_t b = a + first.size(); b + second.size() <= length; ++b) {
            std::string in, want(1, '"');
            // The letter depends on the position in the input, so a byte dropped, doubled or moved
            // changes the text instead of hiding in a run of equal letters. Position 27, for
            // instance, always holds b. Letters need no escape, so the same one goes into want.
            auto fill = [&](size_t n) {
              for (size_t i = 0; i < n; ++i) {
                in.push_back(static_cast<char>('a' + in.size() % 26));
                want.push_back(in.back());
              }
            };
            fill(a);
            in += first;
            want += first_want;
            // The input holds a + first.size() bytes here, and b is never less, so the unsigned
            // subtraction cannot wrap; it gives 0 when the two are adjacent.
            fill(b - in.size());
            in += second;
            want += second_want;
            fill(length - in.size());
            want.push_back('"');
            ASSERT_EQ(EncodeString(in), want) << "length " << length << " at " << a << " and " << b;
          }
        }
      }
    }
  }
}

// WriteJsonString writes short plain text by a path of its own: each
// length it takes, with a special byte (or sequence) at every offset, gives
// what AppendJsonString gives, within the room asked for, and touches no
// byte of the text's neighbours.
TEST(WriteJsonStringTest, SameBytesAsAppendAtEveryLengthAndOffset) {
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\xFF", "\xC3\xA9",
                                  "\xE2\x80\xA8", "\x7f", "~"};
  for (size_t length = 0; length <= 40; ++length) {
    for (const std::string& sp : specials) {
      // The max lets the loop run once even when the special sequence is longer than the text.
      // With length 2 and a sequence of three bytes, at 0 passes the test, nothing is replaced,
      // and plain "ab" is checked; the break at the end of the body then stops the loop.
      for (size_t at = 0; at + sp.size() <= std::max(length, sp.size()); ++at) {
        std::string in(length, 'p');
        for (size_t i = 0; i < length; ++i) in[i] = static_cast<char>('a' + i % 26);
        if (length >= sp.size()) in.replace(at, sp.size(), sp);
        // Only the text itself lies between two guards of its own.
        std::string padded = "\x01" + in + "\x01";
        std::string_view text(padded.data() + 1, in.size());
        // One extra byte on each side of the room asked for. Writing starts at index 1, and both #
        // marks must still stand afterwards.
        std::string out(JsonStringRoom(text) + 2, '#');
        char* end = WriteJsonString(text, out.data() + 1);
        // end is one past the last byte written, so it may equal the address of the closing # when
        // the text fills its room exactly, but not go beyond it.
        ASSERT_LE(end, out.data() + out.size() - 1) << length;
        ASSERT_EQ(std::string(out.data() + 1, end), EncodeString(in)) << "length " << length << " at " << at;
        ASSERT_EQ(out.front(), '#');
        ASSERT_EQ(out.back(), '#');
        if (length < sp.size()) break;
      }
    }
  }
}

// UTF-8 for code point cp (not a surrogate).
std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example: the top four bits are 2 and give E2, the middle six are 2 and give 82,
    // the low six are 2C and give AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(AppendJsonStringTest, ValidTextReadsBackUnchanged) {
  std::mt19937 rng(7);
  // The range is short by the 0x800 surrogates, which the step below makes up for: a draw of
  // 0xD800 becomes 0xE000 and the largest, 0x10F7FF, becomes 0x10FFFF. Every valid code point thus
  // answers to exactly one draw, and Utf8 never gets a surrogate.
  std::uniform_int_distribution<uint32_t> any_code_point(0, 0x10FFFF - 0x800);
  std::uniform_int_distribution<uint32_t> ascii(0, 0x7F);
  JsonParser parser;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Texts run from 0 to 39 code points. Even n takes ASCII and odd n takes any code point, so
    // plain bytes and longer sequences alternate.
    for (int n = i % 40; n > 0; --n) {
      uint32_t cp = (n % 2 == 0) ? ascii(rng) : any_code_point(rng);
      if (cp >= 0xD800) cp += 0x800;  // step over the surrogates
      text += Utf8(cp);
    }
    JsonValue back;
    ASSERT_TRUE(parser.Parse(EncodeString(text), &back).ok()) << EncodeString(text);
    ASSERT_EQ(back.as_string(), text);
  }
}

TEST(AppendJsonStringTest, ArbitraryBytesGiveValidJson) {
  std::mt19937 rng(11);
  // Bytes that make up UTF-8 sequences, whole or broken, more often than
  // chance would.
  const unsigned char interesting[] = {0x00, 0x1F, '"',  '\\', '<',  'a',  0x7F, 0x80, 0xBF, 0xC0,
                                       0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // Both ends of the distribution are included, hence the - 1. sizeof counts the entries because
  // each is one byte.
  std::uniform_int_distribution<int> pick(0, sizeof(interesting) - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  JsonParser parser;
  for (int i = 0; i < 5000; ++i) {
    std::string bytes;
    for (int n = i % 24; n > 0; --n) {
      bytes += static_cast<char>((n % 3 == 0) ? any_byte(rng) : interesting[pick(rng)]);
    }
    std::string encoded = EncodeString(bytes);
    JsonValue back;
    // The parser refuses invalid UTF-8 and raw control characters, so its consent shows that the
    // encoder replaced or escaped all of them.
    ASSERT_TRUE(parser.Parse(encoded, &back).ok()) << encoded;
    // Encoding what was read back changes nothing more.
    ASSERT_EQ(EncodeString(back.as_string()), encoded);
  }
}

// Long text is escaped in pieces; a sequence that straddles the place where
// one piece would end must still come out whole, and a broken one must
// still be replaced byte by byte.
TEST(AppendJsonStringTest, LongTextIsTheSameWhereverSequencesFall) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\x80"};
  // Matched to pieces by index. The cut sequence F0 9F 98 is followed by another F0 or by the end
  // of the text, so it is never completed by its neighbour and gives three replacements each time.
  const std::string escaped[] = {"\xC3\xA9", "\\u2028", "\xF0\x9F\x98\x80", kReplacement + kReplacement + kReplacement,
                                 kReplacement};
  for (size_t k = 0; k < std::size(pieces); ++k) {
    // The longest sequence has four bytes, so leads of 0 to 3 shift the text enough for a cut at
    // any fixed offset to fall at each place within a sequence.
    for (size_t lead = 0; lead < 4; ++lead) {
      std::string text(lead, 'x');
      std::string want = "\"";
      want.append(lead, 'x');
      while (text.size() < 200 * 1024) {
        text += pieces[k];
        want += escaped[k];
      }
      want += '"';
      ASSERT_EQ(EncodeString(text), want) << "piece " << k << ", lead " << lead;
    }
  }
}

TEST(AppendJsonNumberTest, ShortestFormWithExponentOnlyOutsideOrdinaryRange) {
  struct Case {
    double in;
    const char* want;
  };
  // Pairs of rows hold the two borders of the exponent form: 0.000001 is written out while
  // 0.0000001 is 1e-7, and -9.999999999999999e20 is written out while 1e21 is 1e+21. Large values
  // keep only the digits needed to read back and are filled with zeros: 123456789012345678901 ends
  // in 80000.
  const Case cases[] = {
      {104, "104"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {0.0000001, "1e-7"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1e16, "10000000000000000"},
      {-1e300, "-1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-9.999999999999999e20, "-999999999999999900000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeNumber(c.in), c.want) << c.want;
  }
}

TEST(AppendJsonNumberTest, RefusesNonFinite) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendJsonNumber(d, &out));
    EXPECT_EQ(out, "x");
    // The bad number lies inside an array, so the failure has to travel up from the nested value.
    // The text is not compared afterwards, since a failed EncodeJson may leave part of its output.
    JsonValue nested(JsonValue::Array{JsonValue(1.0), JsonValue(d)});
    EXPECT_FALSE(EncodeJson(nested, &out).ok());
  }
}

TEST(AppendJsonNumberTest, ShortestFormReadsBackAsTheSameDouble) {
  std::mt19937_64 rng(20310405);
  std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
  JsonParser parser;
  for (int i = 0; i < 20000; ++i) {
    // Half arbitrary bit patterns (every magnitude), half ordinary values.
    double d = (i % 2 == 0) ? std::bit_cast<double>(rng()) : ordinary(rng);
    // Random bits with all exponent bits set make an infinity or a NaN, which have no JSON form.
    if (!std::isfinite(d)) continue;
    std::string text = EncodeNumber(d);
    JsonValue back;
    Status s = parser.Parse(text, &back);
    ASSERT_TRUE(s.ok()) << text << ": " << s.message();
    // Whole values from 2^63 up to 1e21 are written without an exponent, so they read back as
    // integer literals beyond 64 bits; this covers that path as well as ordinary fractions.
    ASSERT_EQ(back.as_number(), d) << text;
    std::string again;
    ASSERT_TRUE(AppendJsonNumber(back.as_number(), &again));
    ASSERT_EQ(again, text);
  }
}

TEST(EncodeJsonTest, ValuesAllTheWayDown) {
  struct Case {
    const char* name;
    JsonValue in;
    const char* want;
  };
  using O = JsonValue::Object;
  using A = JsonValue::Array;
  // The sorted row depends on comparing keys as unsigned bytes: @ is 40, B is 42, _ is 5F, b is 62
  // and the accented letter starts with C3. As signed characters C3 would be negative and come
  // first. The row with two k members needs a sort that keeps equal keys in their given order.
  const Case cases[] = {
      {"null", JsonValue(), "null"},
      {"true", JsonValue(true), "true"},
      {"false", JsonValue(false), "false"},
      {"integer literal", JsonValue::Integer(-9223372036854775807 - 1), "-9223372036854775808"},
      {"empty array", JsonValue(A{}), "[]"},
      {"empty object", JsonValue(O{}), "{}"},
      {"array keeps order", JsonValue(A{JsonValue(3.0), JsonValue("b"), JsonValue(), JsonValue(1.0)}),
       "[3,\"b\",null,1]"},
      {"object sorted by bytes",
       JsonValue(O{{"b", JsonValue(1.0)},
                   {"_x", JsonValue(2.0)},
                   {"B", JsonValue(3.0)},
                   {"\xC3\xA9", JsonValue(4.0)},
                   {"@", JsonValue(5.0)}}),
       "{\"@\":5,\"B\":3,\"_x\":2,\"b\":1,\"\xC3\xA9\":4}"},
      {"prefix first", JsonValue(O{{"ab", JsonValue(1.0)}, {"a", JsonValue(2.0)}, {"", JsonValue(3.0)}}),
       "{\"\":3,\"a\":2,\"ab\":1}"},
      {"duplicates stay in order",
       JsonValue(O{{"k", JsonValue(1.0)}, {"a", JsonValue()}, {"k", JsonValue(2.0)}}),
       "{\"a\":null,\"k\":1,\"k\":2}"},
      {"nested",
       JsonValue(O{{"z", JsonValue(A{JsonValue(O{{"y", JsonValue(A{})}, {"x", JsonValue("<")}})})},
                   {"a", JsonValue(O{{"n", JsonValue(0.5)}})}}),
       "{\"a\":{\"n\":0.5},\"z\":[{\"x\":\"\\u003c\",\"y\":[]}]}"},
      {"escaped key", JsonValue(O{{"a\"b", JsonValue(true)}}), "{\"a\\\"b\":true}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.name;
  }
}

TEST(EncodeJsonTest, AppendsToWhatIsThere) {
  std::string out = "[";
  ASSERT_TRUE(EncodeJson(JsonValue("x"), &out).ok());
  // The bracket must still be there: EncodeJson adds to *out and does not clear it.
  EXPECT_EQ(out, "[\"x\"");
}

TEST(ParseJsonTest, AcceptsOneValue) {
  struct Case {
    const char* in;
    const char* want;  // re-encoded
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\"a\\u003c\\n\\u00e9\\ud834\\udd1e\"", "\"a\\u003c\\n\xC3\xA9\xF0\x9D\x84\x9E\""},
      {"[1, 2.5, \"x\", [], {}]", "[1,2.5,\"x\",[],{}]"},
      {"\n\t{\"b\": {\"c\": [null, false]}, \"a\": 1e2}\r\n", "{\"a\":100,\"b\":{\"c\":[null,false]}}"},
      {"-0", "0"},
      {"1e400000000000000000000", nullptr},
  };
  for (const Case& c : cases) {
    JsonValue v;
    Status s = ParseJson(c.in, &v);
    // A null want marks a text that must be refused.
    if (c.want == nullptr) {
      EXPECT_FALSE(s.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.message();
    EXPECT_EQ(Encode(v), c.want) << c.in;
  }
}

TEST(ParseJsonTest, RejectsAnythingButOneValue) {
  const char* cases[] = {
      "",         "   \n",    "1 2",     "{} x",  "[1,]", "{\"a\" 1}", "[1",          "nul",
      "01",       "1.",       ".5",      "NaN",   "'x'",  "\"\\x\"",   "\"\\ud800\"", "{\"a\":1,}",
      "\"\x01\"", "\"\xFF\"", "// c\n1", "1e400",
  };
  for (const char* c : cases) {
    JsonValue v;
    Status s = ParseJson(c, &v);
    EXPECT_FALSE(s.ok()) << c;
    EXPECT_NE(s.message().find("invalid JSON: "), std::string::npos) << s.message();
  }
}

TEST(ParseJsonTest, IntegerLiteralsKeepTheirExactValue) {
  struct Case {
    const char* in;
    bool integer;
    int64_t want_int;
    double want_number;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: as_int64 gives it exactly while
  // as_number gives 2^53. 1.0 and 1e2 are whole but not integer literals, so they have no exact
  // integer. The lowest int64 is written as a subtraction because 9223372036854775808 is itself
  // too large for the type before the minus applies.
  const Case cases[] = {
      {"42", true, 42, 42},
      {"-7", true, -7, -7},
      {"9223372036854775807", true, 9223372036854775807, 9223372036854775807.0},
      {"-9223372036854775808", true, -9223372036854775807 - 1, -9223372036854775808.0},
      {"9007199254740993", true, 9007199254740993, 9007199254740992.0},
      {"1.0", false, 0, 1},
      {"1e2", false, 0, 100},
      {"1E+2", false, 0, 100},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"18446744073709551616", false, 0, 18446744073709551616.0},
      {"-123456789012345678901234567890", false, 0, -1.2345678901234568e29},
      {"-9223372036854775809", false, 0, -9223372036854775808.0},
      {"-9555955558655555550", false, 0, -9555955558655555550.0},
  };
  for (const Case& c : cases) {
    JsonValue v = Parse(c.in);
    ASSERT_EQ(v.kind(), JsonValue::Kind::kNumber) << c.in;
    int64_t got = 0;
    EXPECT_EQ(v.as_int64(&got), c.integer) << c.in;
    // as_int64 sets its output only when it returns true, so got means nothing for the other rows.
    if (c.integer) {
      EXPECT_EQ(got, c.want_int) << c.in;
    }
    EXPECT_EQ(v.as_number(), c.want_number) << c.in;
  }
}

TEST(ParseJsonTest, BigIntegersInsideDocumentsReadAsDoubles) {
  // The long digit runs inside the string must stay text, even after the escaped quote, which does
  // not end the string. Outside it, 18446744073709551615 becomes the nearest double, 2^64, whose
  // shortest form is 18446744073709552000.
  JsonValue v = Parse(
      "{\"s\":\"12345678901234567890123 \\\" 99999999999999999999\","
      "\"a\":[100000000000000000000,-1,1.234567890123456789012,2e25],"
      "\"b\":18446744073709551615}");
  EXPECT_EQ(Encode(v),
            "{\"a\":[100000000000000000000,-1,1.2345678901234567,2e+25],"
            "\"b\":18446744073709552000,"
            "\"s\":\"12345678901234567890123 \\\" 99999999999999999999\"}");
}

TEST(ParseJsonTest, ObjectsKeepDuplicatesInDocumentOrder) {
  JsonValue v = Parse("{\"k\":1,\"a\":true,\"k\":\"two\"}");
  const JsonValue::Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "k");
  // Equality compares how the number is held as well as its value, so JsonValue(1.0) would not
  // match the literal 1 here.
  EXPECT_EQ(o[0].second, JsonValue::Integer(1));
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "k");
  EXPECT_EQ(o[2].second, JsonValue("two"));
}

TEST(ParseJsonTest, DeepNesting) {
  // 500 arrays, an object and an empty array make 502 levels, which must be accepted; 5000 must be
  // refused with an error.
  std::string text(500, '[');
  text += "{\"k\":[]}";
  text += std::string(500, ']');
  EXPECT_EQ(Encode(Parse(text)), text);

  std::string too_deep(5000, '[');
  too_deep += std::string(5000, ']');
  JsonValue v;
  EXPECT_FALSE(ParseJson(too_deep, &v).ok());
}

TEST(JsonParserTest, ReusedForManyDocumentsOfVaryingSize) {
  JsonParser parser;
  for (int i = 0; i < 50; ++i) {
    // Now and then a document far longer than the rest.
    size_t len = (i % 10 == 5) ? 100000 : i * 97 % 1000;
    std::string text = "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(len, 'x') + "\"}";
    JsonValue v;
    ASSERT_TRUE(parser.Parse(text, &v).ok());
    EXPECT_EQ(Encode(v), text);
    // The stray brace makes this parse fail, and the next round uses the same parser, so a refusal
    // must not spoil later documents.
    EXPECT_FALSE(parser.Parse(text + "}", &v).ok());
  }
}

TEST(JsonValueTest, KindsAndAccessors) {
  EXPECT_TRUE(JsonValue().is_null());
  EXPECT_TRUE(JsonValue(nullptr).is_null());
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::kBool);
  EXPECT_EQ(JsonValue(1.5).kind(), JsonValue::Kind::kNumber);
  EXPECT_EQ(JsonValue::Integer(3).kind(), JsonValue::Kind::kNumber);
  EXPECT_EQ(JsonValue::Integer(3).as_number(), 3.0);
  // The const char* constructor matters here: without it a literal would convert to bool before it
  // would convert to a string.
  EXPECT_TRUE(JsonValue("s").is_string());
  EXPECT_EQ(JsonValue(JsonValue::Array{}).kind(), JsonValue::Kind::kArray);
  EXPECT_TRUE(JsonValue(JsonValue::Object{}).is_object());
  int64_t i = 0;
  // A whole double is not enough: the exact integer exists only for parsed literals and values
  // made by Integer().
  EXPECT_FALSE(JsonValue(3.0).as_int64(&i));
  EXPECT_FALSE(JsonValue("3").as_int64(&i));

  JsonValue o(JsonValue::Object{{"k", JsonValue(JsonValue::Array{JsonValue(false)})}});
  EXPECT_EQ(Encode(o), "{\"k\":[false]}");
}

TEST(EqualFoldAsciiTest, SimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Equal rows may differ in size: "api_key" with the KELVIN SIGN has nine bytes against seven, so
  // lengths alone cannot settle the answer. Literals are split after \xAA and \xBF because the e
  // that follows would otherwise be read as another hex digit.
  const Case cases[] = {
      {"server_url", "server_url", true},
      {"SERVER_URL", "server_url", true},
      {"Server_Url", "SERVER_url", true},
      {"server-url", "server_url", false},
      {"server_ur", "server_url", false},
      {"server_urls", "server_url", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"api_\xE2\x84\xAA"
       "ey",
       "api_key", true},  // KELVIN SIGN
      {"\xE2\x84\xAA", "K", true},
      {"in\xC5\xBF"
       "ecure",
       "insecure", true},  // LONG S
      {"\xC5\xBF", "S", true},
      {"\xE2\x84\xAA", "s", false},
      {"\xC5\xBF", "k", false},
      {"\xE2\x84", "k", false},  // a cut KELVIN SIGN
      {"\xC3\xA9", "e", false},
      {"\xFF", "k", false},
      {"[", "{", false},  // '[' + 0x20 is '{', yet they differ
      {"@", "`", false},
      {"1", "1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace agent
