// The radix sort and the name sets it seals: each id's names once, ascending.
#include "util/name_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qm {
namespace {

// Each width draws 3000 values kept to that many low bits, and radix_sort given the same width
// must leave them in the order std::sort does.
TEST(RadixSort, SortsLikeAComparisonSort) {
  std::mt19937_64 rng(7);
  for (const int bits : {8, 17, 40, 64}) {
    std::vector<std::uint64_t> values(3000);
    // At 64 bits the raw draw is used, since shifting 1 left by 64 would be undefined.
    for (auto& v : values) v = bits == 64 ? rng() : rng() & ((std::uint64_t{1} << bits) - 1);
    std::vector<std::uint64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    radix_sort(values, bits);
    EXPECT_EQ(values, expected) << bits;
  }
}

// Each entry `names` yields is a 64-bit value, and `name_of` takes the 16-bit name back out of it.
std::vector<std::uint16_t> names_of(const NameSets& sets, std::size_t id) {
  std::vector<std::uint16_t> out;
  for (const std::uint64_t pair : sets.names(id)) out.push_back(NameSets::name_of(pair));
  return out;
}

// Names go in out of order and one twice, and ids 1 and 299 are never given any; the sealed sets
// must list each name once, ascending, and give those ids empty lists.
TEST(NameSets, GivesEachIdItsNamesOnceAscending) {
  NameSets sets;
  sets.add(2, 0x6162);
  sets.add(0, 0xFFFF);
  sets.add(2, 0x0001);
  sets.add(0, 0x0000);
  sets.add(2, 0x6162);
  sets.add(300, 0x1234);
  // Seal gets one past the largest id added, 300, so ids 0 through 300 can be asked for.
  sets.seal(301);
  EXPECT_EQ(names_of(sets, 0), (std::vector<std::uint16_t>{0x0000, 0xFFFF}));
  EXPECT_EQ(names_of(sets, 1), std::vector<std::uint16_t>{});
  EXPECT_EQ(names_of(sets, 2), (std::vector<std::uint16_t>{0x0001, 0x6162}));
  EXPECT_EQ(names_of(sets, 299), std::vector<std::uint16_t>{});
  EXPECT_EQ(names_of(sets, 300), std::vector<std::uint16_t>{0x1234});
}

}  // namespace
}  // namespace qm
