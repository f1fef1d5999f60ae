// The JSON Lines rule over a buffer and the filtered read of a file.
#include "store/jsonl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "store_dir.h"

namespace {

using qm::testing::StorageDir;
using Strs = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// The input mixes a bare LF, an empty line, a CRLF line and a last line with no line end. Only the
// three non-empty lines are expected, each without its CR.
TEST(CollectLines, MixedLineEndsAndEmptyPieces) {
  const std::string_view data = "a\n\n\r\n{}\r\n[1]";
  EXPECT_EQ(qm::storage::collect_lines(data), (Views{"a", "{}", "[1]"}));
}

// Only one CR directly before a line end is dropped. So "x\r\r\n" keeps one "\r", and a trailing
// "y\r" with no LF still loses its CR, while a CR in the middle of a line, as in "a\rb", stays.
TEST(CollectLines, DropsOneCarriageReturnOnly) {
  EXPECT_EQ(qm::storage::collect_lines("x\r\r\n\r\ny\r"), (Views{"x\r", "y"}));
  EXPECT_EQ(qm::storage::collect_lines("a\rb\n"), (Views{"a\rb"}));
}

TEST(CollectLines, EmptyInputs) {
  // Each of these holds only line ends or a lone CR, so each must reduce to no lines at all.
  for (std::string_view data : {"", "\n", "\n\n\n", "\r", "\r\n\r\n"}) {
    EXPECT_TRUE(qm::storage::collect_lines(data).empty()) << data;
  }
}

TEST(CollectLines, LinesAreViewsIntoTheBuffer) {
  const std::string data = "ab\ncd";
  const auto lines = qm::storage::collect_lines(data);
  ASSERT_EQ(lines.size(), 2u);
  // Pointer identity shows the lines are views and not copies, so the buffer must outlive the
  // result. The second line starts at offset 3, just past "ab\n".
  EXPECT_EQ(lines[0].data(), data.data());
  EXPECT_EQ(lines[1].data(), data.data() + 3);
}

TEST_F(StorageDir, FilteredReadParsesOnlyLinesHoldingAPattern) {
  const auto p = dir_ / "f";
  put(p,
      "{\"k\":\"p1\"}\n"
      "{\"k\":\"p2\"}\n"
      "{\"k\":\"none\"}\n"
      "p1 not json p2\n"
      "[\"p2\",\"p1\"]\r\n");
  // "p1 not json p2" holds both patterns yet is missing from the expected output. A matching line
  // that does not parse is left out without failing the read.
  auto both = qm::storage::jsonl_read_filtered(p, {"p1", "p2"});
  ASSERT_TRUE(both);
  EXPECT_EQ(texts(*both), (Strs{"{\"k\":\"p1\"}", "{\"k\":\"p2\"}", "[\"p2\",\"p1\"]"}));
  auto second = qm::storage::jsonl_read_filtered(p, {"p2"});
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), (Strs{"{\"k\":\"p2\"}", "[\"p2\",\"p1\"]"}));
  // With an empty pattern list no line can match, and the read still succeeds.
  auto none = qm::storage::jsonl_read_filtered(p, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StorageDir, FilteredReadPatternLongerThanEveryLine) {
  const auto p = dir_ / "f";
  put(p, "1\n22\n");
  // "2222222" is longer than either line and must simply not match, while "22" still finds the
  // line "22".
  auto r = qm::storage::jsonl_read_filtered(p, {"2222222", "22"});
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (Strs{"22"}));
}

TEST_F(StorageDir, FilteredReadRefusesAnEmptyPatternBeforeReading) {
  // A directory would fail to map: the refusal must come first.
  auto r = qm::storage::jsonl_read_filtered(dir_, {"a", ""});
  ASSERT_FALSE(r);
  // The message gives the index of the empty pattern counted from zero, here 1.
  EXPECT_EQ(r.error().display(), "search pattern 1 is empty");
}

TEST_F(StorageDir, FilteredReadMissingFileAndDirectory) {
  // A missing file is not an error: it reads as an empty success.
  auto missing = qm::storage::jsonl_read_filtered(dir_ / "gone", {"a"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto d = qm::storage::jsonl_read_filtered(dir_, {"a"});
  ASSERT_FALSE(d);
  // A directory passes the pattern check and then fails with the system's EISDIR text alone.
  EXPECT_EQ(d.error().display(), std::strerror(EISDIR));
}

}  // namespace
