// The hex encoding of digests and keys, and its decoder, which takes either case.
#include "util/hex.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Hex, EncodeDecode) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), bytes);
  EXPECT_EQ(from_hex("000FA5FF"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("0g"), std::nullopt);
  EXPECT_EQ(from_hex("0 "), std::nullopt);
}

}  // namespace
}  // namespace qm
