#include "token_line.h"

#include <emmintrin.h>

#include <cstring>

#include "json/plain_cursor.h"

namespace qm::token_line {

std::optional<PlainEntry> scan_plain_entry(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  json::PlainCursor in(line);
  PlainEntry entry;
  bool ok;
  if (in.literal("{\"revoked\":")) {
    entry.form = Form::Sorted;
    ok = in.boolean(entry.revoked) && in.literal(",\"sources\":") && in.texts(entry.sources) &&
         in.literal(",\"token_count\":") && in.count(entry.token_count) &&
         in.literal(",\"tokenizer\":") && in.text(entry.tokenizer) && in.literal("}");
  } else if (in.literal("{\"token_count\":")) {
    entry.form = Form::EntryText;
    ok = in.count(entry.token_count) && in.literal(",\"sources\":") &&
         in.texts(entry.sources) && in.literal(",\"tokenizer\":") && in.text(entry.tokenizer) &&
         in.literal(",\"revoked\":") && in.boolean(entry.revoked) && in.literal("}");
  } else {
    return std::nullopt;
  }
  if (!ok || !in.at_end()) return std::nullopt;
  return entry;
}

namespace {

// Sixteen key bytes from 32 hexadecimal digits of either case; false when any of the 32
// bytes is not such a digit. Vector steps of the baseline instruction set.
bool decode_hex32(const char* text, std::uint8_t* key) {
  __m128i nibbles[2];
  int bad = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
    // Signed compares: bytes from 0x80 up read as negative and fail both ranges.
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(digit, _mm_set1_epi8(-1)),
                                           _mm_cmplt_epi8(digit, _mm_set1_epi8(10)));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(letter, _mm_set1_epi8(-1)),
                                            _mm_cmplt_epi8(letter, _mm_set1_epi8(6)));
    bad |= _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) ^ 0xFFFF;
    nibbles[half] = _mm_or_si128(_mm_and_si128(is_digit, digit),
                                 _mm_andnot_si128(is_digit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  }
  if (bad != 0) return false;
  // Each 16-bit lane holds a high nibble in its low byte and a low nibble above it.
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  const auto pair_up = [&](__m128i n) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(n, low_byte), 4), _mm_srli_epi16(n, 8));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key),
                   _mm_packus_epi16(pair_up(nibbles[0]), pair_up(nibbles[1])));
  return true;
}

}  // namespace

bool scan_hex_sources_entry(std::string_view line, HexSourcesEntry& out) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  json::PlainCursor in(line);
  if (in.literal("{\"revoked\":false,\"sources\":[")) {
    out.revoked = false;
  } else if (in.literal("{\"revoked\":true,\"sources\":[")) {
    out.revoked = true;
  } else {
    return false;
  }
  out.key_count = 0;
  if (in.p < in.end && *in.p != ']') {
    for (;;) {
      // A quote, 64 digits, a quote, then a comma or the closing bracket.
      if (in.end - in.p < 67 || in.p[0] != '"' || in.p[65] != '"') return false;
      if (out.key_count == HexSourcesEntry::kMaxKeys) return false;
      std::uint8_t* key = out.keys[out.key_count].data();
      if (!decode_hex32(in.p + 1, key) || !decode_hex32(in.p + 33, key + 16)) return false;
      ++out.key_count;
      in.p += 66;
      if (*in.p != ',') break;
      ++in.p;
    }
  }
  std::uint64_t token_count;
  std::string_view tokenizer;
  return in.literal("],\"token_count\":") && in.count(token_count) &&
         in.literal(",\"tokenizer\":") && in.text(tokenizer) && in.literal("}") && in.at_end();
}

}  // namespace qm::token_line
