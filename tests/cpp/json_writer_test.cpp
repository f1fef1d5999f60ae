// The canonical writer: string escapes, block scans against the byte rules, the float
// layout and its shortest digits against a plain reference, and read-write-read stability.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/canonical.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "json_text.h"

namespace qm::json {
namespace {

using test_text::canonical;
using test_text::hex_of;

// The sanitizer build looks for memory faults, not for rare digit errors, which the
// plain build's full counts look for: it runs a tenth of the random float cases.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomFloatCases = 10;
#else
constexpr int kRandomFloatCases = 100;
#endif
constexpr int random_float_cases(int full) { return full / 100 * kRandomFloatCases; }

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
      s.push_back(static_cast<char>(r == 0   ? rng() % 0x20
                                    : r == 1 ? '"'
                                    : r == 2 ? '\\'
                                             : rng() % 256));
    }
    std::string out = "prefix";
    write_string(s, out);
    ASSERT_EQ(out, "prefix" + by_rule(s)) << hex_of(s);
    ASSERT_EQ(to_text(JsonValue::string(s)), by_rule(s));
  }
}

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

// The shortest digits, with ties to the nearest, as the general search gives them.
std::pair<std::string, int> shortest_digits(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return digits_of(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The shortcuts that take digits from a rounded candidate must give exactly the
// searched-for shortest digits, including where a shorter or an equally short neighbour
// also reads as the double; the doubles are those read from short decimals.
TEST(JsonWriter, ShortcutDigitsEqualTheShortest) {
  std::mt19937_64 rng(53);
  auto check = [](double x, std::uint64_t s, std::int64_t d) {
    for (double v : {x, -x}) {
      std::string plain;
      write_double(v, plain);
      EXPECT_EQ(digits_of(plain), shortest_digits(v)) << plain << " from " << s << "e" << d;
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
    body = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + (e < 0 ? "-" : "+") +
           std::to_string(e < 0 ? -e : e);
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
    for (std::uint64_t fraction :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, (std::uint64_t{1} << 52) - 1,
          (std::uint64_t{1} << 52) - 2, std::uint64_t{1} << 51}) {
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
  for (double v : {9007199254740991.0, 9007199254740992.0, 9007199254740994.0, 4503599627370495.5,
                   4503599627370497.0, 1.7976931348623157e308, 2.2250738585072014e-308,
                   2.2250738585072009e-308, 5e-324, 1e23, 8.41e21, 5.0e-324 * 3, 0.1, 0.2, 0.3,
                   1.0 / 3.0, 123456789012345678.0}) {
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
  JsonValue v = JsonValue::array(
      {JsonValue::null(), JsonValue::boolean(true), JsonValue::boolean(false), JsonValue::uint(0),
       JsonValue::uint(UINT64_MAX), JsonValue::negative(INT64_MIN), JsonValue::negative(-5),
       JsonValue::array(), JsonValue::object(), JsonValue::string("")});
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

}  // namespace
}  // namespace qm::json
