// The name rules of the token index files, which no Python call exposes directly.
#include "token_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::token_index {
namespace {

struct NumberedCase {
  std::string_view name;
  std::optional<std::uint64_t> number;
};

class NumberedName : public ::testing::TestWithParam<NumberedCase> {};

TEST_P(NumberedName, ParsesOnlyWholeUnsignedDecimalNames) {
  EXPECT_EQ(parse_numbered_name(GetParam().name), GetParam().number) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberedName,
    ::testing::Values(NumberedCase{"1", 1}, NumberedCase{"001", 1}, NumberedCase{"+1", 1},
                      NumberedCase{"0", 0}, NumberedCase{"+0", 0}, NumberedCase{"1000", 1000},
                      NumberedCase{"18446744073709551615", UINT64_MAX},
                      NumberedCase{"+018446744073709551615", UINT64_MAX},
                      // Leading zeros never count against the 64-bit range.
                      NumberedCase{"0000000000000000000000000000042", 42},
                      NumberedCase{"18446744073709551616", std::nullopt},
                      NumberedCase{"99999999999999999999", std::nullopt},
                      NumberedCase{"", std::nullopt}, NumberedCase{"+", std::nullopt},
                      NumberedCase{"++1", std::nullopt}, NumberedCase{"-3", std::nullopt},
                      NumberedCase{"-0", std::nullopt}, NumberedCase{" 1", std::nullopt},
                      NumberedCase{"1 ", std::nullopt}, NumberedCase{"5.jsonl", std::nullopt},
                      NumberedCase{"1e3", std::nullopt}, NumberedCase{"0x10", std::nullopt},
                      NumberedCase{"1+", std::nullopt},
                      // Non-ASCII digits (U+0661, ARABIC-INDIC DIGIT ONE) are not digits here.
                      NumberedCase{"\xd9\xa1", std::nullopt}));

TEST(NumberedFileName, ZeroFillsToThreeDigitsAndNeverTruncates) {
  EXPECT_EQ(numbered_file_name(0), "000");
  EXPECT_EQ(numbered_file_name(7), "007");
  EXPECT_EQ(numbered_file_name(42), "042");
  EXPECT_EQ(numbered_file_name(999), "999");
  EXPECT_EQ(numbered_file_name(1000), "1000");
  EXPECT_EQ(numbered_file_name(UINT64_MAX), "18446744073709551615");
}

TEST(NumberedFileName, RoundTripsThroughTheParser) {
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{123456},
                          std::uint64_t{UINT64_MAX - 1}}) {
    EXPECT_EQ(parse_numbered_name(numbered_file_name(n)), n);
  }
}

TEST(TokenizerName, RefusesSeparatorsAndNul) {
  for (std::string_view bad : {std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("/"), std::string_view("..\\x"),
                               std::string_view("a\0b", 3)}) {
    Result<void> checked = check_tokenizer_name(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(),
              "a tokenizer name must not contain a slash, a backslash or a NUL byte: " +
                  std::string(bad));
  }
}

TEST(TokenizerName, AcceptsEverythingElse) {
  for (std::string_view good : {"", "gpt", "a.b", "..", ".", "tok en", "\xc3\xa9"}) {
    EXPECT_TRUE(check_tokenizer_name(good)) << good;
  }
}

}  // namespace
}  // namespace qm::token_index
