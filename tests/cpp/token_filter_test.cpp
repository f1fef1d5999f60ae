// The prefiltered scans of the token index's numbered files, which Python reaches only
// through the author queries and revocations built on top of them.
#include "token_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm::token_index {
namespace {

namespace stdfs = std::filesystem;

// Two 64-byte targets that share no byte. A line that quotes one is never a candidate for the
// other, and both are far past the two-byte minimum the prefilter can find.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Builds a line in the appender's member order: token_count, sources, tokenizer, revoked. Each
// source is pasted between quotes unescaped, so a test can plant escape sequences as raw text. For
// example, entry_text(1, {"ab"}, false) gives
// {"token_count":1,"sources":["ab"],"tokenizer":"t","revoked":false}.
std::string entry_text(int count, const std::vector<std::string>& sources, bool revoked,
                       const std::string& tokenizer = "t") {
  std::string s = "{\"token_count\":" + std::to_string(count) + ",\"sources\":[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) s += ',';
    s += '"';
    s += sources[i];
    s += '"';
  }
  s += "],\"tokenizer\":\"" + tokenizer + "\",\"revoked\":";
  s += revoked ? "true}" : "false}";
  return s;
}

// Builds the same entry with its members in sorted key order (revoked, sources, token_count,
// tokenizer) and the tokenizer fixed to "t". The toggle test uses it to show that a changed line
// is written back in entry_text order, not in the order it was read.
std::string sorted_text(int count, const std::vector<std::string>& sources, bool revoked) {
  std::string s = std::string("{\"revoked\":") + (revoked ? "true" : "false") + ",\"sources\":[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) s += ',';
    s += '"';
    s += sources[i];
    s += '"';
  }
  return s + "],\"token_count\":" + std::to_string(count) + ",\"tokenizer\":\"t\"}";
}

// Each test gets its own mkdtemp root with the merged directory for tokenizer "t" under .qm.
// TearDown removes the whole root, so files written by one test never reach another.
class NumberedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (stdfs::temp_directory_path() / "qm-tf-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer from data(). On
    // failure the ASSERT ends SetUp before any path is set.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    dir_ = root_ / ".qm" / "token-index.t";
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Binary mode keeps \r bytes exactly as written. trunc makes each call replace the file whole,
  // which the tests that rewrite file 1 rely on.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // On failure the error text is logged through a non-fatal expectation and 0 is returned. The
  // test keeps going, and its count comparison fails as well.
  std::uint64_t toggle(const SourceSet& targets) {
    auto r = toggle_revoked_prefiltered(root_, "t", targets);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(0);
  }
  std::vector<TokenIndexEntry> collect(const SourceSet& targets) {
    auto r = collect_entries_by_sources(root_, "t", targets);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(std::vector<TokenIndexEntry>{});
  }

  stdfs::path root_;
  stdfs::path dir_;
};

// quote_needles wraps each target in double quotes. group_by_prefix4 files each quoted needle
// under the little-endian value of its first four bytes.
TEST(Prefilter, NeedlesAreQuotedAndGroupedByTheirFirstFourBytes) {
  const std::vector<std::string> needles = quote_needles(SourceSet{"abcdef"});
  EXPECT_EQ(needles, std::vector<std::string>{"\"abcdef\""});
  const PrefixGroups groups = group_by_prefix4({"\"abcdef\"", "\"abcxyz\"", "\"a\"", "\"\""});
  ASSERT_EQ(groups.size(), 2u);
  // '"' 'a' 'b' 'c' read little-endian.
  EXPECT_EQ(groups.at(0x63626122u), (std::vector<std::string>{"\"abcdef\"", "\"abcxyz\""}));
  // The quoted "a" (three bytes) and the quoted empty text (two bytes) are both too short for a
  // four-byte key. The expression yields the two of them, in input order, as the group under 0.
  EXPECT_EQ(groups.at(0u), (std::vector<std::string>{"\"a\""}).size() == 1
                               ? (std::vector<std::string>{"\"a\"", "\"\""})
                               : std::vector<std::string>{});
}

TEST(Prefilter, CandidateLinesHoldAQuotedTarget) {
  const PrefixGroups groups = group_by_prefix4(quote_needles(SourceSet{"abcdef", "x"}));
  // A line is a candidate when some quoted needle occurs verbatim anywhere in it. The needle
  // carries its closing quote, so "abcdefg" on the line below does not match "abcdef".
  EXPECT_TRUE(is_candidate_line(R"({"sources":["abcdef"]})", groups));
  EXPECT_TRUE(is_candidate_line(R"("abcdef")", groups));
  EXPECT_TRUE(is_candidate_line(R"({"tokenizer":"abcdef"})", groups));  // anywhere quoted
  EXPECT_FALSE(is_candidate_line(R"({"sources":["abcdefg"]})", groups));
  EXPECT_FALSE(is_candidate_line(R"({"sources":["abcde)", groups));     // needle does not fit
  EXPECT_FALSE(is_candidate_line(R"({"sources":["\u0061bcdef"]})", groups));
  EXPECT_FALSE(is_candidate_line("abcdef", groups));
  // A target shorter than two bytes sits under key 0, which no position produces.
  EXPECT_FALSE(is_candidate_line(R"({"sources":["x"]})", groups));
  EXPECT_FALSE(is_candidate_line(R"({"sources":["abcdef"]})", PrefixGroups{}));
  EXPECT_FALSE(is_candidate_line("", groups));
}

TEST_F(NumberedFiles, ToggleRewritesOnlyChangedLinesAndFiles) {
  const std::string other = "{\"token_count\":9,\"sources\":[\"" + kB + "\"],\"tokenizer\":\"t\",\"revoked\":false}";
  // File 1 mixes several kinds of line: a matching line ending in \r\n, a non-matching one, two
  // blank lines, a line quoting kA only as its tokenizer, an unparseable line quoting kA, a
  // revoked sorted-form line naming kA twice, and a last line with no newline.
  put("1", entry_text(1, {kA}, false) + "\r\n" + other + "\r\n\n\n" +
               R"({"token_count":2,"sources":[],"tokenizer":")" + kA + R"(","revoked":false})" +
               "\n{\"sources\":[\"" + kA + "\"] broken\n" +
               sorted_text(3, {kB, kA, kA}, true) + "\n" + "[1,2]");
  // File 2 holds only kB, so none of its lines is a candidate.
  put("2", other + "\n");
  struct stat before;
  ASSERT_EQ(::stat((dir_ / "2").c_str(), &before), 0);

  // Two entries change: the first line and the sorted one. The tokenizer-only line is a candidate
  // but has no kA source, and the broken line cannot be read, so both are kept. The duplicate kA
  // counts once.
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  // Changed lines lose their \r while unchanged ones keep theirs. Blank lines are dropped, the
  // sorted line comes back in entry_text order, and the last line gains a newline.
  EXPECT_EQ(get("1"), entry_text(1, {kA}, true) + "\n" + other + "\r\n" +
                          R"({"token_count":2,"sources":[],"tokenizer":")" + kA +
                          R"(","revoked":false})" + "\n{\"sources\":[\"" + kA + "\"] broken\n" +
                          entry_text(3, {kB, kA, kA}, false) + "\n" + "[1,2]\n");
  EXPECT_EQ(get("2"), other + "\n");
  struct stat after;
  ASSERT_EQ(::stat((dir_ / "2").c_str(), &after), 0);
  // Unchanged modification times show that file 2 was left untouched.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Twice restores the flags; lines already in entry-text order come back byte for byte.
  const std::string once = get("1");
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  EXPECT_EQ(get("1"), once);
}

TEST_F(NumberedFiles, ToggleFindsNothingForEscapedOrEmptyTargets) {
  const std::string line = R"({"token_count":1,"sources":["a\"b"],"tokenizer":"t","revoked":false})";
  put("1", line + "\n");
  // The file spells the source as a\"b, so the quoted needle "a"b" never occurs verbatim and
  // nothing is toggled.
  EXPECT_EQ(toggle(SourceSet{"a\"b"}), 0u);
  EXPECT_EQ(toggle(SourceSet{}), 0u);
  EXPECT_EQ(get("1"), line + "\n");
  stdfs::remove_all(dir_);
  // With the merged directory gone, the toggle finds no files and returns 0. It also does not
  // create the directory.
  EXPECT_EQ(toggle(SourceSet{kA}), 0u);
  EXPECT_FALSE(stdfs::exists(dir_));
}

TEST_F(NumberedFiles, ToggleLeavesTheOldFileWholeWhenItsReplacementFails) {
  const std::string content = entry_text(1, {kA}, false) + "\n";
  put("1", content);
  stdfs::create_directory(dir_ / ".1.tmp");  // the temporary cannot be created
  EXPECT_FALSE(toggle_revoked_prefiltered(root_, "t", SourceSet{kA}).has_value());
  EXPECT_EQ(get("1"), content);
}

TEST_F(NumberedFiles, CollectKeepsMatchingEntriesInFileAndLineOrder) {
  put("10", entry_text(4, {kA}, false) + "\n");
  // Within file 2, entry 1 matches both targets and 2 is revoked but still matches kB. Entry 3
  // quotes kA only as its tokenizer, the unclosed line cannot be read, 5 has no sources, and 6 is
  // revoked with no final newline.
  put("2", entry_text(1, {kA, kB}, false) + "\r\n\n" + entry_text(2, {kB}, true) + "\n" +
               R"({"token_count":3,"sources":[],"tokenizer":")" + kA + R"(","revoked":false})" +
               "\n{\"sources\":[\"" + kA + "\"]\n" + entry_text(5, {}, false) + "\n" +
               entry_text(6, {kA}, true));
  std::vector<TokenIndexEntry> got = collect(SourceSet{kA, kB});
  std::vector<int> counts;
  for (const TokenIndexEntry& e : got) counts.push_back(static_cast<int>(e.token_count));
  // Files go in number order, so 2 comes before 10 even though "10" sorts first as text. collect
  // keeps revoked entries; only drop_revoked_entries removes 2 and 6.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 6, 4}));
  EXPECT_EQ(got[0].sources, (std::vector<std::string>{kA, kB}));

  drop_revoked_entries(got);
  counts.clear();
  for (const TokenIndexEntry& e : got) counts.push_back(static_cast<int>(e.token_count));
  EXPECT_EQ(counts, (std::vector<int>{1, 4}));

  EXPECT_TRUE(collect(SourceSet{}).empty());
  // A one-byte target falls under key 0, which no line position produces, so it finds nothing.
  EXPECT_TRUE(collect(SourceSet{"a"}).empty());
}

TEST_F(NumberedFiles, FailuresOfTheListingAndNamesAreReported) {
  // A directory named 7 is listed as a numbered file, and reading it fails with the EISDIR
  // message. Every scan reports that error instead of skipping the file.
  stdfs::create_directory(dir_ / "7");
  auto toggled = toggle_revoked_prefiltered(root_, "t", SourceSet{kA});
  ASSERT_FALSE(toggled.has_value());
  EXPECT_EQ(toggled.error().display(), "Is a directory");
  EXPECT_FALSE(collect_entries_by_sources(root_, "t", SourceSet{kA}).has_value());
  EXPECT_FALSE(revoked_bitmap_from_lines(root_, "t").has_value());
  // A tokenizer name holding a slash or a backslash is refused with an error.
  EXPECT_FALSE(collect_entries_by_sources(root_, "a/b", SourceSet{kA}).has_value());
  EXPECT_FALSE(toggle_revoked_prefiltered(root_, "a\\b", SourceSet{kA}).has_value());
}

// drop_revoked_entries erases revoked entries in place and keeps the rest in their order.
TEST(DropRevoked, KeepsTheUnrevokedInOrder) {
  std::vector<TokenIndexEntry> entries{{1, {}, "t", false}, {2, {}, "t", true}, {3, {}, "t", false}};
  drop_revoked_entries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].token_count, 1u);
  EXPECT_EQ(entries[1].token_count, 3u);
}

}  // namespace
}  // namespace qm::token_index
