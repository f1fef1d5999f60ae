// The token index's own files: the tokenizer-name rule, the listing and loading of the
// merged directory's numbered files, and the prefiltered scans over them, which Python
// reaches only through the author queries and revocations built on top of them.
#include "store/token_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "token_dir.h"
#include "util/fs.h"

namespace qm::token_index {
namespace {

namespace stdfs = std::filesystem;

// Two 64-byte targets with no byte in common, both long enough for the four-byte prefix groups. A
// line quoting one is never a candidate for the other.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

using qm::testing::entry_text;

// Builds an entry in sorted key order with the tokenizer fixed to "t". Toggling such a line must
// write it back in entry_text order.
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

// A bare root whose merged directory for tokenizer "t" exists and is empty.
class MergedDir : public qm::testing::MergedTokenDirTest {
 protected:
  // Binary, truncating writes keep \r bytes and let each call replace the file whole.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(merged_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Returns the file's whole contents for byte-exact comparison.
  std::string get(const std::string& name) { return slurp(merged_ / name); }
  // On failure the error text is logged without stopping the test, and 0 is returned so the count
  // check fails too.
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
};

// check_tokenizer_name refuses a slash, a backslash or a NUL byte anywhere in the name. Its
// message ends with the whole name.
TEST(TokenizerName, RefusesSeparatorsAndNul) {
  for (std::string_view bad :
       {std::string_view("a/b"), std::string_view("a\\b"), std::string_view("/"),
        std::string_view("..\\x"), std::string_view("a\0b", 3)}) {
    Result<void> checked = check_tokenizer_name(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().display(),
              "a tokenizer name must not contain a slash, a backslash or a NUL byte: " +
                  std::string(bad));
  }
}

// Only those three bytes are refused. The empty name, "." and "..", a space and a two-byte UTF-8
// letter all pass.
TEST(TokenizerName, AcceptsEverythingElse) {
  for (std::string_view good : {"", "gpt", "a.b", "..", ".", "tok en", "\xc3\xa9"}) {
    EXPECT_TRUE(check_tokenizer_name(good)) << good;
  }
}

TEST_F(MergedDir, ListsNumberedNamesInNumberOrder) {
  // Only names made of decimal digits, with an optional leading '+', count. "5.jsonl", "-3", "x"
  // and "0010x" are skipped. The number, not the text, sets the order: +1, 2, 4, 10.
  for (const char* name : {"2", "10", "+1", "5.jsonl", "-3", "x", "0010x"}) put(name, "");
  std::filesystem::create_directory(merged_ / "4");  // listed whatever its kind
  auto files = list_merged_token_files(root_, "t");
  ASSERT_TRUE(files);
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& [number, path] : *files) got.emplace_back(number, path.filename().string());
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {1, "+1"}, {2, "2"}, {4, "4"}, {10, "10"}};
  EXPECT_EQ(got, want);
  // Each listed path is the full path under the merged directory, not the bare name.
  EXPECT_EQ((*files)[0].second, merged_ / "+1");
}

TEST_F(MergedDir, EqualNumbersKeepTheListingOrder) {
  // "1", "001", "+1" and "+001" all parse to 1, and "0" must come first. The test expects the four
  // ones in the order fs::list_dir returns them, so the sort must keep equal numbers in listing
  // order.
  for (const char* name : {"1", "001", "+1", "+001", "0"}) put(name, "");
  auto listing = fs::list_dir(merged_);
  ASSERT_TRUE(listing);
  std::vector<std::string> ones;
  for (const fs::DirEntry& entry : *listing) {
    if (entry.name != "0") ones.push_back(entry.name);
  }
  auto files = list_merged_token_files(root_, "t");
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

// A tokenizer with no merged directory yields an empty listing and no entries, not an error.
TEST_F(MergedDir, MissingDirectoryListsNothing) {
  auto files = list_merged_token_files(root_, "other");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  auto entries = load_token_index_entries(root_, "other");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST_F(MergedDir, LoadsEntriesFilesInNumberOrderLinesInFileOrder) {
  std::ofstream(merged_ / "10")
      << R"({"token_count":3,"sources":[],"tokenizer":"t","revoked":false})"
      << "\n";
  // File "+2" sorts before "10". Its sorted-form first line reads like an entry-order one, its
  // middle line is no entry and is skipped, and its last line lacks a newline yet is still read.
  std::ofstream(merged_ / "+2")
      << R"({"revoked":true,"sources":["a"],"token_count":1,"tokenizer":"t"})"
      << "\nnot an entry\n"
      << R"({"token_count":2,"sources":[],"tokenizer":"t","revoked":false})";
  // An empty file contributes no entries.
  put("3", "");
  auto entries = load_token_index_entries(root_, "t");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (TokenIndexEntry{1, {"a"}, "t", true}));
  EXPECT_EQ((*entries)[1], (TokenIndexEntry{2, {}, "t", false}));
  EXPECT_EQ((*entries)[2], (TokenIndexEntry{3, {}, "t", false}));
}

TEST_F(MergedDir, ReadersRefuseABadTokenizerName) {
  // Both readers refuse a name with a slash or a backslash instead of building a path from it.
  EXPECT_FALSE(list_merged_token_files(root_, "a/b"));
  EXPECT_FALSE(load_token_index_entries(root_, "a\\b"));
}

// The prefiltered scans find an entry only where its line holds a target of two bytes
// or more verbatim between two quotes: a source spelled with escapes, or a target of one
// byte, meets the target once parsed but is not found. Both forms of the prefilter (a
// few targets searched one by one, many matched in one pass) find the same entries.
TEST_F(MergedDir, PrefilteredScansFindOnlyTargetsHeldVerbatim) {
  // Each case is one line, the target to look for, and whether the prefiltered scans should find
  // that line.
  struct Case {
    std::string line;
    std::string target;
    bool found;
  };
  // The backslash cases hold the escape as raw text, so the target's bytes never appear verbatim
  // between quotes. The last case quotes abcdef twice on one line and ends in \r, yet yields one
  // entry.
  const Case cases[] = {
      {entry_text(1, {"abcdef"}, false), "abcdef", true},
      {entry_text(1, {"zz", "abcdef"}, true), "abcdef", true},
      {entry_text(1, {"abcdefg"}, false), "abcdef", false},
      {entry_text(1, {"\\u0061bcdef"}, false), "abcdef", false},
      {entry_text(1, {"ab"}, false), "ab", true},
      {entry_text(1, {"x"}, false), "x", false},
      {entry_text(1, {""}, false), "", false},
      {entry_text(1, {"a\\\"b"}, false), "a\"b", false},
      {entry_text(1, {"a\\\\b"}, false), "a\\b", false},
      {entry_text(1, {"tab\\tx"}, false), "tab\\tx", false},
      {entry_text(1, {"abcdef"}, false, "abcdef") + "\r", "abcdef", true},
  };
  // These extra targets occur in no line, so they enlarge the target set without changing what is
  // found. "q" is one byte and could not be found anyway.
  const SourceSet others{"other one", "other two", "other three", "q"};
  for (const Case& c : cases) {
    for (bool many : {false, true}) {
      SourceSet targets{c.target};
      if (many) targets.insert(others.begin(), others.end());
      // File 1 is rewritten on every pass because the toggle below flips the flag of whatever it
      // found. The fixed first entry's only source, "zz", matches none of the targets.
      put("1", "{\"token_count\":7,\"sources\":[\"zz\"],\"tokenizer\":\"t\",\"revoked\":false}\n" +
                   c.line + "\n");
      const std::vector<TokenIndexEntry> found = collect(targets);
      EXPECT_EQ(found.size(), c.found ? 1u : 0u) << c.line << (many ? " (many)" : "");
      if (c.found && !found.empty()) {
        // The fixed first entry has count 7, so a count of 1 shows the case's own line was the one
        // found.
        EXPECT_EQ(found[0].token_count, 1u);
      }
      // The toggle must count exactly the entries collect returned for the same targets.
      EXPECT_EQ(toggle(targets), c.found ? 1u : 0u) << c.line << (many ? " (many)" : "");
    }
  }
  put("1", entry_text(1, {"abcdef"}, false) + "\n");
  EXPECT_TRUE(collect(SourceSet{}).empty());
  EXPECT_EQ(toggle(SourceSet{}), 0u);
}

TEST_F(MergedDir, ToggleRewritesOnlyChangedLinesAndFiles) {
  const std::string other =
      "{\"token_count\":9,\"sources\":[\"" + kB + "\"],\"tokenizer\":\"t\",\"revoked\":false}";
  // File 1 holds several kinds of line: a matching line ending in \r\n, a kB-only line, blank
  // lines, a line quoting kA only as its tokenizer, an unparseable line quoting kA, a revoked
  // sorted-form entry naming kA twice, and an unterminated last line.
  put("1", entry_text(1, {kA}, false) + "\r\n" + other + "\r\n\n\n" +
               R"({"token_count":2,"sources":[],"tokenizer":")" + kA + R"(","revoked":false})" +
               "\n{\"sources\":[\"" + kA + "\"] broken\n" + sorted_text(3, {kB, kA, kA}, true) +
               "\n" + "[1,2]");
  put("2", other + "\n");
  struct stat before;
  ASSERT_EQ(::stat((merged_ / "2").c_str(), &before), 0);

  // Only the first line and the sorted entry change; the duplicate kA in the sorted entry counts
  // once.
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  // Changed lines lose their \r and unchanged ones keep it. Blank lines are dropped, the sorted
  // entry is rewritten in entry_text order, and the final line gains a newline.
  EXPECT_EQ(get("1"), entry_text(1, {kA}, true) + "\n" + other + "\r\n" +
                          R"({"token_count":2,"sources":[],"tokenizer":")" + kA +
                          R"(","revoked":false})" + "\n{\"sources\":[\"" + kA + "\"] broken\n" +
                          entry_text(3, {kB, kA, kA}, false) + "\n" + "[1,2]\n");
  EXPECT_EQ(get("2"), other + "\n");
  struct stat after;
  ASSERT_EQ(::stat((merged_ / "2").c_str(), &after), 0);
  // File 2 has no candidate line; its unchanged modification time shows it was not written.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Twice restores the flags; lines already in entry-text order come back byte for byte.
  const std::string once = get("1");
  // After the first toggle every changed line is already in entry_text order, so two more toggles
  // restore the same bytes.
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  EXPECT_EQ(toggle(SourceSet{kA}), 2u);
  EXPECT_EQ(get("1"), once);
}

TEST_F(MergedDir, ToggleFindsNothingForEscapedOrEmptyTargets) {
  const std::string line =
      R"({"token_count":1,"sources":["a\"b"],"tokenizer":"t","revoked":false})";
  put("1", line + "\n");
  // The file holds the escaped spelling a\"b, so the raw needle never occurs and no entry is
  // toggled.
  EXPECT_EQ(toggle(SourceSet{"a\"b"}), 0u);
  EXPECT_EQ(toggle(SourceSet{}), 0u);
  EXPECT_EQ(get("1"), line + "\n");
  stdfs::remove_all(merged_);
  // A missing merged directory gives 0 and is not recreated by the toggle.
  EXPECT_EQ(toggle(SourceSet{kA}), 0u);
  EXPECT_FALSE(stdfs::exists(merged_));
}

TEST_F(MergedDir, ToggleLeavesTheOldFileWholeWhenItsReplacementFails) {
  const std::string content = entry_text(1, {kA}, false) + "\n";
  put("1", content);
  // The replacement's write fails part-way at a file-size limit.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the write
  // fail with an error instead.
  const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = old;
  // The rewritten line's 64-byte source alone exceeds 16 bytes.
  lowered.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &lowered);
  // The result is stored so the old limit and signal handler are restored before any expectation
  // runs.
  const bool toggled = toggle_revoked_prefiltered(root_, "t", SourceSet{kA}).has_value();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, handler);
  EXPECT_FALSE(toggled);
  // After the failed write, file 1 still holds its old bytes whole.
  EXPECT_EQ(get("1"), content);
}

TEST_F(MergedDir, CollectKeepsMatchingEntriesInFileAndLineOrder) {
  put("10", entry_text(4, {kA}, false) + "\n");
  // In file 2, entry 1 matches both targets and entry 2 is revoked but matches kB. Entry 3 names
  // kA only as its tokenizer, the unclosed line cannot be read, entry 5 has no sources, and entry
  // 6 is revoked and unterminated.
  put("2", entry_text(1, {kA, kB}, false) + "\r\n\n" + entry_text(2, {kB}, true) + "\n" +
               R"({"token_count":3,"sources":[],"tokenizer":")" + kA + R"(","revoked":false})" +
               "\n{\"sources\":[\"" + kA + "\"]\n" + entry_text(5, {}, false) + "\n" +
               entry_text(6, {kA}, true));
  std::vector<TokenIndexEntry> got = collect(SourceSet{kA, kB});
  std::vector<int> counts;
  for (const TokenIndexEntry& e : got) counts.push_back(static_cast<int>(e.token_count));
  // Files go by number, so "2" comes before "10", and lines by position. Revoked matches stay
  // until drop_revoked_entries removes 2 and 6.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 6, 4}));
  EXPECT_EQ(got[0].sources, (std::vector<std::string>{kA, kB}));

  drop_revoked_entries(got);
  counts.clear();
  for (const TokenIndexEntry& e : got) counts.push_back(static_cast<int>(e.token_count));
  EXPECT_EQ(counts, (std::vector<int>{1, 4}));

  EXPECT_TRUE(collect(SourceSet{}).empty());
  // A one-byte target sits under key 0, which no line position produces.
  EXPECT_TRUE(collect(SourceSet{"a"}).empty());
}

TEST_F(MergedDir, FailuresOfTheListingAndNamesAreReported) {
  // A directory named 7 is listed as a numbered file. Reading it fails with the system's text for
  // EISDIR, and each scan reports that error instead of skipping it.
  stdfs::create_directory(merged_ / "7");
  auto toggled = toggle_revoked_prefiltered(root_, "t", SourceSet{kA});
  ASSERT_FALSE(toggled.has_value());
  EXPECT_EQ(toggled.error().display(), "Is a directory");
  EXPECT_FALSE(collect_entries_by_sources(root_, "t", SourceSet{kA}).has_value());
  EXPECT_FALSE(revoked_bitmap_from_lines(root_, "t").has_value());
  EXPECT_FALSE(collect_entries_by_sources(root_, "a/b", SourceSet{kA}).has_value());
  EXPECT_FALSE(toggle_revoked_prefiltered(root_, "a\\b", SourceSet{kA}).has_value());
}

// drop_revoked_entries removes revoked entries in place and keeps the survivors' order.
TEST(DropRevoked, KeepsTheUnrevokedInOrder) {
  std::vector<TokenIndexEntry> entries{
      {1, {}, "t", false}, {2, {}, "t", true}, {3, {}, "t", false}};
  drop_revoked_entries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].token_count, 1u);
  EXPECT_EQ(entries[1].token_count, 3u);
}

}  // namespace
}  // namespace qm::token_index
