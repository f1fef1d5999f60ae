/*
 * Checks that insert returns true only for a key not yet in the set, that contains agrees with
 * what was inserted, and that size counts distinct keys. The set is exercised across heavy growth,
 * with keys that differ only in length or in embedded NUL bytes, and with keys of several
 * megabytes mixed with many small ones.
 */
#include "util/key_set.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KeySet, InsertReportsOnlyNewKeysAcrossGrowth) {
  qm::KeySet set;
  // Every one of the 100000 keys is new on its first insert, so each must return true however
  // often the set has grown in between.
  for (int i = 0; i < 100000; ++i) EXPECT_TRUE(set.insert("key " + std::to_string(i))) << i;
  // Re-inserting every seventh key must return false and leave the size at 100000.
  for (int i = 0; i < 100000; i += 7) EXPECT_FALSE(set.insert("key " + std::to_string(i))) << i;
  EXPECT_EQ(set.size(), 100000u);
  EXPECT_TRUE(set.contains("key 99999"));
  EXPECT_FALSE(set.contains("key 100000"));
}

TEST(KeySet, KeysDifferingOnlyInLengthOrNulBytesAreDistinct) {
  qm::KeySet set;
  // These keys are equal byte for byte up to the shorter length or hold NUL bytes, so they stay
  // distinct only if both the length and the full bytes are compared.
  const std::string keys[] = {"",   std::string(1, '\0'),   std::string(2, '\0'), "a",
                              "ab", std::string("a\0b", 3), std::string("a\0", 2)};
  for (const std::string& key : keys) EXPECT_TRUE(set.insert(key));
  for (const std::string& key : keys) EXPECT_TRUE(set.contains(key));
  for (const std::string& key : keys) EXPECT_FALSE(set.insert(key));
  EXPECT_FALSE(set.contains("b"));
  EXPECT_EQ(set.size(), std::size(keys));
}

TEST(KeySet, KeysLargerThanABlockAndAcrossBlocks) {
  qm::KeySet set;
  // 3u << 20 is 3 MiB of 'x', which the test name calls larger than a block.
  const std::string big(3u << 20, 'x');
  EXPECT_TRUE(set.insert("small"));
  EXPECT_TRUE(set.insert(big));
  EXPECT_TRUE(set.insert(big + "y"));
  for (int i = 0; i < 20000; ++i)
    EXPECT_TRUE(set.insert(std::string(100, 'k') + std::to_string(i)));
  EXPECT_FALSE(set.insert(big));
  EXPECT_FALSE(set.insert("small"));
  EXPECT_TRUE(set.contains(std::string(100, 'k') + "19999"));
  // The substring is the same run of 'x' one byte shorter, so matching on a prefix of the bytes
  // alone would wrongly find it.
  EXPECT_FALSE(set.contains(big.substr(1)));
}

}  // namespace
