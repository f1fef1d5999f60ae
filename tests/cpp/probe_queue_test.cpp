// The probe queue hands its items on in push order, each only once N more have come.
#include "util/probe_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

TEST(ProbeQueue, HandsItemsOnInOrderNBehindThePushes) {
  ProbeQueue<int, 4> queue;
  std::vector<int> out;
  const auto take = [&](int item) { out.push_back(item); };
  for (int i = 0; i < 4; ++i) queue.push(i, take);
  EXPECT_TRUE(out.empty());
  for (int i = 4; i < 10; ++i) {
    queue.push(i, take);
    EXPECT_EQ(out.back(), i - 4);
  }
  queue.drain(take);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  queue.drain(take);  // empty now
  queue.push(10, take);
  queue.drain(take);
  EXPECT_EQ(out.back(), 10);
  EXPECT_EQ(out.size(), 11u);
}

}  // namespace
}  // namespace qm
