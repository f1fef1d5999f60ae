// The little-endian loads and stores the binary formats are decoded with, and their
// bounds checks.
#include "util/le.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

TEST(LittleEndian, LoadsStoresAndBounds) {
  std::string out;
  qm::le::append_u16le(out, 0x0102);
  qm::le::append_u32le(out, 0x03040506);
  qm::le::append_u64le(out, 0x0708090a0b0c0d0eull);
  EXPECT_EQ(out, std::string("\x02\x01\x06\x05\x04\x03\x0e\x0d\x0c\x0b\x0a\x09\x08\x07", 14));
  // Unaligned reads at odd offsets.
  EXPECT_EQ(qm::le::load_u32le(out.data() + 2), 0x03040506u);
  EXPECT_EQ(qm::le::load_u64le(out.data() + 6), 0x0708090a0b0c0d0eull);

  EXPECT_TRUE(qm::le::in_bounds(14, 6, 8));
  EXPECT_FALSE(qm::le::in_bounds(14, 7, 8));
  EXPECT_FALSE(qm::le::in_bounds(14, SIZE_MAX - 1, 4));
  EXPECT_FALSE(qm::le::in_bounds(10, 4, SIZE_MAX));

  char buffer[8] = {};
  qm::le::store_u32le(buffer + 1, 0xAABBCCDD);
  EXPECT_EQ(qm::le::load_u32le(buffer + 1), 0xAABBCCDDu);
  EXPECT_EQ(static_cast<unsigned char>(buffer[1]), 0xDD);
}

}  // namespace
