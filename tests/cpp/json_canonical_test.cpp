// Canonical text without the tree: the same bytes and the same errors as write(parse()).
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"
#include "store/hash.h"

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

}  // namespace
}  // namespace qm::json
