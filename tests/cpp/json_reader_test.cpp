// The JSON reader's rules, messages and positions, the float rule, the canonical
// writer's layout, the pull parser, the tree-less canonical walkers, and the conformance
// corpus.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hash.h"
#include "json/canonical.h"
#include "json/canonical_direct.h"
#include "json/number.h"
#include "json/pull.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/hex.h"

namespace qm::json {
namespace {

std::string canonical(std::string_view text) {
  auto value = parse(text);
  if (!value) return "ERR " + value.error().display();
  return to_text(*value);
}

std::string error_of(std::string_view text, bool check_utf8 = true) {
  auto value = parse(text, check_utf8);
  if (value) return "parsed: " + to_text(*value);
  return value.error().display();
}

// The same outcome through the tree-less path.
std::string canonicalized(std::string_view text, bool check_utf8 = true) {
  std::string out;
  auto r = canonicalize(text, out, check_utf8);
  if (r) return "parsed: " + out;
  return r.error().display();
}

std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

std::string hex_of(std::string_view s) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------
// Messages and positions.

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(JsonReaderErrors, MessageAndPositionPerCause) {
  const std::vector<ErrorCase> cases = {
      // What json.dumps writes for the non-finite floats.
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"[1, Infinity]", "expected value at line 1 column 5"},
      // End of text: the column is that of the last byte read.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"nu", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // A fault at a byte: that byte's own column.
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {"fals e", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-x", "invalid number at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1x", "trailing characters at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"'a'", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0b\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x7f\"", "parsed: \"\x7f\""},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 13"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {std::string(400, '1'), "number out of range at line 1 column 400"},
      // Lines count LFs; CR and tab are whitespace too.
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"\r\n\t[\n", "EOF while parsing a list at line 3 column 0"},
      {"{\n\"a\"\n:\n1\n,\n\"b\"}", "expected `:` at line 6 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << "text: " << c.text;
    EXPECT_EQ(canonicalized(c.text), c.message) << "text: " << c.text;
  }
}

TEST(JsonReaderErrors, NestingLimit) {
  EXPECT_EQ(canonical(repeat("[", 127) + repeat("]", 127)), repeat("[", 127) + repeat("]", 127));
  EXPECT_EQ(error_of(repeat("[", 128) + repeat("]", 128)),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(repeat("{\"a\":", 127) + "1" + repeat("}", 127)).substr(0, 7), "parsed:");
  EXPECT_EQ(error_of(repeat("{\"a\":", 128) + "1" + repeat("}", 128)),
            "recursion limit exceeded at line 1 column 636");
  // Depth counts open containers, not all containers seen: siblings do not add up.
  const std::string siblings =
      "[" + repeat(repeat("[", 126) + repeat("]", 126) + ",", 3) + "1]";
  EXPECT_EQ(canonical(siblings), siblings);
  EXPECT_EQ(error_of("[" + repeat("[", 126) + repeat("]", 126) + "," + repeat("[", 127)),
            "recursion limit exceeded at line 1 column 381");
  // Far deeper input stops at the limit instead of exhausting the stack.
  EXPECT_EQ(error_of(repeat("[", 100000)), "recursion limit exceeded at line 1 column 128");
}

// ---------------------------------------------------------------------------------
// Strings and UTF-8.

TEST(JsonReaderStrings, EscapesDecode) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20AC\ud834\udd1e", "\u0000"])");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
  EXPECT_EQ(a[2].as_string(), std::string(1, '\0'));
}

TEST(JsonReaderStrings, LongStringsAcrossScanBlocks) {
  // Specials at every offset of the block scan, and strings ending at the text's end.
  for (int n = 0; n < 40; ++n) {
    std::string body(static_cast<std::size_t>(n), 'x');
    EXPECT_EQ(canonical("\"" + body + "\""), "\"" + body + "\"");
    EXPECT_EQ(canonical("\"" + body + "\\n" + body + "\""), "\"" + body + "\\n" + body + "\"");
    EXPECT_EQ(canonical("\"" + body + "\xC3\xA9" + body + "\""),
              "\"" + body + "\xC3\xA9" + body + "\"");
    EXPECT_EQ(error_of("\"" + body + "\x01\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(n + 2));
    EXPECT_EQ(error_of("\"" + body), "EOF while parsing a string at line 1 column " +
                                         std::to_string(n + 1));
  }
}

TEST(JsonReaderStrings, Utf8CheckedForBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", true},           {"\xE2\x82\xAC", true},       {"\xF0\x9D\x84\x9E", true},
      {"\xF4\x8F\xBF\xBF", true},   {"\xED\x9F\xBF", true},       {"\xEE\x80\x80", true},
      {"\xC2\x80", true},           {"\xE0\xA0\x80", true},       {"\xF0\x90\x80\x80", true},
      {"\x80", false},              {"\xBF", false},              {"\xC0\xAF", false},
      {"\xC1\xBF", false},          {"\xC3", false},              {"\xC3x", false},
      {"\xE0\x80\xAF", false},      {"\xE0\x9F\xBF", false},      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},      {"\xE2\x82", false},          {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},  {"\xF5\x80\x80\x80", false},  {"\xFC\x80\x80\x80\x80\xAF", false},
      {"\xFE", false},              {"\xFF", false},              {"\xE9", false},
  };
  // At every offset of the block scan, with ASCII or more non-ASCII text after it, so
  // that sequences start, end and break at block edges.
  for (const auto& c : cases) {
    for (int offset = 0; offset < 40; ++offset) {
      for (std::string tail : {"", "x", "\xC3\xA9", "0123456789abcdefghij"}) {
        std::string text = "\"" + std::string(static_cast<std::size_t>(offset), 'a') + c.bytes + tail + "\"";
        if (c.valid) {
          EXPECT_EQ(canonical(text), text);
        } else {
          EXPECT_EQ(error_of(text), "invalid unicode code point at line 1 column " +
                                        std::to_string(offset + 2))
              << text;
        }
        EXPECT_EQ(canonicalized(text), error_of(text));
      }
    }
  }
  for (const auto& c : cases) {
    std::string text = "[\"ab" + c.bytes + "\"]";
    if (c.valid) {
      EXPECT_EQ(canonical(text), text);
    } else {
      EXPECT_EQ(error_of(text), "invalid unicode code point at line 1 column 5") << text;
      // Text known to be valid skips the check and keeps the bytes.
      EXPECT_EQ(error_of(text, false), "parsed: " + text);
    }
  }
}

TEST(JsonWriter, StringBlockScanAgreesWithByteRules) {
  // Escapes at every position of the 16-byte blocks the writer stores whole.
  auto by_rule = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      const char* names = "btn\0fr";  // 0x08..0x0D; 0x0B has no short form
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
        out += '\\';
        out += names[c - 0x08];
      } else if (c < 0x20) {
        char buf[7];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  std::mt19937 rng(1105);
  for (int round = 0; round < 50000; ++round) {
    std::string s;
    const std::size_t n = rng() % 80;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned r = rng() % 16;
      s.push_back(static_cast<char>(r == 0 ? rng() % 0x20 : r == 1 ? '"' : r == 2 ? '\\' : rng() % 256));
    }
    std::string out = "prefix";
    write_string(s, out);
    ASSERT_EQ(out, "prefix" + by_rule(s)) << hex_of(s);
    ASSERT_EQ(to_text(JsonValue::string(s)), by_rule(s));
  }
}

TEST(JsonReaderObjects, SortedUniqueLaterMemberWins) {
  const std::string expected = R"({"a":[true,null],"b":1})";
  EXPECT_EQ(canonical(R"({"b":1,"a":[true,null]})"), expected);
  EXPECT_EQ(canonical(R"({ "a" : [ true , null ] , "b" : 1 })"), expected);
  EXPECT_EQ(canonical(expected), expected);
  EXPECT_EQ(canonical(R"({"a":1,"a":2})"), R"({"a":2})");
  EXPECT_EQ(canonical(R"({"b":0,"a":1,"b":2,"a":3,"c":4})"), R"({"a":3,"b":2,"c":4})");
  // Byte order of the UTF-8 keys; a prefix sorts first; escapes are decoded first.
  EXPECT_EQ(canonical(R"({"é":1,"z":2,"ab":3,"a":4,"\u0061":5,"":6})"),
            R"({"":6,"a":5,"ab":3,"z":2,"é":1})");
  // Large objects take the other sorting path.
  std::string text = "{";
  std::string sorted = "{";
  for (int i = 39; i >= 0; --i) text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  text += "\"k100\":\"last\"}";
  for (int i = 0; i < 40; ++i) {
    sorted += "\"k" + std::to_string(100 + i) + "\":" + (i == 0 ? "\"last\"" : std::to_string(i));
    sorted += i == 39 ? "}" : ",";
  }
  EXPECT_EQ(canonical(text), sorted);
}

TEST(JsonValueObject, SetAndFindKeepOrder) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::uint(1));
  v.set("a", JsonValue::uint(2));
  v.set("b", JsonValue::uint(3));
  EXPECT_EQ(to_text(v), R"({"a":2,"b":3})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->as_uint(), 2u);
  EXPECT_EQ(v.find("c"), nullptr);
}

// ---------------------------------------------------------------------------------
// Numbers: kinds and the float rule.

TEST(JsonNumbers, KindsOfIntegerTokens) {
  struct Case {
    std::string text;
    Kind kind;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"-1", Kind::Int, "-1"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-0", Kind::Double, "-0.0"},
      {"-9223372036854775809", Kind::Double, "-9.223372036854776e+18"},
      {"-18446744073709551615", Kind::Double, "-1.8446744073709552e+19"},
      {"18446744073709551616", Kind::Double, "1.8446744073709552e+19"},
      {"-18446744073709551616", Kind::Double, "-1.8446744073709552e+19"},
      {"100000000000000000000", Kind::Double, "1e+20"},
      {"1.0", Kind::Double, "1.0"},
      {"1e0", Kind::Double, "1.0"},
      {"1E2", Kind::Double, "100.0"},
      {"-0.0", Kind::Double, "-0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_text(*v), c.canonical) << c.text;
  }
  // 1 and 1.0 are different values; 1.0 and 1e0 are equal.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_EQ(*parse("1.0"), *parse("1e0"));
  EXPECT_NE(compute_hash(*parse("1")), compute_hash(*parse("1.0")));
}

double read_double(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  if (!v || v->kind() != Kind::Double) return std::nan("");
  return v->as_double();
}

TEST(JsonNumbers, FloatRuleIsNotCorrectlyRounded) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"1.602176634e-19", "1.6021766340000001e-19"},
      {"64665.802616226836", "64665.80261622683"},
      {"-64665.802616226836", "-64665.80261622683"},
      // Exact whenever S < 2^53 and -22 <= D <= 22.
      {"0.1", "0.1"},
      {"0.5", "0.5"},
      {"1e-7", "1e-7"},
      {"123.456", "123.456"},
      {"1e22", "1e+22"},
      {"9007199254740993.0", "9007199254740994.0"},
      // Once an integer digit is dropped, every fraction digit is dropped too; taking
      // the fraction digit here would give 1.844674407370955e+151.
      {"18446744073709551616.0e132", "1.8446744073709554e+151"},
      {"18446744073709551619.1e-152", "1.8446744073709553e-133"},
      // Fraction digits past 64 bits are dropped without changing D.
      {"0.18446744073709551615999", "0.1844674407370955"},
      // Zero keeps the sign whichever step reaches it.
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"-0e400", "-0.0"},
      {"0e999999999999", "0.0"},
      {"-0e-999999999999", "-0.0"},
      {"-5e-99999999999", "-0.0"},
      {"123.456e-789", "0.0"},
      // D is 64-bit: no wrap from the fraction digits plus the exponent.
      {"1.25e-2147483647", "0.0"},
      {"0.001e-2147483647", "0.0"},
      {"1e-2147483648", "0.0"},
      {cat({"0.", std::string(400, '0'), "1"}), "0.0"},
      {cat({"0.", std::string(320, '0'), "1e320"}), "0.1"},
      {cat({"1", std::string(308, '0')}), "1e+308"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.canonical) << c.text;
}

TEST(JsonNumbers, OutOfRange) {
  const std::vector<std::string> texts = {"1e309", "1e2147483647", "1e2147483648",
                                         "-1e2147483648", std::string(310, '1'),
                                         cat({"-", std::string(310, '2')})};
  for (const auto& text : texts) {
    EXPECT_EQ(error_of(text).substr(0, 19), "number out of range") << text;
  }
}

TEST(JsonNumbers, PowersOfTenAreNearest) {
  // strtod is correctly rounded, as Python's float() is; the reader never uses it.
  for (int k = 0; k <= 308; ++k) {
    std::string text = "1e" + std::to_string(k);
    EXPECT_EQ(pow10_nearest(k), std::strtod(text.c_str(), nullptr)) << k;
    // S = 1 and D = k, so reading 1ek gives exactly P(k).
    EXPECT_EQ(read_double(text), pow10_nearest(k)) << k;
  }
}

TEST(JsonNumbers, FloatFromPartsSteps) {
  double x = 1.0;
  EXPECT_FALSE(float_from_parts(1, 309, false, x));
  EXPECT_TRUE(float_from_parts(0, 5000, true, x));
  EXPECT_TRUE(std::signbit(x) && x == 0.0);
  EXPECT_TRUE(float_from_parts(1, -616, false, x));
  EXPECT_EQ(x, 1.0 / 1e308 / 1e308);
  EXPECT_TRUE(float_from_parts(UINT64_MAX, 0, false, x));
  EXPECT_EQ(x, 18446744073709551616.0);
  EXPECT_FALSE(float_from_parts(2, 308, false, x));
}

// ---------------------------------------------------------------------------------
// The canonical writer.

TEST(JsonWriter, FloatLayout) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12.34, "12.34"},
      {-2.5, "-2.5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e100, "-1e+100"},
      {123456.789e3, "123456789.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_double(c.value, out);
    EXPECT_EQ(out, c.text);
    // Every layout reads back as the same double when the float rule is exact for it.
  }
}

// The significant digits and the decimal exponent of the first one, from any of the
// float layouts (or from the scientific form of to_chars).
std::pair<std::string, int> digits_of(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int exp = 0;
  if (auto at = text.find_first_of("eE"); at != std::string_view::npos) {
    exp = std::atoi(std::string(text.substr(at + 1)).c_str());
    text = text.substr(0, at);
  }
  std::string_view int_part = text, frac_part;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    int_part = text.substr(0, dot);
    frac_part = text.substr(dot + 1);
  }
  std::string all = std::string(int_part) + std::string(frac_part);
  std::size_t zeros = all.find_first_not_of('0');
  if (zeros == std::string::npos) return {"0", 0};
  std::string digits = all.substr(zeros);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, static_cast<int>(int_part.size()) - 1 - static_cast<int>(zeros) + exp};
}

// The sanitizer build looks for memory faults, not for rare digit errors, which the
// plain build's full counts look for: it runs a tenth of the random float cases.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomFloatCases = 10;
#else
constexpr int kRandomFloatCases = 100;
#endif
constexpr int random_float_cases(int full) { return full / 100 * kRandomFloatCases; }

// The shortest digits, with ties to the nearest, as the general search gives them.
std::pair<std::string, int> shortest_digits(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return digits_of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The shortcuts that take digits from a rounded candidate or from the text a double
// was read from must give exactly the searched-for shortest digits, including where a
// shorter or an equally short neighbour also reads as the double.
TEST(JsonWriter, ShortcutDigitsEqualTheShortest) {
  std::mt19937_64 rng(53);
  auto check = [](double x, std::uint64_t s, std::int64_t d) {
    for (double v : {x, -x}) {
      std::string fast, plain;
      write_double_read_from(v, s, d, fast);
      write_double(v, plain);
      EXPECT_EQ(fast, plain) << s << "e" << d;
      EXPECT_EQ(digits_of(plain), shortest_digits(v)) << plain;
      EXPECT_EQ(std::strtod(plain.c_str(), nullptr), v) << plain;
    }
  };
  auto check_decimal = [&](std::uint64_t s, std::int64_t d) {
    double x;
    if (float_from_parts(s, d, false, x) && x != 0.0) check(x, s, d);
  };
  for (int i = 0; i < random_float_cases(300000); ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::uint64_t limit = 1;
    for (int k = 0; k < digits; ++k) limit *= 10;
    check_decimal(rng() % limit, static_cast<std::int64_t>(rng() % 61) - 30);
  }
  for (int i = 0; i < random_float_cases(300000); ++i) {
    double x = std::bit_cast<double>(rng() & 0x7FFFFFFFFFFFFFFFu);
    if (std::isfinite(x) && x != 0.0) check(x, 0, 0);
  }
  // Powers of ten and their neighbours, and the edges of exact doubles.
  for (std::uint64_t p = 1; p <= 1000000000000000000u; p *= 10) {
    for (std::int64_t d = -25; d <= 25; ++d) {
      check_decimal(p, d);
      check_decimal(p - 1, d);
      check_decimal(p + 1, d);
    }
  }
  for (std::uint64_t s : {9007199254740991u, 9007199254740992u, 9007199254740993u,
                          4503599627370495u, 4503599627370497u, 1000000000000001u}) {
    for (std::int64_t d = -25; d <= 25; ++d) check_decimal(s, d);
  }
  for (double x : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 0.3, 2.0 / 3.0}) {
    check(x, 0, 0);
    check(std::nextafter(x, 0.0), 0, 0);
  }
}

// The float layout rules written out plainly, on the library's shortest round-trip
// digits: the reference the writer's own digit search must match byte for byte.
std::string reference_float_text(double v) {
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0.0) return sign + "0.0";
  const auto [digits, e] = shortest_digits(v);
  const int n = static_cast<int>(digits.size());
  std::string body;
  if (e >= -5 && e <= 15 && e >= n - 1) {
    body = digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
  } else if (e >= 0 && e < n - 1) {
    body = digits.substr(0, static_cast<std::size_t>(e + 1)) + "." +
           digits.substr(static_cast<std::size_t>(e + 1));
  } else if (e >= -5 && e < 0) {
    body = "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
  } else {
    body = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" +
           (e < 0 ? "-" : "+") + std::to_string(e < 0 ? -e : e);
  }
  return sign + body;
}

// Every path that writes a double (the token writer, the tree writer, the writer fed
// with the decimal the double was read from) against the reference, over millions of
// doubles: random bit patterns, doubles the reader makes of random decimal texts, and
// the places where digit searches go wrong (power-of-two boundaries, where the gap
// below is half the gap above; subnormals; powers of ten; exact integers near 2^53;
// 15, 16 and 17 digit values).
TEST(JsonWriter, FloatTextsMatchTheShortestDigitsReference) {
  std::mt19937_64 rng(20240611);
  std::size_t checked = 0;
  auto check = [&](double v) {
    if (!std::isfinite(v)) return;
    for (double w : {v, -v}) {
      const std::string expected = reference_float_text(w);
      std::string out;
      write_double(w, out);
      ASSERT_EQ(out, expected) << std::hexfloat << w;
      ++checked;
    }
  };

  for (int i = 0; i < random_float_cases(2000000); ++i) check(std::bit_cast<double>(rng()));

  // Decimal texts through the reader; the canonicalizing path gets the decimal's
  // significand and exponent along with the double.
  for (int i = 0; i < random_float_cases(1000000); ++i) {
    std::string text = std::to_string(rng() % 10 == 0 ? rng() : rng() % 1000000000);
    if (rng() % 3 != 0) {
      const int fraction = 1 + static_cast<int>(rng() % 19);
      text += '.';
      for (int k = 0; k < fraction; ++k) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 2 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 640) - 330);
    auto value = parse(text);
    if (!value || value->kind() != Kind::Double) continue;
    const double v = value->as_double();
    check(v);
    if (i % 8 == 0) {
      std::string out;
      ASSERT_TRUE(canonicalize(text, out).has_value()) << text;
      ASSERT_EQ(out, reference_float_text(v)) << text;
      ASSERT_EQ(to_text(*value), out) << text;
    }
  }

  // Every binary exponent, at its power of two and next to it.
  for (std::uint64_t biased = 0; biased < 2047; ++biased) {
    const std::uint64_t base = biased << 52;
    for (std::uint64_t fraction : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                   (std::uint64_t{1} << 52) - 1, (std::uint64_t{1} << 52) - 2,
                                   std::uint64_t{1} << 51}) {
      check(std::bit_cast<double>(base | fraction));
    }
  }
  // The least subnormals, each one.
  for (std::uint64_t t = 1; t <= 100000; ++t) check(std::bit_cast<double>(t));
  // Powers of ten and their neighbours.
  for (int k = -323; k <= 308; ++k) {
    const double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    check(p);
    check(std::nextafter(p, 0.0));
    check(std::nextafter(p, INFINITY));
  }
  for (double v : {9007199254740991.0, 9007199254740992.0, 9007199254740994.0,
                   4503599627370495.5, 4503599627370497.0, 1.7976931348623157e308,
                   2.2250738585072014e-308, 2.2250738585072009e-308, 5e-324, 1e23, 8.41e21,
                   5.0e-324 * 3, 0.1, 0.2, 0.3, 1.0 / 3.0, 123456789012345678.0}) {
    check(v);
    check(std::nextafter(v, 0.0));
    check(std::nextafter(v, INFINITY));
  }
  // Values of 15, 16 and 17 significant digits at every decimal exponent.
  for (int i = 0; i < random_float_cases(300000); ++i) {
    const int digits = 15 + i % 3;
    std::uint64_t low = 1;
    for (int k = 1; k < digits; ++k) low *= 10;
    const std::uint64_t s = low + rng() % (9 * low);
    const int e = static_cast<int>(rng() % 630) - 324;
    check(std::strtod((std::to_string(s) + "e" + std::to_string(e)).c_str(), nullptr));
  }
  EXPECT_GT(checked, static_cast<std::size_t>(random_float_cases(6000000)));
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_string("\t\\\x01\xC3\xA9", out);
  EXPECT_EQ(out, "\"\\t\\\\\\u0001\xC3\xA9\"");
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"/\x7f";
  out.clear();
  write_string(all, out);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"/\x7f\"");
}

TEST(JsonWriter, ScalarsAndContainers) {
  JsonValue v = JsonValue::array({JsonValue::null(), JsonValue::boolean(true),
                                  JsonValue::boolean(false), JsonValue::uint(0),
                                  JsonValue::uint(UINT64_MAX), JsonValue::negative(INT64_MIN),
                                  JsonValue::negative(-5), JsonValue::array(),
                                  JsonValue::object(), JsonValue::string("")});
  EXPECT_EQ(to_text(v),
            "[null,true,false,0,18446744073709551615,-9223372036854775808,-5,[],{},\"\"]");
  std::string out = "prefix:";
  write(JsonValue::uint(7), out);
  EXPECT_EQ(out, "prefix:7");
}

TEST(JsonWriter, ReadWriteReadIsStableForRoundTripFloats) {
  // Values whose digits fit under 2^53 with a small exponent come back unchanged.
  for (const char* text : {"0.1", "2.5", "-1234.5678", "1e-5", "3.14159", "1e+22", "0.000015"}) {
    std::string once = canonical(text);
    EXPECT_EQ(canonical(once), once);
  }
}

// ---------------------------------------------------------------------------------
// The pull parser as the record readers use it.

TEST(JsonPull, SkipValueChecksWhatItSkips) {
  for (std::string text : {"{\"a\":[1,{\"b\":\"\\u00e9\"}],\"c\":null}", "[true,false,-0.5e3]"}) {
    Pull pull(text, true);
    EXPECT_TRUE(pull.skip_value() && pull.finish()) << text;
  }
  for (std::string text : {"[1e400]", "[\"\\ud800\"]", "{\"a\":01}", "[\"\xff\"]"}) {
    Pull pull(text, true);
    EXPECT_FALSE(pull.skip_value()) << text;
    EXPECT_EQ(pull.error().display(), error_of(text));
  }
}

// ---------------------------------------------------------------------------------
// Canonical text without the tree: the same bytes and the same errors as write(parse()).

TEST(JsonCanonicalize, SameAsWriteOfParse) {
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,null],"c":{"z":1,"y":{"q":[{"k":2,"j":1}]}}})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"d":1,"c":2}},"a":3})",
      R"({"\u0062":1,"a\n":2,"a":3,"a\"":4,"":5})",
      R"([1.50, -0, 1e0, 1E+2, 0.000015, 123456789012345678901234567890, -9223372036854775809])",
      R"(["\u00e9\ud834\udd1e", "\t\\\/", "plain", "é"])",
      " \r\n\t{ \"k\" : [ 1 , 2 ] }\r\n",
  };
  for (const auto& text : texts) EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  // Appends to what the buffer holds.
  std::string out = "x";
  ASSERT_TRUE(canonicalize("[1]", out));
  EXPECT_EQ(out, "x[1]");
  EXPECT_EQ(*hash_json_text(R"({"b":1,"a":2})"), compute_hash(*parse(R"({"a":2,"b":1})")));
  EXPECT_EQ(hash_json_text("[1,]").error().display(), "trailing comma at line 1 column 4");
}

TEST(JsonCanonicalize, RandomTextsAgreeWithTheTree) {
  // Seeded random texts, most of them invalid, some deeply or oddly nested.
  const std::string alphabet = "{}[]\",:\\ 0123456789.eE-+truefalsnlu\xc3\xa9\x01\r\tab";
  std::mt19937 rng(1104);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
  const std::vector<std::string> seeds = {
      R"({"b":[1,2.5,{"d":"x","c":null}],"a":{"f":-1,"e":"\u00e9"},"b":true})",
      R"([{"k":1e-7,"j":0.1},{"z":[],"y":{}},123.456e10])",
  };
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < edits; ++k) {
      std::size_t at = rng() % text.size();
      if (rng() % 2) {
        text[at] = alphabet[rng() % alphabet.size()];
      } else {
        text.erase(at, 1);
      }
    }
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
}

// Texts of the shapes data files hold, made at random: every escape, keys out of order
// and repeated, numbers of every length, whitespace anywhere. The direct walker must take
// each one (`plain` texts) and give write(parse()) byte for byte; where it gives up, the
// general walker's answer must still be the tree's.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {}

  // A text and whether it keeps to what the direct walker handles itself.
  std::pair<std::string, bool> make() {
    std::string text;
    plain_ = true;
    space(text);
    value(text, 0);
    space(text);
    return {text, plain_};
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return rng_() % n; }

  void space(std::string& t) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    t += kSpaces[pick(7)];
  }

  // Raw UTF-8 and escapes of every kind, in runs long and short enough to meet the
  // block steps at every offset.
  void string(std::string& t) {
    static const char* const kPieces[] = {
        "a", "plain text ", "0123456789abcdef", "\xc3\xa9", "\xe6\x9d\xb1\xe4\xba\xac",
        "\xf0\x9f\x98\x80", "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r",
        "\\u00e9", "\\u00E9", "\\u0000", "\\u001f", "\\u0022", "\\u005c", "\\u007f",
        "\\u6771", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\x7f", "~"};
    t += '"';
    const std::uint32_t n = pick(4) == 0 ? 20 + pick(60) : pick(6);
    for (std::uint32_t k = 0; k < n; ++k) t += kPieces[pick(std::size(kPieces))];
    if (pick(200) == 0) {
      t += pick(2) ? "\\ud800" : "\\udc00";  // lone surrogates are the reader's to refuse
      plain_ = false;
    }
    t += '"';
  }

  void digits(std::string& t, std::uint32_t n, bool lead) {
    for (std::uint32_t k = 0; k < n; ++k) t += static_cast<char>('0' + (lead && k == 0 ? 1 + pick(9) : pick(10)));
  }

  void number(std::string& t) {
    static const char* const kEdges[] = {
        "0", "-0", "0.0", "-0.0", "1e0", "1E+2", "1e-7", "100.0", "1e15", "1e16", "1e22",
        "1e23", "0.1", "9007199254740993", "18446744073709551615", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "123456789012345.0",
        "1234567890123456.0", "0.000015", "5e-324", "1.7976931348623157e308"};
    if (pick(4) == 0) {
      const std::string_view edge = kEdges[pick(std::size(kEdges))];
      t += edge;
      if (std::count_if(edge.begin(), edge.end(), [](char c) { return c >= '0' && c <= '9'; }) > 19) {
        plain_ = false;
      }
      return;
    }
    if (pick(2)) t += '-';
    const std::uint32_t whole = pick(3) == 0 ? 0 : 1 + pick(pick(8) == 0 ? 22 : 8);
    if (whole == 0) {
      t += '0';
    } else {
      digits(t, whole, true);
    }
    std::uint32_t fraction = 0;
    if (pick(3)) {
      fraction = 1 + pick(pick(8) == 0 ? 22 : 10);
      t += '.';
      digits(t, fraction, false);
    }
    std::int32_t exponent = 0;
    if (pick(3) == 0) {
      t += "eE"[pick(2)];
      const bool negative = pick(2);
      if (pick(2)) t += negative ? '-' : '+';
      else if (negative) t += '-';
      exponent = static_cast<std::int32_t>(pick(pick(10) == 0 ? 400 : 30));
      t += std::to_string(exponent);
    }
    // Past the digits the float rule keeps, or possibly past the largest double.
    if (whole + fraction > 19 || exponent > 280) plain_ = false;
  }

  void key(std::string& t) {
    static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"id\"", "\"text\"", "\"tags\"",
                                        "\"meta_information\"", "\"meta_informatioN\"",
                                        "\"\"", "\"\\u0061\"", "\"a\\n\"", "\"\\u00e9\"",
                                        "\"\xc3\xa9\"", "\"a\\\"b\"", "\"\\/x\"", "\"ab\""};
    t += kKeys[pick(std::size(kKeys))];
  }

  void value(std::string& t, int depth) {
    const std::uint32_t kind = depth > 4 ? pick(5) : pick(8);
    switch (kind) {
      case 0: t += "null"; break;
      case 1: t += pick(2) ? "true" : "false"; break;
      case 2: case 3: number(t); break;
      case 4: string(t); break;
      case 5: case 6: {
        t += '{';
        const std::uint32_t n = pick(7);
        for (std::uint32_t k = 0; k < n; ++k) {
          if (k) t += ',';
          space(t);
          key(t);
          space(t);
          t += ':';
          space(t);
          value(t, depth + 1);
          space(t);
        }
        t += '}';
        break;
      }
      default: {
        t += '[';
        const std::uint32_t n = pick(6);
        for (std::uint32_t k = 0; k < n; ++k) {
          if (k) t += ',';
          space(t);
          value(t, depth + 1);
          space(t);
        }
        t += ']';
      }
    }
  }

  std::mt19937 rng_;
  bool plain_ = true;
};

std::string direct(std::string_view text, bool check_utf8 = true) {
  std::string out;
  if (!canonicalize_direct(text, out, check_utf8)) return "gave up";
  return "parsed: " + out;
}

TEST(JsonCanonicalize, DirectWalkerGivesTheTreesText) {
  TextMaker maker(2026);
  int taken = 0;
  for (int round = 0; round < 40000; ++round) {
    const auto [text, plain] = maker.make();
    const std::string expected = error_of(text);
    ASSERT_EQ(canonicalized(text), expected) << text;
    if (plain) {
      ASSERT_EQ(direct(text), expected) << text;
      ++taken;
    }
  }
  EXPECT_GT(taken, 30000);
  // Long texts: the buffer grows under numbers whose text is eight times theirs, and the
  // arena of decoded keys moves while the objects whose keys live there are open.
  std::string keys;
  for (int i = 3000; i > 0; --i) keys += cat({"\"k\\u00e9", std::to_string(i), std::string(100, 'x'), "\":1,"});
  for (const std::string& text : {"[" + repeat("1e5,", 100000) + "1e5]",
                                  "{" + keys + "\"a\":{" + keys + "\"b\":[]}}"}) {
    EXPECT_EQ(direct(text), error_of(text)) << text.substr(0, 40);
  }
}

TEST(JsonCanonicalize, DirectWalkerCopiesLongDecimalsOnlyWhereTheyAreTheShortest) {
  // Plain decimals of 16 to 19 digits as writers of floats leave them (the shortest
  // digits of a double), from 10^-7 to 10^17, and each of them made not the shortest:
  // trailing zeros, the last digit moved, digits added. Each gives the tree's text; past
  // 19 digits the direct walker may give up, to the general walker.
  auto check = [](const std::string& text) {
    const std::string expected = error_of(text);
    const std::string got = direct(text);
    if (got != "gave up") {
      ASSERT_EQ(got, expected) << text;
    }
    ASSERT_EQ(canonicalized(text), expected) << text;
  };
  std::mt19937_64 rng(1617);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  for (int round = 0; round < 100000; ++round) {
    const double x = std::ldexp(unit(rng), static_cast<int>(rng() % 80) - 23);
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string t(buf, r.ptr);
    if (t.find('.') == std::string::npos) t += ".0";
    std::string moved = t;
    moved.back() = static_cast<char>(moved.back() == '9' ? '8' : moved.back() + 1);
    for (const std::string& v : {t, "-" + t, t + "000", moved, t + "1", "-" + t + "99"}) {
      check("[" + v + "," + v + "]");
    }
  }
  for (std::string_view text : {"[0.10000000000000001,0.1000000000000000055511151231257827]",
                                "[0.30000000000000004,0.3000000000000000444,-0.00001000000000000001]",
                                "[9007199254740993.0,123456789012345678.9,1234567.8901234567]"}) {
    check(std::string(text));
  }
}

TEST(JsonCanonicalize, DirectWalkerReordersObjectsKeyedAlikeOnlyWhenTheKeysMatch) {
  // Objects out of order whose keys differ from one seen before only past their first
  // eight bytes, in length, by a repeat or by a NUL: each in turn, and again in reverse,
  // must give the tree's text and not the order of one keyed almost alike.
  std::vector<std::string> texts = {
      R"({"b":1,"a":2})", R"({"b":1,"a":2,"a":3})", R"({"b":1,"c":2})", R"({"c":1,"b":2})",
      R"({"meta_informatioN":1,"meta_information":2,"a":3})",
      R"({"meta_information":1,"meta_informatioN":2,"a":3})",
      R"({"meta_information_x":1,"meta_information":2,"a":3})",
      R"({"bb":1,"b":2})", R"({"b":1,"bb":2,"a":0})", R"({"b\u0000":1,"b":2})",
      R"({"b":1,"b\u0000":2})", R"({"b\u0000":1,"b\u0000":2,"a":0})",
      R"([{"z":1,"y":{"b":1,"a":2}},{"z":2,"y":{"b":3,"a":4}},{"y":0,"z":{"a":1,"b":2}}])"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) EXPECT_EQ(direct(text), error_of(text)) << text;
    std::reverse(texts.begin(), texts.end());
  }
}

TEST(JsonCanonicalize, DirectWalkerGivesUpWhereTheReaderDecides) {
  // Each of these is the general walker's: an error (with its message and position), a
  // lone surrogate, digits past what the float rule keeps, nesting past the limit, an
  // exponent too long to judge here. canonicalize() still gives the tree's answer.
  const std::vector<std::string> texts = {
      "", " ", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[01]", "[1.]", "[-]", "[1e]", "tru",
      "nul", "[true false]", "{\"a\":1}x", "\"a\x01\"", "\"\\x\"", "\"\\u12\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "{\"\\ud800\":1}", "\"\xff\"",
      "\"\xc3\"", "[12345678901234567890]", "[1.2345678901234567890]", "[1e100000]",
      "[0e100000]", "[1e-100000]", "{1:2}", "[\"a\"", "{\"a\":[}", "[1]]",
      std::string(128, '[') + std::string(128, ']')};
  for (const auto& text : texts) {
    EXPECT_EQ(direct(text), "gave up") << text;
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
  // Zeros before the first significant digit do not count among the 19; plain
  // decimals keep their digits less the zeros that end them, down to 10^-5.
  for (std::string_view text : {"[1.50,100.0,100.000,0.10,-0.00001,0.000015,0.0000015]",
                                "[123456789012345.0,12345678901234.50,0.10000000000000000]",
                                "[0.00020769126923780856]", "[-0.000000000000000000001234567890123456789]",
                                // Digit runs at the edges of what is copied as read.
                                "[0.0000123456789012345,-0.00000123456789012345,0.0000100]",
                                "[123456789012345.6,-1234567890123456.7,999999999999999999,-999999999999999999]",
                                "[9999999999999999999,-9999999999999999999,12345678.12345678,1.2345678]"}) {
    EXPECT_EQ(direct(text), error_of(text)) << text;
  }
  // Nesting up to the limit is the direct walker's own.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(direct(deep), error_of(deep));
  // Unchecked bytes are copied as they stand, as the unchecking reader keeps them.
  const std::string_view unchecked = "[\"\xff\\u00e9\"]";
  EXPECT_EQ(direct(unchecked, false), error_of(unchecked, false));
}

TEST(JsonCanonicalize, DirectWalkerTakesRunsOfEscapesAsTheTreeDoes) {
  // Runs of \u escapes, as ASCII-only writers leave other characters: each kind of
  // character, escapes that stand for bytes the text must escape again, hex digits of
  // either case, a run that ends the string or the text, and runs broken by a bad digit
  // or a lone surrogate, which are the reader's to report.
  const std::vector<std::string> taken = {
      "\"\\u00e9\\u00E8\\u2014\\u6771\\ud83d\\ude00\\uD83D\\uDE00x\"",
      "[\"\\u0022\\u005c\\u002f\\u001f\\u0000\\u0041\\u007f\"]",
      "{\"k\\u00e9\\u00e9\":\"\\u00e9\\u00e9\",\"a\":\"\\u00ff\\u0100\\uffff\"}",
      "\"" + repeat("\\u00e9", 300) + "\"",
      "\"abc\\u00e9\\n\\u00e9\\\"\\u00e9\"",
  };
  for (const auto& text : taken) EXPECT_EQ(direct(text), error_of(text)) << text;
  const std::vector<std::string> refused = {
      "\"\\u00e9\\u00g9\"", "\"\\u00e9\\ud800\\u00e9\"", "\"\\u00e9\\udc00\"",
      "\"\\u00e9\\ud83d\"", "\"\\u00e9\\u00e", "\"\\u00e9\\u", "\"\\u00e9\\ud83d\\u0041\"",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(direct(text), "gave up") << text;
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
}

// ---------------------------------------------------------------------------------
// The conformance corpus: each file read whole, as bytes.

std::filesystem::path corpus_dir() {
  if (const char* env = std::getenv("QM_CONFORMANCE_DIR")) return env;
  return std::filesystem::path(QM_SOURCE_DIR) / ".." / "shared" / "conformance" /
         "json-test-suite" / "test_parsing";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The implementation-defined files, each with what the rules decide and why.
const std::map<std::string, bool>& implementation_defined() {
  static const std::map<std::string, bool> expected = {
      // Numbers: the float rule reads tiny values as zero and refuses what overflows.
      {"i_number_double_huge_neg_exp.json", true},    // 123.456e-789 underflows to 0.0
      {"i_number_huge_exp.json", false},              // exponent past 2^31 with S != 0
      {"i_number_neg_int_huge_exp.json", false},      // -1e+9999: D > 308
      {"i_number_pos_double_huge_exp.json", false},   // 1.5e+9999: D > 308
      {"i_number_real_neg_overflow.json", false},     // -123123e100000: D > 308
      {"i_number_real_pos_overflow.json", false},     // 123123e100000: D > 308
      {"i_number_real_underflow.json", true},         // 123e-10000000 underflows to 0.0
      {"i_number_too_big_neg_int.json", true},        // past 64 bits: a float
      {"i_number_too_big_pos_int.json", true},        // past 64 bits: a float
      {"i_number_very_big_negative_int.json", true},  // past 64 bits: a float
      // Surrogate escapes must pair, trailing after leading.
      {"i_object_key_lone_2nd_surrogate.json", false},           // lone trailing escape
      {"i_string_1st_surrogate_but_2nd_missing.json", false},    // leading, no escape after
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},  // second not trailing
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},  // \n after leading
      {"i_string_incomplete_surrogate_pair.json", false},        // lone trailing escape
      {"i_string_incomplete_surrogates_escape_valid.json", false},  // leading twice
      {"i_string_invalid_lonely_surrogate.json", false},         // leading, then quote
      {"i_string_invalid_surrogate.json", false},                // leading, then plain text
      {"i_string_inverted_surrogates_U+1D11E.json", false},      // trailing before leading
      {"i_string_lone_second_surrogate.json", false},            // lone trailing escape
      // Bytes must be UTF-8: invalid, overlong, surrogate and truncated forms refused.
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      // Other encodings and a byte-order mark are not JSON text to this reader.
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      // Nesting past 127.
      {"i_structure_500_nested_arrays.json", false},
  };
  return expected;
}

TEST(JsonConformance, Corpus) {
  const auto dir = corpus_dir().lexically_normal();
  if (!std::filesystem::is_directory(dir)) {
    // A clone on its own has no corpus beside it; CI always has one, so there its
    // absence is a failure rather than a test quietly not run.
    const char* ci = std::getenv("CI");
    const std::string where = "JSON conformance corpus not found at " + dir.string() +
                              " (the corpus checked out beside the repository, or " +
                              "QM_CONFORMANCE_DIR)";
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << where;
    GTEST_SKIP() << where;
  }
  std::size_t y = 0, n = 0, i = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    auto value = parse(text);
    EXPECT_EQ(canonicalized(text), error_of(text)) << name;
    if (name.starts_with("y_")) {
      ++y;
      EXPECT_TRUE(value) << name << ": " << value.error().display();
      // Canonical text reads back as an equal value.
      if (value) {
        auto again = parse(to_text(*value));
        ASSERT_TRUE(again) << name;
        EXPECT_EQ(to_text(*again), to_text(*value)) << name;
      }
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(value) << name << " parsed";
      if (!value) {
        EXPECT_NE(value.error().display().find(" at line "), std::string::npos);
      }
    } else if (name.starts_with("i_")) {
      ++i;
      auto it = implementation_defined().find(name);
      ASSERT_NE(it, implementation_defined().end()) << "no expectation for " << name;
      EXPECT_EQ(value.has_value(), it->second) << name;
    }
  }
  EXPECT_EQ(y, 95u);
  EXPECT_EQ(n, 188u);
  EXPECT_EQ(i, implementation_defined().size());
}

}  // namespace
}  // namespace qm::json
