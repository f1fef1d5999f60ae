// The direct walker, which writes canonical text straight from the input where it can:
// the tree's text wherever it answers, and a refusal wherever the reader must decide.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/canonical.h"
#include "json/canonical_direct.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"

namespace qm::json {
namespace {

using test_text::canonicalized;
using test_text::cat;
using test_text::error_of;
using test_text::repeat;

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
    static const char* const kPieces[] = {"a",
                                          "plain text ",
                                          "0123456789abcdef",
                                          "\xc3\xa9",
                                          "\xe6\x9d\xb1\xe4\xba\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\\n",
                                          "\\t",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\r",
                                          "\\u00e9",
                                          "\\u00E9",
                                          "\\u0000",
                                          "\\u001f",
                                          "\\u0022",
                                          "\\u005c",
                                          "\\u007f",
                                          "\\u6771",
                                          "\\ud83d\\ude00",
                                          "\\uDBFF\\uDFFF",
                                          "\x7f",
                                          "~"};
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
    for (std::uint32_t k = 0; k < n; ++k)
      t += static_cast<char>('0' + (lead && k == 0 ? 1 + pick(9) : pick(10)));
  }

  void number(std::string& t) {
    static const char* const kEdges[] = {"0",
                                         "-0",
                                         "0.0",
                                         "-0.0",
                                         "1e0",
                                         "1E+2",
                                         "1e-7",
                                         "100.0",
                                         "1e15",
                                         "1e16",
                                         "1e22",
                                         "1e23",
                                         "0.1",
                                         "9007199254740993",
                                         "18446744073709551615",
                                         "9223372036854775808",
                                         "-9223372036854775808",
                                         "-9223372036854775809",
                                         "123456789012345.0",
                                         "1234567890123456.0",
                                         "0.000015",
                                         "5e-324",
                                         "1.7976931348623157e308"};
    if (pick(4) == 0) {
      const std::string_view edge = kEdges[pick(std::size(kEdges))];
      t += edge;
      if (std::count_if(edge.begin(), edge.end(), [](char c) { return c >= '0' && c <= '9'; }) >
          19) {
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
      if (pick(2))
        t += negative ? '-' : '+';
      else if (negative)
        t += '-';
      exponent = static_cast<std::int32_t>(pick(pick(10) == 0 ? 400 : 30));
      t += std::to_string(exponent);
    }
    // Past the digits the float rule keeps, or possibly past the largest double.
    if (whole + fraction > 19 || exponent > 280) plain_ = false;
  }

  void key(std::string& t) {
    static const char* const kKeys[] = {"\"a\"",
                                        "\"b\"",
                                        "\"id\"",
                                        "\"text\"",
                                        "\"tags\"",
                                        "\"meta_information\"",
                                        "\"meta_informatioN\"",
                                        "\"\"",
                                        "\"\\u0061\"",
                                        "\"a\\n\"",
                                        "\"\\u00e9\"",
                                        "\"\xc3\xa9\"",
                                        "\"a\\\"b\"",
                                        "\"\\/x\"",
                                        "\"ab\""};
    t += kKeys[pick(std::size(kKeys))];
  }

  void value(std::string& t, int depth) {
    const std::uint32_t kind = depth > 4 ? pick(5) : pick(8);
    switch (kind) {
      case 0:
        t += "null";
        break;
      case 1:
        t += pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        number(t);
        break;
      case 4:
        string(t);
        break;
      case 5:
      case 6: {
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
  for (int i = 3000; i > 0; --i)
    keys += cat({"\"k\\u00e9", std::to_string(i), std::string(100, 'x'), "\":1,"});
  for (const std::string& text :
       {"[" + repeat("1e5,", 100000) + "1e5]", "{" + keys + "\"a\":{" + keys + "\"b\":[]}}"}) {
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
  for (std::string_view text :
       {"[0.10000000000000001,0.1000000000000000055511151231257827]",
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
      R"({"b":1,"a":2})",
      R"({"b":1,"a":2,"a":3})",
      R"({"b":1,"c":2})",
      R"({"c":1,"b":2})",
      R"({"meta_informatioN":1,"meta_information":2,"a":3})",
      R"({"meta_information":1,"meta_informatioN":2,"a":3})",
      R"({"meta_information_x":1,"meta_information":2,"a":3})",
      R"({"bb":1,"b":2})",
      R"({"b":1,"bb":2,"a":0})",
      R"({"b\u0000":1,"b":2})",
      R"({"b":1,"b\u0000":2})",
      R"({"b\u0000":1,"b\u0000":2,"a":0})",
      R"([{"z":1,"y":{"b":1,"a":2}},{"z":2,"y":{"b":3,"a":4}},{"y":0,"z":{"a":1,"b":2}}])"};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) EXPECT_EQ(direct(text), error_of(text)) << text;
    std::reverse(texts.begin(), texts.end());
  }
}

TEST(JsonCanonicalize, DirectWalkerKeepsEscapedKeysWhileTheKeyArenaGrows) {
  // A duplicated key with an escape, the value of its second copy holding keys with
  // escapes enough to make the arena of decoded keys grow: the key of the member being
  // read moves with the arena. A new thread starts with an empty arena.
  const std::string text = cat({"{\"\\u0062\":1,\"\\u0062\":{\"\\u0063", std::string(200, 'x'),
                                "\":[{\"\\u0064", std::string(1000, 'y'), "\":2}]},\"a\":3}"});
  std::string got;
  std::thread([&] { got = direct(text); }).join();
  EXPECT_EQ(got, error_of(text));
}

TEST(JsonCanonicalize, DirectWalkerGivesUpWhereTheReaderDecides) {
  // Each of these is the general walker's: an error (with its message and position), a
  // lone surrogate, a number out of range, nesting past the limit. canonicalize() still
  // gives the tree's answer.
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "[1,]",
                                          "{\"a\":1,}",
                                          "{\"a\" 1}",
                                          "[01]",
                                          "[1.]",
                                          "[-]",
                                          "[1e]",
                                          "tru",
                                          "nul",
                                          "[true false]",
                                          "{\"a\":1}x",
                                          "\"a\x01\"",
                                          "\"\\x\"",
                                          "\"\\u12\"",
                                          "\"\\ud800\"",
                                          "\"\\udc00\"",
                                          "\"\\ud800\\u0041\"",
                                          "{\"\\ud800\":1}",
                                          "\"\xff\"",
                                          "\"\xc3\"",
                                          "[1e100000]",
                                          "[-1e2147483648]",
                                          "{1:2}",
                                          "[\"a\"",
                                          "{\"a\":[}",
                                          "[1]]",
                                          std::string(128, '[') + std::string(128, ']')};
  for (const auto& text : texts) {
    EXPECT_EQ(direct(text), "gave up") << text;
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
  // Zeros before the first significant digit do not count among the 19; plain
  // decimals keep their digits less the zeros that end them, down to 10^-5. Digits past
  // what the float rule keeps and exponents past its limit are read as the reader does.
  for (std::string_view text :
       {"[12345678901234567890,-12345678901234567890,1.2345678901234567890]",
        "[0e100000,1e-100000,-1e-2147483648,0e2147483648,1.5e-99999999999]",
        "[123456789012345678901234567890e-10,0.123456789012345678901234567890]",
        "[1.50,100.0,100.000,0.10,-0.00001,0.000015,0.0000015]",
        "[123456789012345.0,12345678901234.50,0.10000000000000000]", "[0.00020769126923780856]",
        "[-0.000000000000000000001234567890123456789]",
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
      "\"\\u00e9\\u00g9\"",        "\"\\u00e9\\ud800\\u00e9\"", "\"\\u00e9\\udc00\"",
      "\"\\u00e9\\ud83d\"",        "\"\\u00e9\\u00e",           "\"\\u00e9\\u",
      "\"\\u00e9\\ud83d\\u0041\"",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(direct(text), "gave up") << text;
    EXPECT_EQ(canonicalized(text), error_of(text)) << text;
  }
}

}  // namespace
}  // namespace qm::json
