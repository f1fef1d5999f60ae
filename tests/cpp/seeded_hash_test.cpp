#include "util/seeded_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Every path through the text mix (empty, 1-3, 4-7, 8-16 bytes, the 16-byte steps and
// their tails) must see every byte and the length.
TEST(SeededTextHash, EveryByteAndTheLengthCount) {
  const std::uint64_t seed = qm::process_seed();
  std::set<std::uint64_t> seen;
  std::size_t texts = 0;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string zeros(length, '\0');
    seen.insert(qm::hash_bytes(zeros, seed));
    ++texts;
    for (std::size_t at = 0; at < length; ++at) {
      std::string flipped = zeros;
      flipped[at] = '\x01';
      seen.insert(qm::hash_bytes(flipped, seed));
      ++texts;
    }
  }
  EXPECT_EQ(seen.size(), texts);
}

TEST(SeededTextHash, TheSeedChangesTheHash) {
  for (const std::string& text :
       std::vector<std::string>{"", "a", "line_hash", std::string(64, 'f')}) {
    EXPECT_NE(qm::hash_bytes(text, 1), qm::hash_bytes(text, 2)) << text;
    EXPECT_EQ(qm::hash_bytes(text, 7), qm::hash_bytes(text, 7)) << text;
  }
}

// Every table of the process hashes with the one seed, so a text found in one set is
// found in another built elsewhere, and views of a file's bytes look up without a copy.
TEST(SeededTextSet, LooksUpViewsWithTheProcessSeed) {
  const qm::SeededTextHash hasher;
  EXPECT_EQ(hasher("line_hash"), qm::hash_bytes("line_hash", qm::process_seed()));
  EXPECT_EQ(qm::SeededTextHash{}("line_hash"), hasher("line_hash"));
  const qm::SeededTextSet set{"a", "", std::string(40, 'f')};
  const std::string bytes = "\"a\",\"b\"";
  EXPECT_TRUE(set.contains(std::string_view(bytes).substr(1, 1)));
  EXPECT_FALSE(set.contains(std::string_view(bytes).substr(5, 1)));
  EXPECT_TRUE(set.contains(std::string_view()));
  qm::SeededTextMap<int> map;
  map["f"] = 1;
  EXPECT_EQ(map.find(std::string_view("f"))->second, 1);
}

}  // namespace
