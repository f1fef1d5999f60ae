// Whole-range UTF-8 validity, the reader's fast answer to "are these string bytes
// well-formed?". Only the yes/no is computed here; when the answer is no, the reader
// walks the range again character by character to find the faulty byte, so the fast
// check never decides a message or a position. Pure functions, safe on any thread.
#pragma once

#include <cstddef>

namespace qm::json {

// Whether [begin, end) is well-formed UTF-8 as a whole: no overlong forms, no encoded
// surrogates, nothing past U+10FFFF, no sequence cut by either end of the range.
// Uses 16-byte vector steps where the processor has them. Bytes from `end` up to
// `readable_end` (at least `end`) may be read but never decide the answer; a caller that
// knows more of its buffer lies beyond the range saves a copy of the last block.
bool is_valid_utf8(const char* begin, const char* end, const char* readable_end);

// The same answer one character at a time; the reference the fast check is tested
// against.
bool is_valid_utf8_scalar(const char* begin, const char* end);

// The first byte of the first ill-formed character in [begin, end) (its lead byte, or
// the stray byte), or `end` when there is none.
const char* first_invalid_utf8(const char* begin, const char* end);

}  // namespace qm::json
