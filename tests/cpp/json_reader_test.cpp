// The JSON reader's rules, messages and positions, its strings and UTF-8 checks, objects
// with sorted unique members, and the conformance corpus.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"

namespace qm::json {
namespace {

using test_text::canonical;
using test_text::canonicalized;
using test_text::error_of;
using test_text::repeat;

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
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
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
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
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
  const std::string siblings = "[" + repeat(repeat("[", 126) + repeat("]", 126) + ",", 3) + "1]";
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
    EXPECT_EQ(error_of("\"" + body),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
  }
}

TEST(JsonReaderStrings, Utf8CheckedForBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9D\x84\x9E", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xC2\x80", true},
      {"\xE0\xA0\x80", true},
      {"\xF0\x90\x80\x80", true},
      {"\x80", false},
      {"\xBF", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xC3", false},
      {"\xC3x", false},
      {"\xE0\x80\xAF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xE2\x82", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFC\x80\x80\x80\x80\xAF", false},
      {"\xFE", false},
      {"\xFF", false},
      {"\xE9", false},
  };
  // At every offset of the block scan, with ASCII or more non-ASCII text after it, so
  // that sequences start, end and break at block edges.
  for (const auto& c : cases) {
    for (int offset = 0; offset < 40; ++offset) {
      for (std::string tail : {"", "x", "\xC3\xA9", "0123456789abcdefghij"}) {
        std::string text =
            "\"" + std::string(static_cast<std::size_t>(offset), 'a') + c.bytes + tail + "\"";
        if (c.valid) {
          EXPECT_EQ(canonical(text), text);
        } else {
          EXPECT_EQ(error_of(text),
                    "invalid unicode code point at line 1 column " + std::to_string(offset + 2))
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
  for (int i = 39; i >= 0; --i)
    text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  text += "\"k100\":\"last\"}";
  for (int i = 0; i < 40; ++i) {
    sorted += "\"k" + std::to_string(100 + i) + "\":" + (i == 0 ? "\"last\"" : std::to_string(i));
    sorted += i == 39 ? "}" : ",";
  }
  EXPECT_EQ(canonical(text), sorted);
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
      {"i_object_key_lone_2nd_surrogate.json", false},                 // lone trailing escape
      {"i_string_1st_surrogate_but_2nd_missing.json", false},          // leading, no escape after
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},        // second not trailing
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},  // \n after leading
      {"i_string_incomplete_surrogate_pair.json", false},              // lone trailing escape
      {"i_string_incomplete_surrogates_escape_valid.json", false},     // leading twice
      {"i_string_invalid_lonely_surrogate.json", false},               // leading, then quote
      {"i_string_invalid_surrogate.json", false},                      // leading, then plain text
      {"i_string_inverted_surrogates_U+1D11E.json", false},            // trailing before leading
      {"i_string_lone_second_surrogate.json", false},                  // lone trailing escape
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
