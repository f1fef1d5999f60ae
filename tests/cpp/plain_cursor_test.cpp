// The steps of the cursor for the plain line shapes: each consumes exactly what it
// recognises and leaves the rest of the line, or fails on anything else, so that such a
// line goes to the reader core instead.
#include "json/plain_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {
namespace {

// What a step leaves of its line: the bytes after the cursor.
std::string_view rest(const PlainCursor& in) {
  // The cursor's `p` and `end` bound the unread bytes, so this span is exactly what the last step
  // left.
  return std::string_view(in.p, static_cast<std::size_t>(in.end - in.p));
}

struct CountCase {
  std::string_view line;
  bool ok;
  std::uint64_t value;
  std::string_view rest;
};

// Count takes up to 19 digits: "10000000000000000000" fits in 64 bits but has 20, so it is
// refused. A leading zero is only allowed alone, and "0," stops at the comma.
TEST(PlainCursor, CountTakesShortUnsignedNumbersOnly) {
  for (const CountCase& c : {
           CountCase{"0", true, 0, ""},
           CountCase{"0,", true, 0, ","},
           CountCase{"7}", true, 7, "}"},
           CountCase{"1234567890123456789", true, 1234567890123456789ull, ""},
           CountCase{"9999999999999999999", true, 9999999999999999999ull, ""},
           CountCase{"10000000000000000000", false, 0, ""},  // 20 digits: for the reader
           CountCase{"01", false, 0, ""},
           CountCase{"00", false, 0, ""},
           CountCase{"-1", false, 0, ""},
           CountCase{"", false, 0, ""},
           CountCase{"x", false, 0, ""},
       }) {
    PlainCursor in(c.line);
    // Set to all ones first, so a passing case shows count wrote the value it reports.
    std::uint64_t value = ~std::uint64_t{0};
    EXPECT_EQ(in.count(value), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.line;
      EXPECT_EQ(rest(in), c.rest) << c.line;
    }
  }
}

// `body` in quotes, then `tail`.
std::string in_quotes(std::string_view body, std::string_view tail = "") {
  std::string out;
  // Two more bytes than body and tail, for the quotes.
  out.reserve(body.size() + tail.size() + 2);
  out.push_back('"');
  out.append(body);
  out.push_back('"');
  out.append(tail);
  return out;
}

struct TextCase {
  std::string line;
  bool ok;
  std::string_view text;
  std::string_view rest;
};

// The 40-byte text runs past the eight-byte steps, and several refused cases put their bad byte
// past those steps too: an escape, a control byte, DEL, bytes above 0x7f, or NUL, each sends the
// line to the reader core.
TEST(PlainCursor, TextTakesQuotedPrintableAsciiWithoutEscapes) {
  const std::string long_text(40, 'a');  // past the eight-byte steps
  for (const TextCase& c : {
           TextCase{R"("")", true, "", ""},
           TextCase{R"("a b~!"],)", true, "a b~!", "],"},
           TextCase{in_quotes(long_text), true, long_text, ""},
           TextCase{in_quotes(long_text, "x"), true, long_text, "x"},
           TextCase{in_quotes(long_text).substr(0, 41), false, "", ""},  // never closed
           TextCase{R"("a\"b")", false, "", ""},
           TextCase{R"("\u0061")", false, "", ""},
           TextCase{in_quotes(long_text + "\\n"), false, "", ""},
           TextCase{"\"\t\"", false, "", ""},
           TextCase{"\"\x7f\"", false, "", ""},
           TextCase{"\"\xc3\xa9\"", false, "", ""},
           TextCase{in_quotes(long_text + "\xc3\xa9"), false, "", ""},
           TextCase{std::string("\"a\0b\"", 5), false, "", ""},
           TextCase{"a", false, "", ""},
           TextCase{"", false, "", ""},
       }) {
    PlainCursor in(c.line);
    std::string_view text;
    EXPECT_EQ(in.text(text), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.line;
      EXPECT_EQ(rest(in), c.rest) << c.line;
    }
  }
}

std::vector<std::string> texts_of(std::string_view list) {
  std::vector<std::string> out;
  // for_each_text calls back once per text in the span that texts set, so the vector lists them in
  // order.
  for_each_text(list, [&](std::string_view text) { out.emplace_back(text); });
  return out;
}

struct TextsCase {
  std::string_view line;
  bool ok;
  std::vector<std::string> texts;
};

TEST(PlainCursor, TextsTakesAListOfPlainTextsThatForEachTextWalks) {
  for (const TextsCase& c : {
           TextsCase{"[]", true, {}},
           TextsCase{R"([""])", true, {""}},
           TextsCase{R"(["a","","bc"])", true, {"a", "", "bc"}},
           TextsCase{R"(["a",])", false, {}},
           TextsCase{R"([,])", false, {}},
           TextsCase{R"(["a" ])", false, {}},
           TextsCase{R"([ "a"])", false, {}},
           TextsCase{R"(["a",1])", false, {}},
           TextsCase{R"(["a\"b"])", false, {}},
           TextsCase{R"(["a")", false, {}},
           TextsCase{R"("a")", false, {}},
       }) {
    PlainCursor in(c.line);
    std::string_view list;
    // at_end is checked too, so a list must be the whole line; spaces around items, a trailing or
    // lone comma, a number, an escape or a missing bracket all fail.
    EXPECT_EQ(in.texts(list) && in.at_end(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(texts_of(list), c.texts) << c.line;
    }
  }
}

// Each failed literal or boolean leaves the cursor in place, as the later matches at the same spot
// show; after the closing brace, both fail at the end.
TEST(PlainCursor, LiteralAndBooleanConsumeOnlyWhatMatches) {
  PlainCursor in(R"({"a":true,false})");
  bool flag = false;
  EXPECT_FALSE(in.literal("{\"b\":"));
  EXPECT_FALSE(in.boolean(flag));
  EXPECT_TRUE(in.literal("{\"a\":"));
  EXPECT_FALSE(in.literal(std::string_view(",true,false}x")));  // longer than what is left
  EXPECT_TRUE(in.boolean(flag) && flag);
  EXPECT_TRUE(in.literal(std::string_view(",")));
  EXPECT_TRUE(in.boolean(flag) && !flag);
  EXPECT_FALSE(in.at_end());
  EXPECT_TRUE(in.literal("}") && in.at_end());
  EXPECT_FALSE(in.literal("}"));
  EXPECT_FALSE(in.boolean(flag));
}

TEST(PlainCursor, HexKeysDecodesAListOfQuotedKeysOfEitherCase) {
  // Sixty-four hex digits in both cases: byte 0 comes from "01", byte 16 from the third block's
  // "01", byte 23 from its "ef", and byte 31 from the last "10".
  const std::string digits = "0123456789abcdef0123456789ABCDEF0123456789abcdeffedcba9876543210";
  const std::string other(64, 'e');
  std::array<std::array<std::uint8_t, 32>, 2> keys{};
  // Preset to 9 so the empty list must set it to 0; the "]" is left unread there and after the two
  // keys.
  std::size_t count = 9;

  PlainCursor empty("]x");
  ASSERT_TRUE(empty.hex_keys(keys, count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rest(empty), "]x");

  const std::string two = in_quotes(digits, ",") + in_quotes(other, "],");
  PlainCursor in(two);
  ASSERT_TRUE(in.hex_keys(keys, count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(rest(in), "],");
  EXPECT_EQ(keys[0][0], 0x01);
  EXPECT_EQ(keys[0][16], 0x01);
  EXPECT_EQ(keys[0][23], 0xEF);
  EXPECT_EQ(keys[0][31], 0x10);
  EXPECT_EQ(keys[1][5], 0xEE);

  // Refused: an unclosed list, a trailing comma, three keys for two slots, 63 or 65 digits, a last
  // digit that is not hex, a key without its opening quote, an empty key, and empty input.
  for (const std::string& bad : {
           in_quotes(digits),  // the list never closes
           in_quotes(digits, ",]"),
           in_quotes(digits, ",") + in_quotes(digits, ",") + in_quotes(digits, "]"),  // three
           in_quotes(digits.substr(1), "]"),
           in_quotes(digits + "0", "]"),
           in_quotes(digits.substr(1) + "g", "]"),
           in_quotes(digits.substr(1) + "G", "]"),
           in_quotes(digits.substr(1) + " ", "]"),
           in_quotes(digits.substr(1) + "\xe6", "]"),
           digits + "\"\"]",
           in_quotes("", "]"),
           std::string(),
       }) {
    PlainCursor at(bad);
    EXPECT_FALSE(at.hex_keys(keys, count)) << bad;
  }
}

}  // namespace
}  // namespace qm::json
