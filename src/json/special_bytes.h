// The bytes a JSON string cannot hold as they are: the double quote, the backslash and
// the control bytes below 0x20. One classifier, 16 bytes at a time where the processor
// has SSE2, serves both the reader (where a run of plain string bytes stops) and the
// writer (where an escape goes in), so the two cannot disagree on what is special.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

constexpr bool is_special_string_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__SSE2__)
// Bit i is set when byte i of `block` is special.
inline unsigned special_byte_mask(__m128i block) {
  const __m128i max_control = _mm_set1_epi8(0x1F);
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                             _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  // A byte is at most 0x1F, unsigned, exactly when max(byte, 0x1F) == 0x1F.
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(block, max_control), max_control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

}  // namespace qm::json
