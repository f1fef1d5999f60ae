#include "maintain/purge_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using qm::purge::archive_name_desc;
using qm::purge::archive_timestamp;

struct StampCase {
  std::uint64_t seconds;
  const char* stamp;
};

// Expected stamps computed independently (the interpreter's calendar.timegm).
TEST(PurgeArchiveTimestamp, CivilDatesOnLeapYearBoundaries) {
  const StampCase cases[] = {
      {0, "19700101T000000"},
      {946'684'799, "19991231T235959"},
      {951'782'400, "20000229T000000"},  // 2000 is divisible by 400: a leap year
      {1'709'208'001, "20240229T120001"},
      {1'735'689'599, "20241231T235959"},  // day 366 of a leap year
      {4'107'542'399, "21000228T235959"},  // 2100 is divisible by 100: no 29 February
      {4'107'542'400, "21000301T000000"},
      {1'797'269'033, "20261214T172353"},
      {253'402'300'799, "99991231T235959"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_timestamp(c.seconds), c.stamp) << c.seconds;
}

TEST(PurgeArchiveTimestamp, StampIsFifteenCharactersThroughYear9999) {
  for (std::uint64_t s = 0; s < 253'402'300'800; s += 7'776'013) {
    EXPECT_EQ(archive_timestamp(s).size(), 15u) << s;
  }
}

TEST(PurgeArchiveOrder, DescendingByNameWithPrefixFirst) {
  EXPECT_TRUE(archive_name_desc("purge.20260101T000000", "purge.20251231T235959"));
  EXPECT_FALSE(archive_name_desc("purge.20251231T235959", "purge.20260101T000000"));
  EXPECT_TRUE(archive_name_desc("purge.zzz", "purge.20260101T000000"));
  EXPECT_FALSE(archive_name_desc("purge.a", "purge.a"));
  // A proper prefix sorts first, so descending it comes last.
  EXPECT_TRUE(archive_name_desc("purge.ab", "purge.a"));
  // Bytes compare unsigned: U+FFFD (EF BF BD) sorts after every ASCII name.
  EXPECT_TRUE(archive_name_desc("purge.\xEF\xBF\xBD", "purge.~"));
}

}  // namespace
