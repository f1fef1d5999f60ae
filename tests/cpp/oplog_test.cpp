// The operation log's line: days since the epoch, the time of day, the operation and
// its detail as given.
#include "store/oplog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

TEST(OplogLine, Format) {
  struct Case {
    std::uint64_t seconds;
    std::string_view op, detail, line;
  } cases[] = {
      {0, "init", "", "0-00:00:00 init \n"},
      {86'400, "a", "b", "1-00:00:00 a b\n"},
      {86'399, "a", "b", "0-23:59:59 a b\n"},
      {10 * 86'400 + 9 * 3600 + 5 * 60 + 7, "merge", "x=1", "10-09:05:07 merge x=1\n"},
      {20'000 * 86'400ULL, "", "", "20000-00:00:00  \n"},
      {5, "op", "two\nlines", "0-00:00:05 op two\nlines\n"},
      {18'446'744'073'709'551'615ULL, "max", "", "213503982334601-07:00:15 max \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::oplog::format_line(c.seconds, c.op, c.detail), c.line) << c.seconds;
  }
}

}  // namespace
