// SHA-256, whole and streamed in pieces, against known digests (FIPS 180-4 examples).
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace qm {
namespace {

// Makes a run of n copies of c; the streamed test below cuts the million-byte run into pieces.
std::string big(char c, std::size_t n) { return std::string(n, c); }

// The four inputs cover the empty text, a short text in one block, a 56-byte text whose padding
// (56 + 1 + 8 = 65 bytes) spills into a second block, and a long text of many blocks.
TEST(Sha256, StandardVectors) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(to_hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  // SHA-256 of "abc" and of 10^6 'a' (FIPS 180-4 examples).
  Sha256Stream s;
  s.update("a");
  // An empty piece must leave the state unchanged.
  s.update("");
  s.update("bc");
  // finish must leave the stream ready for a new message, since the next digest covers only the
  // million bytes that follow.
  EXPECT_EQ(to_hex(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million = big('a', 1000000);
  // 4099 is not a multiple of 64, so piece ends fall at shifting offsets inside blocks; 243 pieces
  // of 4099 bytes leave a last piece of 3943, which substr clamps.
  for (std::size_t at = 0; at < million.size(); at += 4099) {
    s.update(std::string_view(million).substr(at, 4099));
  }
  EXPECT_EQ(to_hex(s.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // sha256() meanwhile runs on a state of its own.
  s.update("ab");
  EXPECT_EQ(to_hex(sha256("x")),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  s.update("c");
  EXPECT_EQ(to_hex(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm
