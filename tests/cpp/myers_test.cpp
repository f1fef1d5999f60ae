#include "util/myers.h"
#include "util/myers_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qm::myers::compact_and_merge;
using qm::myers::diff;
using qm::myers::diff_ids;
using qm::myers::Op;
using qm::myers::OpKind;
using qm::myers::Options;
using Ids = std::vector<std::uint32_t>;

constexpr Options kWholeSearch{.set_aside_unmatched = false};

const char* kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::equal:
      return "equal";
    case OpKind::remove:
      return "delete";
    case OpKind::insert:
      return "insert";
    case OpKind::replace:
      return "replace";
  }
  return "?";
}

}  // namespace

namespace qm::myers {
void PrintTo(const Op& op, std::ostream* os) {
  *os << "(" << kind_name(op.kind) << " " << op.old_index << "+" << op.old_length << " "
      << op.new_index << "+" << op.new_length << ")";
}
}  // namespace qm::myers

namespace {

Op equal(std::size_t i, std::size_t j, std::size_t n) { return {OpKind::equal, i, n, j, n}; }
Op remove(std::size_t i, std::size_t n, std::size_t j) { return {OpKind::remove, i, n, j, 0}; }
Op insert(std::size_t i, std::size_t j, std::size_t n) { return {OpKind::insert, i, 0, j, n}; }
Op replace(std::size_t i, std::size_t n, std::size_t j, std::size_t k) {
  return {OpKind::replace, i, n, j, k};
}

// Length of a longest common subsequence by the textbook table, one row at a time.
std::size_t lcs_length(const Ids& a, const Ids& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      next[j + 1] = a[i] == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
    }
    std::swap(row, next);
  }
  return row[b.size()];
}

// The form every result must have; returns the number of deleted plus inserted lines.
std::size_t check_form(const std::vector<Op>& ops, const Ids& a, const Ids& b) {
  std::size_t i = 0, j = 0, edits = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Op& op = ops[k];
    EXPECT_EQ(op.old_index, i) << "opcode " << k;
    EXPECT_EQ(op.new_index, j) << "opcode " << k;
    EXPECT_GT(op.old_length + op.new_length, 0u) << "opcode " << k;
    switch (op.kind) {
      case OpKind::equal:
        EXPECT_EQ(op.old_length, op.new_length);
        for (std::size_t t = 0; t < op.old_length && t < op.new_length; ++t) {
          EXPECT_EQ(a[i + t], b[j + t]) << "opcode " << k;
        }
        break;
      case OpKind::remove:
        EXPECT_GT(op.old_length, 0u);
        EXPECT_EQ(op.new_length, 0u);
        break;
      case OpKind::insert:
        EXPECT_EQ(op.old_length, 0u);
        EXPECT_GT(op.new_length, 0u);
        break;
      case OpKind::replace:
        EXPECT_GT(op.old_length, 0u);
        EXPECT_GT(op.new_length, 0u);
        break;
    }
    if (k > 0) {
      EXPECT_NE(ops[k - 1].kind == OpKind::equal, op.kind == OpKind::equal) << "opcode " << k;
    }
    if (op.kind != OpKind::equal) {
      edits += op.old_length + op.new_length;
      // Slid as late as it goes: the first changed line differs from the equal line after.
      if (k + 1 < ops.size()) {
        if (op.old_length > 0) {
          EXPECT_NE(a[op.old_index], a[op.old_index + op.old_length]);
        }
        if (op.new_length > 0) {
          EXPECT_NE(b[op.new_index], b[op.new_index + op.new_length]);
        }
      }
    }
    i += op.old_length;
    j += op.new_length;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return edits;
}

Ids random_list(std::mt19937& rng, std::size_t max_length, std::uint32_t first,
                std::uint32_t alphabet) {
  std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_length)(rng);
  Ids out(n);
  std::uniform_int_distribution<std::uint32_t> line(first, first + alphabet - 1);
  for (auto& v : out) v = line(rng);
  return out;
}

TEST(MyersDiff, ShortestScriptOverRandomListsOfFewDistinctLines) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 6000; ++round) {
    std::uint32_t alphabet = 1 + round % 4;
    Ids a = random_list(rng, 14, 0, alphabet);
    // Every third pair draws from a shifted alphabet, so some lines are in one list only.
    Ids b = random_list(rng, 14, round % 3 == 0 ? 1 : 0, alphabet);
    std::size_t expected = a.size() + b.size() - 2 * lcs_length(a, b);
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(check_form(diff_ids(a, b), a, b), expected);
    EXPECT_EQ(check_form(diff_ids(a, b, kWholeSearch), a, b), expected);
  }
}

TEST(MyersDiff, ShortestScriptOverLongerListsWithScatteredEdits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Ids a = random_list(rng, 300, 0, 3 + round % 20);
    Ids b = a;
    int edits = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = std::uniform_int_distribution<std::size_t>(0, b.size() - 1)(rng);
      switch (e % 3) {
        case 0:
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng() % 25);
          break;
        default:
          b[at] = rng() % 25;
          break;
      }
    }
    std::size_t expected = a.size() + b.size() - 2 * lcs_length(a, b);
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(check_form(diff_ids(a, b), a, b), expected);
    EXPECT_EQ(check_form(diff_ids(a, b, kWholeSearch), a, b), expected);
  }
}

struct CompactionCase {
  const char* name;
  Ids old_ids, new_ids;
  std::vector<std::uint8_t> old_changed, new_changed;
  std::vector<Op> expected;
};

class MyersCompaction : public ::testing::TestWithParam<CompactionCase> {};

TEST_P(MyersCompaction, GivesTheRunsTheirLatestJoinedPlace) {
  const CompactionCase& c = GetParam();
  EXPECT_EQ(compact_and_merge(c.old_ids, c.new_ids, c.old_changed, c.new_changed), c.expected);
  // The search settles on the same operations, whichever script it finds.
  EXPECT_EQ(diff_ids(c.old_ids, c.new_ids), c.expected);
  EXPECT_EQ(diff_ids(c.old_ids, c.new_ids, kWholeSearch), c.expected);
}

// Lines: 1 a, 2 b, 3 c, 7 x, 8 y.
INSTANTIATE_TEST_SUITE_P(
    Cases, MyersCompaction,
    ::testing::Values(
        // a b b c -> a b c, the first b deleted: the delete slides down past the equal b.
        CompactionCase{"DeleteSlidesDown",
                       {1, 2, 2, 3},
                       {1, 2, 3},
                       {0, 1, 0, 0},
                       {0, 0, 0},
                       {equal(0, 0, 2), remove(2, 1, 2), equal(3, 2, 1)}},
        // x a a -> a, deleting x and the last a: the a moves up and joins the x.
        CompactionCase{"DeleteMovesUpToJoin",
                       {7, 1, 1},
                       {1},
                       {1, 0, 1},
                       {0},
                       {remove(0, 2, 0), equal(2, 0, 1)}},
        // a a x -> a, deleting the first a and x: the a slides onto x and the two join.
        CompactionCase{
            "TwoDeletesJoin", {1, 1, 7}, {1}, {1, 0, 1}, {0}, {equal(0, 0, 1), remove(1, 2, 1)}},
        // a x a x b -> a x b, deleting x a: the run slides down as one.
        CompactionCase{"RunOfTwoSlidesDown",
                       {1, 7, 1, 7, 2},
                       {1, 7, 2},
                       {0, 1, 1, 0, 0},
                       {0, 0, 0},
                       {equal(0, 0, 2), remove(2, 2, 2), equal(4, 2, 1)}},
        // a x x -> a y x, the first x deleted: the delete passes the insert of y, slides
        // down past the equal x, and the replace comes apart into insert, equal, delete.
        CompactionCase{"DeleteMeetsAnInsert",
                       {1, 7, 7},
                       {1, 8, 7},
                       {0, 1, 0},
                       {0, 1, 0},
                       {equal(0, 0, 1), insert(1, 1, 1), equal(1, 2, 1), remove(2, 1, 3)}},
        // a b -> a b b: inserts slide the same way.
        CompactionCase{"InsertSlidesDown",
                       {1, 2, 3},
                       {1, 2, 2, 3},
                       {0, 0, 0},
                       {0, 1, 0, 0},
                       {equal(0, 0, 2), insert(2, 2, 1), equal(2, 3, 1)}},
        // a -> a a x inserted as x first then a: the inserts join at the end.
        CompactionCase{
            "TwoInsertsJoin", {1}, {1, 1, 7}, {0}, {1, 0, 1}, {equal(0, 0, 1), insert(1, 1, 2)}},
        // Deletes and inserts between two equal runs become one replace.
        CompactionCase{"AdjacentDeleteAndInsertMerge",
                       {1, 7, 3},
                       {1, 8, 3},
                       {0, 1, 0},
                       {0, 1, 0},
                       {equal(0, 0, 1), replace(1, 1, 1, 1), equal(2, 2, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MyersDiff, EmptyAndOneSidedLists) {
  EXPECT_EQ(diff_ids(Ids{}, Ids{}), std::vector<Op>{});
  EXPECT_EQ(diff_ids(Ids{1}, Ids{}), std::vector<Op>{remove(0, 1, 0)});
  EXPECT_EQ(diff_ids(Ids{}, Ids{1}), std::vector<Op>{insert(0, 0, 1)});
  EXPECT_EQ(diff_ids(Ids{1, 2}, Ids{1, 2}), std::vector<Op>{equal(0, 0, 2)});
  EXPECT_EQ(diff_ids(Ids{1, 2}, Ids{1, 3}), (std::vector<Op>{equal(0, 0, 1), replace(1, 1, 1, 1)}));
}

TEST(MyersDiff, LinesAreEqualOnlyWhenAllTheirBytesAre) {
  std::vector<std::string> old_lines{"abc", "abc ", "Abc", std::string("a\0c", 3), ""};
  std::vector<std::string> new_lines{"abc", "abc", "abc", std::string("a\0d", 3), ""};
  EXPECT_EQ(diff(old_lines, new_lines),
            (std::vector<Op>{equal(0, 0, 1), replace(1, 3, 1, 3), equal(4, 4, 1)}));
  std::vector<std::string_view> old_views(old_lines.begin(), old_lines.end());
  std::vector<std::string_view> new_views(new_lines.begin(), new_lines.end());
  EXPECT_EQ(diff(old_views, new_views), diff(old_lines, new_lines));
}

TEST(MyersDiff, LinesOfTheSameBytesInAnotherFormDiffer) {
  using qm::myers::LineRef;
  // "ab" in one byte a character against the two-byte character U+6261 written as the
  // same two bytes: not the same line. Equal bytes at two places are.
  const char text[] = "abab";
  std::vector<LineRef> old_lines{LineRef(text, 2, 0), LineRef(text, 2, 1), LineRef(text, 0, 0)};
  std::vector<LineRef> new_lines{LineRef(text + 2, 2, 1), LineRef(text + 2, 2, 0),
                                 LineRef(text + 2, 0, 0)};
  EXPECT_EQ(diff(old_lines, new_lines),
            (std::vector<Op>{remove(0, 1, 0), equal(1, 0, 1), insert(2, 1, 1), equal(2, 2, 1)}));
  EXPECT_EQ(diff(old_lines, old_lines), std::vector<Op>{equal(0, 0, 3)});
}

TEST(MyersDiff, TextsAndTheirNumbersGiveTheSameOperations) {
  std::mt19937 rng(99);
  for (int round = 0; round < 500; ++round) {
    Ids a = random_list(rng, 40, 0, 6), b = random_list(rng, 40, 2, 6);
    std::vector<std::string> old_lines, new_lines;
    // Lines of one length apart from the last byte, long enough for the hash's blocks.
    for (auto v : a) old_lines.push_back(std::string(17 + v % 2, 'q') + char('0' + v));
    for (auto v : b) new_lines.push_back(std::string(17 + v % 2, 'q') + char('0' + v));
    EXPECT_EQ(diff(old_lines, new_lines), diff_ids(a, b));
  }
}

// The cases below would run for hours if the search did not stay in Myers' bound, or
// exhaust the stack if it recursed once per edit.
TEST(MyersDiff, MillionsOfEqualLinesAroundOneChange) {
  std::vector<std::string> old_lines(3'000'000, "the same line"), new_lines = old_lines;
  old_lines[1'500'000] = "an old line";
  new_lines[1'500'000] = "a new line";
  EXPECT_EQ(diff(old_lines, new_lines),
            (std::vector<Op>{equal(0, 0, 1'500'000), replace(1'500'000, 1, 1'500'000, 1),
                             equal(1'500'001, 1'500'001, 1'499'999)}));
}

TEST(MyersDiff, OneRepeatedLineAgainstFewerOfIt) {
  // Every alignment is shortest; the deletes all slide to the end and join.
  Ids a(2'000'000, 5), b(1'000'000, 5);
  EXPECT_EQ(diff_ids(a, b, kWholeSearch),
            (std::vector<Op>{equal(0, 0, 1'000'000), remove(1'000'000, 1'000'000, 1'000'000)}));
  // A repeated line interleaved with others: the search runs over both lists whole.
  Ids c, d;
  for (int i = 0; i < 200'000; ++i) {
    c.push_back(5);
    d.push_back(5);
    if (i % 1000 == 0) c.push_back(6);
    if (i % 1500 == 0) d.push_back(7);
  }
  EXPECT_EQ(check_form(diff_ids(c, d, kWholeSearch), c, d), 200u + 134u);
}

TEST(MyersDiff, NothingInCommon) {
  Ids a(1'000'000), b(1'000'000);
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    a[i] = i;
    b[i] = i + 1'000'000;
  }
  // Set aside before the search, the unmatched lines cost no search at all.
  EXPECT_EQ(diff_ids(a, b), std::vector<Op>{replace(0, 1'000'000, 0, 1'000'000)});
  // The search over every line: (n + m)^2 / 2 steps, without deep recursion.
  Ids c(a.begin(), a.begin() + 4000), d(b.begin(), b.begin() + 4000);
  EXPECT_EQ(diff_ids(c, d, kWholeSearch), std::vector<Op>{replace(0, 4000, 0, 4000)});
}

}  // namespace
