// The two id tables of the builds: ids by a caller's hash, where equal hashes must still
// be told apart by the caller's keys, and ids by 32-byte key; both across their growth.
#include "util/id_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(IdTable, EqualHashesAreToldApartByTheKeys) {
  std::vector<std::string> keys;
  IdTable table;
  // Every key one hash, so that each probe walks past the others.
  const auto same_as = [&](const std::string& key) {
    return [&keys, key](std::size_t id) { return keys[id] == key; };
  };
  EXPECT_EQ(table.find(7, same_as("a")), IdTable::kNone);
  for (int i = 0; i < 40; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    const auto [id, added] = table.insert(7, same_as(key), keys.size());
    EXPECT_TRUE(added);
    EXPECT_EQ(id, keys.size());
    keys.push_back(key);
  }
  EXPECT_EQ(table.insert(7, same_as("k3"), 99), (std::pair<std::size_t, bool>{3, false}));
  EXPECT_EQ(table.find(7, same_as("k39")), 39u);
  EXPECT_EQ(table.find(8, same_as("k39")), IdTable::kNone);
  EXPECT_EQ(table.find(7, same_as("k40")), IdTable::kNone);
  // A later copy of a key takes its slot over.
  keys.push_back("k5");
  table.assign(7, same_as("k5"), 40);
  EXPECT_EQ(table.find(7, same_as("k5")), 40u);
}

TEST(IdTable, KeepsEveryIdAcrossGrowth) {
  IdTable table;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    table.assign(
        i * 0x9E3779B97F4A7C15ull, [&](std::size_t id) { return id == i; }, i);
  }
  for (std::uint64_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(table.find(i * 0x9E3779B97F4A7C15ull, [&](std::size_t id) { return id == i; }), i);
  }
}

TEST(KeyTable, FindsInsertsAndReassignsAcrossGrowth) {
  KeyTable table;
  KeyTable::Key key{};
  EXPECT_EQ(table.find(key), KeyTable::kNone);
  table.prefetch(key);  // harmless on an empty table
  for (std::size_t i = 0; i < 5000; ++i) {
    key[0] = static_cast<std::uint8_t>(i);
    key[31] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_EQ(table.insert(key, i), (std::pair<std::size_t, bool>{i, true}));
  }
  for (std::size_t i = 0; i < 5000; ++i) {
    key[0] = static_cast<std::uint8_t>(i);
    key[31] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_EQ(table.find(key), i);
    ASSERT_EQ(table.insert(key, 9999), (std::pair<std::size_t, bool>{i, false}));
  }
  key.fill(0xAB);
  EXPECT_EQ(table.find(key), KeyTable::kNone);
  table.assign(key, 1);
  table.assign(key, 2);
  EXPECT_EQ(table.find(key), 2u);
}

}  // namespace
}  // namespace qm
