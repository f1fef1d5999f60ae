// The pieces that let the purges and blame find a line whose floats the reader's float
// rule reads as neighbours: which numbers drift, the correctly rounded reading, and
// the other digests a line may have been tracked under.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/hash.h"

namespace qm::json {
namespace {

TEST(FloatDrift, RuleMayDriftByParts) {
  struct Case {
    std::uint64_t s;
    std::int64_t d;
    bool drift;
  };
  const std::vector<Case> cases = {
      {0, 0, false},
      {0, 400, false},  // zero is exact whatever D
      {1, -22, false},
      {1, 22, false},
      {1, -23, true},
      {1, 23, true},
      {(std::uint64_t{1} << 53) - 1, -1, false},
      {std::uint64_t{1} << 53, 0, true},
      {UINT64_MAX, 0, true},
      // Exact, but the canonical text sheds zeros into D: 123400000000000e22 is written
      // 1.234e+36, which the rule reads with 10^33.
      {123400000000000ULL, 22, true},
      {10, 21, false},  // 1e22, written 1e+22
      {100, 21, true},  // 1e23, written 1e+23
      {999999999999999ULL, 8, false},
      {999999999999999ULL, 9, true},
      // Integral from 10^14 to 10^16: written with ".0", one digit more, 2^53 or more.
      {72583762624197ULL, 2, true},
      {(std::uint64_t{1} << 53) - 1, 0, true},
      {7258376262419ULL, 2, false},
      {72583762624197ULL, 3, false},     // exponent form from 10^16
      {7258376262419730ULL, -1, false},  // ten times 725837626241973 is below 2^53
      {7258376262419731ULL, -1, false},
      {7258376262419731ULL, -2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_rule_may_drift(c.s, c.d), c.drift) << c.s << "e" << c.d;
  }
}

double rule_value(const std::string& token) {
  auto v = parse(token);
  return v && v->kind() == Kind::Double ? v->as_double() : 0.0;
}

// Number tokens of every shape the grammar allows: 1 to 40 digits, a point anywhere in
// them or none, an exponent or none, across and past the range of doubles.
std::string random_token(std::mt19937_64& rng) {
  std::string t = rng() % 2 ? "-" : "";
  const int digits = 1 + static_cast<int>(rng() % 40);
  const int point = static_cast<int>(rng() % (digits + 1));
  t += static_cast<char>('1' + rng() % 9);
  for (int i = 1; i < digits; ++i) {
    if (i == point) t += '.';
    t += static_cast<char>('0' + rng() % 10);
  }
  if (rng() % 4 != 0) t += "e" + std::to_string(static_cast<int>(rng() % 700) - 360);
  return t;
}

TEST(FloatDrift, CorrectlyRoundedReadAgreesWithStrtod) {
  std::mt19937_64 rng(104);
  for (int i = 0; i < 200000; ++i) {
    const std::string t = random_token(rng);
    if (!parse(t)) continue;  // out of range for the rule: never read again
    const double want = std::strtod(t.c_str(), nullptr);
    double got = 1.0;
    const bool read = read_correctly_rounded(t, rule_value(t), got);
    if (std::isinf(want)) {
      EXPECT_FALSE(read) << t;
    } else {
      ASSERT_TRUE(read) << t;
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t;  // a zero keeps its sign
    }
  }
}

TEST(FloatDrift, CorrectlyRoundedTextOfWrittenDoublesIsTheirText) {
  // The text written from a double reads back as that double when rounded correctly,
  // inside containers and reordered objects too.
  std::mt19937_64 rng(105);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    std::string x_text;
    write_double(x, x_text);
    const std::string text = "{\"b\":[" + x_text + "],\"a\":" + x_text + "}";
    std::string out;
    ASSERT_TRUE(canonicalize_correctly_rounded(text, out)) << text;
    EXPECT_EQ(out, "{\"a\":" + x_text + ",\"b\":[" + x_text + "]}");
  }
  std::string out;
  EXPECT_FALSE(canonicalize_correctly_rounded("[1.7976931348623159e308]", out));  // rounds past
  EXPECT_FALSE(canonicalize_correctly_rounded("[1e309]", out));  // the rule refuses it
  out.clear();
  ASSERT_TRUE(canonicalize_correctly_rounded("[2e-324,-1e-400,-0,18446744073709551616]", out));
  EXPECT_EQ(out, "[0.0,-0.0,-0.0,1.8446744073709552e+19]");
}

TEST(FloatDrift, DigestFlagsTheLinesThatDrift) {
  struct Case {
    std::string text;
    bool drift;
  };
  // Read exactly although the rule may not: 5 x 10^18 / 10^19 rounds once.
  const std::string long_half = "0.5" + std::string(22, '0');
  const std::vector<Case> cases = {
      {"[1,-2,0.5,123.456,1e22,1.5e-7,0.0001,-0.0,-0]", false},
      {"{\"a\":\"1.602176634e-19\",\"b\":18446744073709551615}", false},
      {"[1.602176634e-19]", true},        // read as a neighbour
      {"[64665.802616226836]", true},     // a plain long decimal, read as a neighbour
      {"[7.721876539108462e-81]", true},  // written from a double read back as another
      {"[1e23]", false},                  // 10^23's nearest double is in the table
      {"[-9223372036854775809]", false},  // exact, and -9.223372036854776e+18 too
      {"[" + long_half + "]", false},     // past 19 digits: the general walker
      {"[" + long_half + ",1.602176634e-19]", true},
      {"{\"b\":1,\"a\":[1.602176634e-19]}", true},
  };
  for (const auto& c : cases) {
    unsigned drift = c.drift ? 0 : 1;
    ASSERT_TRUE(digest_json_text(c.text, true, &drift)) << c.text;
    EXPECT_EQ(drift != 0, c.drift) << c.text;
  }
}

// Tokens near the edge of what the rule reads exactly: up to 17 digits, some ending in
// zeros, with a point and an exponent that put D about -22 to 22.
std::string edge_token(std::mt19937_64& rng) {
  const int digits = 1 + static_cast<int>(rng() % 17);
  std::string t = rng() % 2 ? "-" : "";
  t += static_cast<char>('1' + rng() % 9);
  const int nonzero = 1 + static_cast<int>(rng() % digits);
  for (int i = 1; i < digits; ++i) t += i < nonzero ? static_cast<char>('0' + rng() % 10) : '0';
  const int fraction = static_cast<int>(rng() % 6);
  if (fraction > 0) t += "." + std::string(static_cast<std::size_t>(fraction), '0');
  return t + "e" + std::to_string(static_cast<int>(rng() % 56) - 28 + fraction);
}

TEST(FloatDrift, EachDriftBitExactlyWhereItsDigestDiffers) {
  // A text whose floats the bit passes reads, rounded correctly (kDriftRounded) or read
  // again from its canonical text (kDriftReread), as the value it reads as; one it
  // flags does not (unless a float lies past the largest double, which leaves the
  // correctly rounded value out).
  std::mt19937_64 rng(106);
  int unflagged = 0;
  int counts[2] = {0, 0};
  for (int i = 0; i < 100000; ++i) {
    auto token = i % 2 ? random_token : edge_token;
    std::string t = token(rng);
    if (rng() % 2) t = "[" + t + "," + token(rng) + "]";
    unsigned drift = 0;
    auto digest = digest_json_text(t, true, &drift);
    if (!digest) continue;
    unflagged += drift == 0;
    std::string rounded;
    const bool rounds = canonicalize_correctly_rounded(t, rounded);
    for (unsigned bit : {kDriftRounded, kDriftReread}) {
      const std::vector<Digest> others = drift_digests(t, *digest, bit);
      for (const Digest& other : others) EXPECT_NE(other, *digest) << t;
      if (bit == kDriftRounded && !rounds) continue;
      EXPECT_EQ(!others.empty(), (drift & bit) != 0) << t << " bit " << bit;
      counts[bit - 1] += (drift & bit) != 0;
    }
    const std::vector<Digest> both = drift_digests(t, *digest, drift);
    if (both.size() == 2) {
      EXPECT_NE(both[0], both[1]) << t;
    }
  }
  EXPECT_GT(unflagged, 20000);
  EXPECT_GT(counts[0], 5000);
  EXPECT_GT(counts[1], 500);
}

TEST(FloatDrift, OtherDigestsOfALine) {
  // Written from a double that the rule reads back as its neighbour: (a) is the
  // double's own text; read and written twice, the text moves on by one more.
  const std::string line = "[7.721876539108462e-81]";
  unsigned drift = 0;
  auto digest = digest_json_text(line, true, &drift);
  ASSERT_TRUE(digest);
  ASSERT_EQ(drift, kDriftRounded | kDriftReread);
  std::string once;
  ASSERT_TRUE(canonicalize(line, once));
  std::string twice;
  ASSERT_TRUE(canonicalize(once, twice));
  EXPECT_EQ(once, "[7.721876539108461e-81]");
  EXPECT_NE(twice, once);
  EXPECT_EQ(drift_digests(line, *digest, drift),
            (std::vector<Digest>{sha256(line), sha256(twice)}));
}

}  // namespace
}  // namespace qm::json
