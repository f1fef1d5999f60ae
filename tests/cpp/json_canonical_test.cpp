// Canonical text without the tree: the same bytes and the same errors as write(parse()).
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"
#include "store/hash.h"
#include "store/hash_internal.h"

namespace qm::json {
namespace {

using test_text::canonicalized;
using test_text::error_of;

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

// The drift-keeping text of `text`, or the reader's message.
std::string kept(std::string_view text) {
  std::string out;
  auto r = canonicalize_keeping_drifting_floats(text, out);
  return r ? out : r.error().display();
}

TEST(JsonCanonicalize, KeepingDriftingFloatsCopiesOnlyTheirTokens) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string long_half = "0.5" + std::string(22, '0');  // the general walker's
  const std::vector<Case> cases = {
      // Read as a neighbour of the value written (kDriftRounded), in any notation.
      {"[1.602176634e-19]", "[1.602176634e-19]"},
      {"[ 1.602176634E-19 ]", "[1.602176634E-19]"},
      {R"({"b":64665.802616226836,"a":1.50})", R"({"a":1.5,"b":64665.802616226836})"},
      {"[0.42451918914251396,9007199254740993.0]", "[0.42451918914251396,9007199254740993.0]"},
      // Read exactly, but the canonical text reads as a neighbour (kDriftReread only).
      {"[72583762624197e2,123400000000000e22]", "[72583762624197e2,123400000000000e22]"},
      // Both, beside floats that do not drift and are written as ever.
      {"[7.721876539108462e-81, 1e23, " + long_half + "]", "[7.721876539108462e-81,1e+23,0.5]"},
      {"[-9223372036854775809,18446744073709551616,-0,1e-400,1E2]",
       "[-9.223372036854776e+18,1.8446744073709552e+19,-0.0,0.0,100.0]"},
      // Strings and integers are never tokens of floats.
      {R"({"s":"1.602176634e-19","i":18446744073709551615})",
       R"({"i":18446744073709551615,"s":"1.602176634e-19"})"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1e309]", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept(c.text), c.want) << c.text;
    if (c.want.front() == '[' || c.want.front() == '{') {
      EXPECT_EQ(kept(c.want), c.want) << c.text;  // its own text again
    }
  }
  std::string out = "x";
  ASSERT_TRUE(canonicalize_keeping_drifting_floats("[1.602176634e-19]", out));
  EXPECT_EQ(out, "x[1.602176634e-19]");
}

TEST(JsonCanonicalize, KeepingDriftingFloatsKeepsTheValueOfWrittenDoubles) {
  // Doubles of random bit patterns, written shortest, as other programs write them: the
  // kept text reads back as the same double when rounded correctly, has the same content
  // hash as the text it was made from, and is its own kept text; the kept text of the
  // plain canonical text is stable too.
  std::mt19937_64 rng(1041);
  int changed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "{\"b\":[";
    for (int k = 0; k < 3; ++k) {
      std::uint64_t bits = rng();
      double x;
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) x = 0.5;
      if (k > 0) text += ',';
      write_double(x, text);
    }
    text += "],\"a\":1}";
    const std::string once = kept(text);
    std::string rounded;
    std::string rounded_once;
    ASSERT_TRUE(canonicalize_correctly_rounded(text, rounded)) << text;
    ASSERT_TRUE(canonicalize_correctly_rounded(once, rounded_once)) << once;
    EXPECT_EQ(rounded_once, rounded) << text;
    EXPECT_EQ(*hash_json_text(once), *hash_json_text(text)) << text;
    EXPECT_EQ(kept(once), once) << text;
    const std::string plain = canonicalized(text).substr(8);
    EXPECT_EQ(kept(kept(plain)), kept(plain)) << text;
    changed += plain != once;
  }
  EXPECT_GT(changed, 1000);  // many of them drift
}

}  // namespace
}  // namespace qm::json
