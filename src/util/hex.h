// Lowercase hexadecimal encoding and decoding of byte strings, and the one decoder of the
// 64-digit keys that content hashes are written as.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Two lowercase digits per byte, most significant nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The letters a key decoder takes. Content hashes are written in lowercase; where texts
// and keys must correspond one to one (a text standing for itself), only those are keys.
enum class HexCase { kLower, kEither };

// Sixteen bytes from the 32 hexadecimal digits at `text`, all 32 of which are read; false
// when any of them is not a digit of the case taken (`out` is then unspecified). Vector
// steps of the baseline instruction set: keys are decoded on every lookup and for every
// source of an index build.
template <HexCase kCase>
inline bool decode_hex16(const char* text, std::uint8_t* out) {
  __m128i nibbles[2];
  int bad = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
    // Signed compares: bytes from 0x80 up read as negative and fail both ranges.
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(digit, _mm_set1_epi8(-1)),
                                           _mm_cmplt_epi8(digit, _mm_set1_epi8(10)));
    const __m128i folded = kCase == HexCase::kEither ? _mm_or_si128(c, _mm_set1_epi8(0x20)) : c;
    const __m128i letter = _mm_sub_epi8(folded, _mm_set1_epi8('a'));
    const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(letter, _mm_set1_epi8(-1)),
                                            _mm_cmplt_epi8(letter, _mm_set1_epi8(6)));
    bad |= _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) ^ 0xFFFF;
    nibbles[half] =
        _mm_or_si128(_mm_and_si128(is_digit, digit),
                     _mm_andnot_si128(is_digit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  }
  if (bad != 0) return false;
  // Each 16-bit lane holds a high nibble in its low byte and a low nibble above it.
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  const auto pair_up = [&](__m128i n) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(n, low_byte), 4), _mm_srli_epi16(n, 8));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(pair_up(nibbles[0]), pair_up(nibbles[1])));
  return true;
}

// The 32 bytes of a text of exactly 64 hexadecimal digits of the case taken; nullopt for
// any other text.
template <HexCase kCase>
inline std::optional<std::array<std::uint8_t, 32>> decode_hex_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  if (!decode_hex16<kCase>(text.data(), key.data()) ||
      !decode_hex16<kCase>(text.data() + 32, key.data() + 16)) {
    return std::nullopt;
  }
  return key;
}

}  // namespace qm
