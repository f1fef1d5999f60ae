// UTF-8: decoding one character, encoding one code point, and whole-range validity.
// The one place that knows the lead-byte ranges (no overlong forms, no encoded
// surrogates, nothing past U+10FFFF); the JSON reader and file-name decoding both use it.
// The fast range check answers only yes or no; where the answer is no, callers find the
// faulty byte with first_invalid, so the fast check never decides a message or a
// position. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace qm::utf8 {

// One step of decoding. A well-formed character gives its code point and length (1 to
// 4). An ill-formed one gives valid = false and, as length, the bytes of its longest
// prefix that could begin a character (at least 1): the unit that a "replace" decoder
// turns into one U+FFFD, after which decoding starts again at the byte that broke it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the character at `p`; requires p < end. Never reads at or past `end`.
Decoded decode(const char* p, const char* end);

// Writes `code_point` (below 0x110000, not a surrogate) as UTF-8 at `out`, which has room
// for 4 bytes, and returns the end of what it wrote. Inline and over any byte type, for
// the canonical walker that writes through char8_t pointers (which alias nothing else).
template <class Byte>
Byte* encode(char32_t code_point, Byte* out) {
  const auto byte = [](char32_t b) { return static_cast<Byte>(b); };
  if (code_point < 0x80) {
    *out++ = byte(code_point);
  } else if (code_point < 0x800) {
    *out++ = byte(0xC0 | (code_point >> 6));
    *out++ = byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = byte(0xE0 | (code_point >> 12));
    *out++ = byte(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = byte(0x80 | (code_point & 0x3F));
  } else {
    *out++ = byte(0xF0 | (code_point >> 18));
    *out++ = byte(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = byte(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = byte(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Appends `code_point` (below 0x110000, not a surrogate) as UTF-8.
void append(char32_t code_point, std::string& out);

// The bytes as text: each maximal ill-formed subsequence (the unit decode reports)
// becomes one U+FFFD, the way the interpreter's "replace" decoding does; the rest is
// copied as it is.
std::string replace_invalid(const char* begin, const char* end);

// The first byte of the first ill-formed character in [begin, end) (its lead byte, or
// the stray byte), or `end` when there is none.
const char* first_invalid(const char* begin, const char* end);

// Whether [begin, end) is well-formed UTF-8 as a whole, no sequence cut by either end of
// the range. Uses 32- or 16-byte vector steps where the processor has them. Bytes
// from `end` up to `readable_end` (at least `end`) may be read but never decide the
// answer; a caller that knows more of its buffer lies beyond the range saves a copy of
// the last block.
bool is_valid(const char* begin, const char* end, const char* readable_end);

// The same answer one character at a time; the reference the fast check is tested
// against.
bool is_valid_scalar(const char* begin, const char* end);

}  // namespace qm::utf8
