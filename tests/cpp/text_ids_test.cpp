// The numbering of distinct texts: hash-like texts by their bytes, others by their text,
// one number per text and one text per number.
#include "util/text_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(TextIds, NumbersEachDistinctTextOnceInOrderOfArrival) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');  // another text, though it names the same bytes
  TextIds ids;
  EXPECT_EQ(ids.find(lower), TextIds::kNone);
  EXPECT_EQ(ids.add(lower), 0u);
  EXPECT_EQ(ids.add("x"), 1u);
  EXPECT_EQ(ids.add(upper), 2u);
  EXPECT_EQ(ids.add(lower), 0u);
  EXPECT_EQ(ids.add("x"), 1u);
  EXPECT_EQ(ids.find(upper), 2u);
  EXPECT_EQ(ids.find("y"), TextIds::kNone);
  EXPECT_EQ(ids.texts(), (std::vector<std::string>{lower, "x", upper}));
  // A key added alone is the same entry as its lowercase text, with no text kept.
  EXPECT_EQ(ids.add_key(*TextIds::key_of(lower)), 0u);
  const std::string other(64, 'b');
  EXPECT_EQ(ids.add_key(*TextIds::key_of(other)), 3u);
  EXPECT_EQ(ids.add(other), 3u);
  EXPECT_EQ(ids.texts()[3], "");
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(TextIds::key_of(upper).has_value());
}

}  // namespace
}  // namespace qm
