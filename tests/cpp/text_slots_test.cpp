// The table that shares one value per text: equal texts meet, others never do, texts
// that differ only in their middle spread over the slots, and no lookup probes past its
// bound.
#include "util/text_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

using Table = TextSlots<const std::string*>;

// Stores every text not yet held and returns how many were already there.
std::size_t put_all(Table& table, const std::vector<std::string>& texts) {
  std::size_t found = 0;
  for (const std::string& text : texts) {
    Table::Slot* slot = table.find(text);
    if (slot == nullptr) continue;
    if (slot->value != nullptr) {
      ++found;
      continue;
    }
    table.put(slot, text, &text);
  }
  return found;
}

// The longest run of used slots, counting a run that wraps past the end as one.
std::size_t longest_run(const Table& table) {
  const auto slots = table.slots();
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < 2 * slots.size(); ++i) {
    run = slots[i % slots.size()].value != nullptr ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, slots.size());
}

TEST(TextSlots, EqualTextsMeetAndOthersNever) {
  const std::string with_nul("a\0", 2);
  const std::vector<std::string> texts{"", "a", with_nul, "ab", "ba", std::string(16, 'x'),
                                       std::string(17, 'x'), std::string(128, 'y')};
  Table table(7);
  EXPECT_EQ(put_all(table, texts), 0u);
  EXPECT_EQ(table.size(), texts.size());
  for (const std::string& text : texts) {
    // A copy at other bytes finds the first one's value.
    const std::string copy = text;
    const Table::Slot* slot = table.find(copy);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->value, &text);
  }
  EXPECT_EQ(table.find(std::string_view())->value, &texts[0]);
  EXPECT_EQ(table.find("b")->value, nullptr);
}

// Names of per-part files share their first and last eight bytes and their length; a
// slot drawn from those alone puts every one in a single run of probes.
TEST(TextSlots, TextsAlikeButInTheirMiddleSpreadOverTheSlots) {
  constexpr std::size_t kCount = 20000;
  std::vector<std::string> names;
  char buffer[64];
  for (std::size_t i = 0; i < kCount; ++i) {
    std::snprintf(buffer, sizeof buffer, "/corpus/%012zu/a.jsonl", i);
    names.emplace_back(buffer);
  }
  ASSERT_EQ(names.front().size(), names.back().size());
  ASSERT_EQ(names.front().substr(0, 8), names.back().substr(0, 8));
  ASSERT_EQ(names.front().substr(names.front().size() - 8),
            names.back().substr(names.back().size() - 8));

  for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x9E3779B97F4A7C15},
                                   std::uint64_t{0xFFFFFFFFFFFFFFFF}}) {
    Table table(seed);
    EXPECT_EQ(put_all(table, names), 0u) << seed;
    EXPECT_EQ(table.size(), kCount) << seed;
    // Every name is held, so each lookup ended within the probe bound.
    EXPECT_EQ(put_all(table, names), kCount) << seed;
    EXPECT_LE(longest_run(table), 40u) << seed;
  }
}

TEST(TextSlots, ALookupStopsAtItsProbeBound) {
  Table table(3);
  // Texts whose search starts at the same slot of the first table, one more than a
  // lookup may probe; few enough that the table does not grow.
  const std::size_t home = table.home("anchor");
  std::vector<std::string> texts;
  char buffer[32];
  for (std::size_t i = 0; texts.size() <= Table::kMaxProbes; ++i) {
    std::snprintf(buffer, sizeof buffer, "t%zu", i);
    if (table.home(buffer) == home) texts.emplace_back(buffer);
  }
  static_assert(2 * (Table::kMaxProbes + 1) <= Table::kFirstSlots);
  for (std::size_t i = 0; i < Table::kMaxProbes; ++i) {
    Table::Slot* slot = table.find(texts[i]);
    ASSERT_NE(slot, nullptr) << i;
    ASSERT_EQ(slot->value, nullptr) << i;
    table.put(slot, texts[i], &texts[i]);
  }
  EXPECT_EQ(table.find(texts.back()), nullptr);
  EXPECT_EQ(table.find("anchor"), nullptr);
  for (std::size_t i = 0; i < Table::kMaxProbes; ++i) {
    EXPECT_EQ(table.find(texts[i])->value, &texts[i]) << i;
  }
  EXPECT_EQ(table.slots().size(), Table::kFirstSlots);
}

}  // namespace
}  // namespace qm
