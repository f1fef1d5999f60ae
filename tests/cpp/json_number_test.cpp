// The number reader: which tokens are integers, the float rule (not correctly rounded, on
// purpose), what is out of range, and the steps from parts to a double.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/number.h"
#include "json/number_internal.h"
#include "json/number_scan.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"
#include "store/hash.h"

namespace qm::json {
namespace {

using test_text::canonical;
using test_text::cat;
using test_text::error_of;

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

// The float rule's S and D of a token of the grammar, one digit at a time: the reference
// for read_number_parts, which takes digit runs eight bytes at a time.
void rule_parts_by_digit(std::string_view token, std::uint64_t& s, std::int64_t& d) {
  s = 0;
  d = 0;
  bool dropped = false;
  bool fraction = false;
  for (std::size_t i = token[0] == '-' ? 1 : 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c == 'e') {
      d += std::stoll(std::string(token.substr(i + 1)));
      return;
    }
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (!dropped && (s < UINT64_MAX / 10 || (s == UINT64_MAX / 10 && digit <= UINT64_MAX % 10))) {
      s = s * 10 + digit;
      if (fraction) --d;
    } else {
      dropped = true;
      if (!fraction) ++d;
    }
  }
}

TEST(JsonNumbers, DigitRunsGiveTheRulesPartsAtEveryLength) {
  // Runs of 1 to 24 digits on either side of the point, so that every split of the
  // eight-byte steps meets the 19 digits that always fit and the cut of 64 bits.
  const std::vector<std::string> runs = {"18446744073709551615999999", "18446744073709551616000000",
                                         "99999999999999999999999999", "10000000000000000000000001",
                                         "00000000000000000000001234"};
  for (const std::string& digits : runs) {
    for (std::size_t whole = 1; whole <= 24; ++whole) {
      for (std::size_t fraction = 0; fraction <= 24; fraction += 1 + fraction / 4) {
        std::string token = digits.substr(0, whole);
        if (token[0] == '0') token = "0";
        if (fraction > 0) token += "." + digits.substr(digits.size() - fraction);
        for (const char* tail : {"", "e-3", ",1"}) {
          const std::string text = token + tail;
          const char* p = text.data();
          NumberParts n;
          ASSERT_EQ(read_number_parts(p, text.data() + text.size(), n), NumberFault::None) << text;
          std::uint64_t s;
          std::int64_t d;
          rule_parts_by_digit(token + (*tail == 'e' ? tail : ""), s, d);
          EXPECT_EQ(n.significand, s) << text;
          EXPECT_EQ(n.exponent, d) << text;
          EXPECT_EQ(static_cast<std::size_t>(p - text.data()), text.size() - (*tail == ',' ? 2 : 0))
              << text;
        }
      }
    }
  }
}

TEST(JsonNumbers, OutOfRange) {
  const std::vector<std::string> texts = {
      "1e309",         "1e2147483647",        "1e2147483648",
      "-1e2147483648", std::string(310, '1'), cat({"-", std::string(310, '2')})};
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

}  // namespace
}  // namespace qm::json
