// The name rules of the token index files, which no Python call exposes directly.
#include "token_index.h"

#include "util/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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

// A fresh root under the system's temporary directory, removed afterwards.
class MergedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qm-token-index-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    dir_ = root_ / ".qm" / "token-index.tok";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << ""; }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

TEST_F(MergedFiles, ListsNumberedNamesInNumberOrder) {
  for (const char* name : {"2", "10", "+1", "5.jsonl", "-3", "x", "0010x"}) touch(name);
  std::filesystem::create_directory(dir_ / "4");  // listed whatever its kind
  auto files = list_merged_token_files(root_, "tok");
  ASSERT_TRUE(files);
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& [number, path] : *files) got.emplace_back(number, path.filename().string());
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {1, "+1"}, {2, "2"}, {4, "4"}, {10, "10"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*files)[0].second, dir_ / "+1");
}

TEST_F(MergedFiles, EqualNumbersKeepTheListingOrder) {
  for (const char* name : {"1", "001", "+1", "+001", "0"}) touch(name);
  auto listing = fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::string> ones;
  for (const fs::DirEntry& entry : *listing) {
    if (entry.name != "0") ones.push_back(entry.name);
  }
  auto files = list_merged_token_files(root_, "tok");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 5u);
  EXPECT_EQ((*files)[0].first, 0u);
  std::vector<std::string> got;
  for (std::size_t i = 1; i < files->size(); ++i) {
    EXPECT_EQ((*files)[i].first, 1u);
    got.push_back((*files)[i].second.filename().string());
  }
  EXPECT_EQ(got, ones);
}

TEST_F(MergedFiles, MissingDirectoryListsNothing) {
  auto files = list_merged_token_files(root_, "other");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto entries = load_token_index_entries(root_, "other");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(MergedFiles, LoadsEntriesFilesInNumberOrderLinesInFileOrder) {
  std::ofstream(dir_ / "10") << R"({"token_count":3,"sources":[],"tokenizer":"t","revoked":false})"
                             << "\n";
  std::ofstream(dir_ / "+2") << R"({"revoked":true,"sources":["a"],"token_count":1,"tokenizer":"t"})"
                             << "\nnot an entry\n"
                             << R"({"token_count":2,"sources":[],"tokenizer":"t","revoked":false})";
  touch("3");
  auto entries = load_token_index_entries(root_, "tok");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (TokenIndexEntry{1, {"a"}, "t", true}));
  EXPECT_EQ((*entries)[1], (TokenIndexEntry{2, {}, "t", false}));
  EXPECT_EQ((*entries)[2], (TokenIndexEntry{3, {}, "t", false}));
}

TEST_F(MergedFiles, ReadersRefuseABadTokenizerName) {
  EXPECT_FALSE(list_merged_token_files(root_, "a/b"));
  EXPECT_FALSE(load_token_index_entries(root_, "a\\b"));
}

}  // namespace
}  // namespace qm::token_index
