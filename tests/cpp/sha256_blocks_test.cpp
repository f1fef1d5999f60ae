// The block compression of the batch line hash, one, two and four lanes at a time,
// against OpenSSL's SHA-256.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "util/sha256_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "util/sha256.h"

namespace qm {
namespace {

TEST(Sha256Blocks, OneTwoAndFourLanesGiveTheDigestOfEveryLength) {
  if (!sha256_blocks::available()) GTEST_SKIP() << "no SHA instructions on this processor";
  // Every length over four blocks, each padded and compressed alone and beside another
  // message of a different length, whose surplus blocks go through one lane.
  for (std::size_t n = 0; n < 260; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>(i * 131 + n));
    const std::string b = a + std::string(n % 70, 'z');
    std::string pa = "pre" + a;
    std::string pb = b;
    const std::size_t blocks_a = sha256_blocks::pad(pa, 3);
    const std::size_t blocks_b = sha256_blocks::pad(pb, 0);
    ASSERT_EQ(pa.size() - 3, 64 * blocks_a) << n;
    ASSERT_EQ(pb.size(), 64 * blocks_b) << n;
    const auto* at_a = reinterpret_cast<const unsigned char*>(pa.data() + 3);
    const auto* at_b = reinterpret_cast<const unsigned char*>(pb.data());
    sha256_blocks::State alone = sha256_blocks::kInitial;
    sha256_blocks::compress(alone, at_a, blocks_a);
    EXPECT_EQ(sha256_blocks::digest_of(alone), sha256(a)) << n;
    sha256_blocks::State la = sha256_blocks::kInitial;
    sha256_blocks::State lb = sha256_blocks::kInitial;
    const std::size_t both = std::min(blocks_a, blocks_b);
    sha256_blocks::compress2(la, at_a, lb, at_b, both);
    sha256_blocks::compress(la, at_a + 64 * both, blocks_a - both);
    sha256_blocks::compress(lb, at_b + 64 * both, blocks_b - both);
    EXPECT_EQ(sha256_blocks::digest_of(la), sha256(a)) << n;
    EXPECT_EQ(sha256_blocks::digest_of(lb), sha256(b)) << n;
    // Four lanes: the two messages, each twice, the second pair a block behind.
    sha256_blocks::State four[4];
    four[0] = four[1] = four[2] = four[3] = sha256_blocks::kInitial;
    sha256_blocks::State* states[4] = {&four[0], &four[1], &four[2], &four[3]};
    if (both > 1) {
      sha256_blocks::compress(four[2], at_a, 1);
      sha256_blocks::compress(four[3], at_b, 1);
    }
    const std::size_t lag = both > 1 ? 1 : 0;
    const unsigned char* data[4] = {at_a, at_b, at_a + 64 * lag, at_b + 64 * lag};
    sha256_blocks::compress4(states, data, both - lag);
    for (int k = 0; k < 4; ++k) {
      const unsigned char* at = k % 2 == 0 ? at_a : at_b;
      const std::size_t done = both - lag + (k >= 2 ? lag : 0);
      sha256_blocks::compress(four[k], at + 64 * done, (k % 2 == 0 ? blocks_a : blocks_b) - done);
      EXPECT_EQ(sha256_blocks::digest_of(four[k]), sha256(k % 2 == 0 ? a : b)) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace qm
