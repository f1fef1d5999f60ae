// The hex encoding of digests and keys, its decoder, which takes either case, and the
// decoder of 64-digit keys in each of its two cases.
#include "util/hex.h"
#include "util/hex_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

TEST(HexKey, DecodesEveryDigitAtEveryPlace) {
  std::string text;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 32; ++i) {
    const auto b = static_cast<std::uint8_t>(i * 37 + 11);
    bytes.push_back(b);
    text += to_hex(std::vector<std::uint8_t>{b});
  }
  const auto lower = decode_hex_key<HexCase::kLower>(text);
  ASSERT_TRUE(lower);
  EXPECT_EQ(std::vector<std::uint8_t>(lower->begin(), lower->end()), bytes);
  EXPECT_EQ(decode_hex_key<HexCase::kEither>(text), lower);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_hex_key<HexCase::kEither>(text), lower);
  EXPECT_EQ(decode_hex_key<HexCase::kLower>(text), std::nullopt);
}

TEST(HexKey, RefusesAnyOtherByteAtAnyPlaceAndAnyOtherLength) {
  const std::string good(64, 'a');
  // Bytes just outside each range, a letter of the other case for the lowercase
  // decoder, and bytes from 0x80 up, which a signed compare must not take for digits.
  for (const char bad : {'/', ':', '`', 'g', '@', 'G', ' ', '\0', '\x80', '\xB0', '\xE1'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      EXPECT_EQ(decode_hex_key<HexCase::kLower>(text), std::nullopt) << at << " " << int(bad);
      EXPECT_EQ(decode_hex_key<HexCase::kEither>(text), std::nullopt) << at << " " << int(bad);
    }
  }
  std::string upper = good;
  upper[40] = 'F';
  EXPECT_EQ(decode_hex_key<HexCase::kLower>(upper), std::nullopt);
  EXPECT_TRUE(decode_hex_key<HexCase::kEither>(upper));
  for (const std::size_t length : {0, 1, 32, 63, 65, 128}) {
    EXPECT_EQ(decode_hex_key<HexCase::kEither>(std::string(length, '0')), std::nullopt) << length;
  }
}

}  // namespace
}  // namespace qm
