// The layer scan: the byte prefilter with its single- and multi-value needles and its
// walk over candidate lines, and the parallel scans of a layer's files.
#include "util/layer_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "util/lines.h"

namespace {

namespace stdfs = std::filesystem;

class LayerScan : public qm::testing::TempDirTest {};

// Which lines of `data` the prefilter lets through for `needles`.
std::vector<std::string> candidates(std::string_view data, std::vector<std::string> needles) {
  qm::scan::LinePrefilter filter(data, std::move(needles));
  std::vector<std::string> kept;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    if (filter.candidate(line)) kept.emplace_back(line);
  });
  return kept;
}

TEST(LinePrefilter, KeepsEveryLineThatCanMatch) {
  const std::string data =
      "{\"a\":\"x\"}\n"
      "{\"a\":\"y\"}\n"
      "{\"a\":\"\\u0078\"}\n"
      "{\"a\":\"xx\"}\n"
      "{\"b\":\"y\",\"c\":\"x\"}\n";
  using V = std::vector<std::string>;
  EXPECT_EQ(candidates(data, {"\"x\""}),
            (V{"{\"a\":\"x\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  EXPECT_EQ(
      candidates(data, {"\"x\"", "\"y\""}),
      (V{"{\"a\":\"x\"}", "{\"a\":\"y\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  EXPECT_EQ(candidates(data, {}).size(), 5u);
  EXPECT_EQ(candidates(data, {"\"zz\""}), (V{"{\"a\":\"\\u0078\"}"}));
  EXPECT_EQ(candidates(data, {""}).size(), 5u);
  // The walk that skips between hits gives every line too, empty ones skipped.
  std::vector<std::string> walked;
  qm::scan::LinePrefilter every("\n{\"a\":1}\r\n\n{}", {"\"zz\"", ""});
  every.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
  EXPECT_EQ(walked, (V{"{\"a\":1}", "{}"}));
}

TEST(LinePrefilter, BothWalksGiveTheLinesThatHoldANeedleOrABackslash) {
  // Random buffers of short and long lines (CRs, empty lines, no final LF at times)
  // against a plain reference, with needles of every length placed across the blocks
  // the search steps in.
  std::mt19937 rng(77);
  const std::string alphabet = "ab\"xy:,{}";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> needles;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      std::string needle;
      for (int c = 0, len = 1 + static_cast<int>(rng() % 6); c < len; ++c) {
        needle += alphabet[rng() % alphabet.size()];
      }
      needles.push_back(needle);
    }
    std::string data;
    for (int line = 0, lines = static_cast<int>(rng() % 12); line < lines; ++line) {
      const int len = static_cast<int>(rng() % (rng() % 4 == 0 ? 90 : 12));
      for (int c = 0; c < len; ++c) {
        data += rng() % 25 == 0 ? needles[rng() % needles.size()]
                                : std::string(1, (alphabet + "\\")[rng() % (alphabet.size() + 1)]);
      }
      if (rng() % 5 == 0) data += '\r';
      if (line + 1 < lines || rng() % 2) data += '\n';
    }
    std::vector<std::string> expected;
    qm::for_each_jsonl_line(data, [&](std::string_view line) {
      bool hit = line.find('\\') != std::string_view::npos;
      for (const std::string& needle : needles)
        hit = hit || line.find(needle) != std::string_view::npos;
      if (hit) expected.emplace_back(line);
    });
    ASSERT_EQ(candidates(data, needles), expected) << data;
    std::vector<std::string> walked;
    qm::scan::LinePrefilter filter(data, needles);
    filter.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
    ASSERT_EQ(walked, expected) << data;
  }
}

TEST(LinePrefilter, QuotedNeedleRefusesValuesThatNeedEscapes) {
  EXPECT_EQ(qm::scan::quoted_needle("ada"), "\"ada\"");
  EXPECT_EQ(qm::scan::quoted_needle(""), "\"\"");
  EXPECT_EQ(qm::scan::quoted_needle("a\"b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\\b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\nb"), std::nullopt);
}

TEST_F(LayerScan, ScanFilesKeepsInputOrderAndSkipsUnreadableFiles) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 50; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  files.push_back(dir_);  // a directory cannot be read
  const std::vector<int> sizes = qm::scan::scan_files<int>(
      files, [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; });
  ASSERT_EQ(sizes.size(), 52u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sizes[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(sizes[50], 0);
  EXPECT_EQ(sizes[51], 0);
}

TEST_F(LayerScan, ScanFilesOrFailReadsMissingFilesAsEmptyAndFailsOnUnreadableOnes) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 20; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  const auto size_of = [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; };
  qm::Result<std::vector<int>> sizes = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*sizes)[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ((*sizes)[20], 1);  // the missing file was seen, as empty

  files.insert(files.begin() + 5, dir_);  // a directory cannot be read
  qm::Result<std::vector<int>> failed = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), std::strerror(EISDIR));
}

}  // namespace
