// The numbered-name rule, the names of new numbered files, and the listing of a
// directory of numbered files with the next number it has room for.
#include "util/numbered_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace qm::numbered {
namespace {

namespace stdfs = std::filesystem;

// One parse case: the name, and the number parse_numbered_name must return for it, or nullopt when
// it must refuse the name.
struct NumberedCase {
  std::string_view name;
  std::optional<std::uint64_t> number;
};

// A failing case shows its name rather than its bytes.
void PrintTo(const NumberedCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// The case's name spelled with letters and digits only, as test names must be: "+01"
// becomes "Plus01", "" becomes "Empty", a byte outside ASCII its hex value.
std::string spelled(std::string_view name) {
  // An empty name spells nothing in the loop below, so it gets a word of its own.
  if (name.empty()) return "Empty";
  std::string out;
  // Only letters and digits pass through; each other byte becomes a word or a hex code, so names
  // that differ only in such bytes stay apart, as "1" and "+1" become "1" and "Plus1".
  for (unsigned char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else if (c == '+') {
      out += "Plus";
    } else if (c == '-') {
      out += "Minus";
    } else if (c == ' ') {
      out += "Space";
    } else if (c == '.') {
      out += "Dot";
    } else {
      // A byte outside those is split into its high and low four bits: 0xd9 becomes "Xd9", so the
      // U+0661 case is named "Xd9Xa1".
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "X";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

class NumberedName : public ::testing::TestWithParam<NumberedCase> {};

// The cases fix the rule: ASCII decimal digits only, at most one leading plus, any number of
// leading zeros, and a value that fits 64 bits; anything else gives nullopt.
TEST_P(NumberedName, ParsesOnlyWholeUnsignedDecimalNames) {
  EXPECT_EQ(parse_numbered_name(GetParam().name), GetParam().number) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, NumberedName,
    ::testing::Values(NumberedCase{"1", 1}, NumberedCase{"001", 1}, NumberedCase{"+1", 1},
                      NumberedCase{"+7", 7}, NumberedCase{"0", 0}, NumberedCase{"+0", 0},
                      NumberedCase{"1000", 1000}, NumberedCase{"18446744073709551615", UINT64_MAX},
                      NumberedCase{"+018446744073709551615", UINT64_MAX},
                      // Leading zeros never count against the 64-bit range.
                      NumberedCase{"000000000000000000000000042", 42},
                      NumberedCase{"0000000000000000000000000000042", 42},
                      NumberedCase{"18446744073709551616", std::nullopt},
                      NumberedCase{"99999999999999999999", std::nullopt},
                      NumberedCase{"", std::nullopt}, NumberedCase{"+", std::nullopt},
                      NumberedCase{"++1", std::nullopt}, NumberedCase{"-1", std::nullopt},
                      NumberedCase{"-3", std::nullopt}, NumberedCase{"-0", std::nullopt},
                      NumberedCase{" 1", std::nullopt}, NumberedCase{"1 ", std::nullopt},
                      NumberedCase{"1a", std::nullopt}, NumberedCase{"5.jsonl", std::nullopt},
                      NumberedCase{"001.tmp", std::nullopt}, NumberedCase{"1e3", std::nullopt},
                      NumberedCase{"0x10", std::nullopt}, NumberedCase{"1+", std::nullopt},
                      // Non-ASCII digits (U+0661, ARABIC-INDIC DIGIT ONE) are not digits here.
                      NumberedCase{"\xd9\xa1", std::nullopt}),
    [](const ::testing::TestParamInfo<NumberedCase>& info) { return spelled(info.param.name); });

// Numbers below 1000 are zero-filled to three digits; from 1000 up every digit is written, up to
// the twenty of UINT64_MAX.
TEST(NumberedFileName, ZeroFillsToThreeDigitsAndNeverTruncates) {
  EXPECT_EQ(numbered_file_name(0), "000");
  EXPECT_EQ(numbered_file_name(1), "001");
  EXPECT_EQ(numbered_file_name(7), "007");
  EXPECT_EQ(numbered_file_name(42), "042");
  EXPECT_EQ(numbered_file_name(999), "999");
  EXPECT_EQ(numbered_file_name(1000), "1000");
  EXPECT_EQ(numbered_file_name(UINT64_MAX), "18446744073709551615");
}

// The zero-filled names read back as their numbers because the parser accepts leading zeros.
TEST(NumberedFileName, RoundTripsThroughTheParser) {
  for (std::uint64_t n :
       {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{123456}, std::uint64_t{UINT64_MAX - 1}}) {
    EXPECT_EQ(parse_numbered_name(numbered_file_name(n)), n);
  }
}

class NumberedDir : public qm::testing::TempDirTest {};

TEST_F(NumberedDir, ListingIsAscendingAndStable) {
  // Of these names, "010", "2", "+1" and "001" parse, to 10, 2, 1 and 1; "x" and "003.tmp" do not.
  // The directory "5" is listed too, and both names worth 1 appear, so the listing keeps duplicate
  // numbers.
  for (const char* name : {"010", "2", "x", "+1", "001", "003.tmp"}) put(dir_ / name, "");
  stdfs::create_directory(dir_ / "5");
  auto files = list_numbered(dir_);
  ASSERT_TRUE(files);
  std::vector<std::uint64_t> numbers;
  for (const auto& f : *files) numbers.push_back(f.number);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 1, 2, 5, 10}));
  // The next number is one past the largest listed: 10 gives 11.
  auto next = next_number(*files, dir_);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 11u);

  // A directory that does not exist lists as empty rather than failing, and an empty listing
  // starts at 1, not 0.
  auto none = list_numbered(dir_ / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*next_number(*none, dir_), 1u);
}

// With UINT64_MAX taken, one past it would overflow, so next_number returns an error naming the
// directory and that number instead.
TEST_F(NumberedDir, NextNumberRefusesWhenTheLargestIsTaken) {
  put(dir_ / "18446744073709551615", "");
  auto files = list_numbered(dir_);
  ASSERT_TRUE(files);
  auto next = next_number(*files, dir_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(),
            "no number is left for a new numbered file in " + dir_.string() +
                ": the largest number, 18446744073709551615, is already in use");
}

}  // namespace
}  // namespace qm::numbered
