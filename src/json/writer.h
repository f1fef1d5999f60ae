// The canonical writer: compact JSON text with no whitespace outside strings, members in
// key order (as the value holds them), raw UTF-8, only '"', '\\' and bytes below 0x20
// escaped, floats in shortest round-trip digits with the system's layout. It appends to
// a caller's buffer and cannot fail. The record writers use the token functions below
// with their own member order.
//
// The shortest float digits are found here, by a scaled-interval search, and not with
// std::to_chars: measured side by side (bench/json_bench.cpp, the "float writer" lines),
// writing a double's whole text takes about 0.9 of the time of std::to_chars's digits
// alone on the short decimals data mostly holds, and about 1.2 of it on doubles of any
// bit pattern, while a writer built on std::to_chars would still have to read its
// digits and exponent back and lay them out again. tests/cpp/json_writer_test.cpp checks
// the digits against std::to_chars's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qm::json {

// Appends the canonical text of `value` to `out`.
void write(const JsonValue& value, std::string& out);
// The canonical text of `value`.
std::string to_text(const JsonValue& value);

// Token writers shared with the record writers.
void write_string(std::string_view s, std::string& out);  // quoted and escaped
void write_uint(std::uint64_t u, std::string& out);
void write_double(double d, std::string& out);  // requires a finite value

// Raw-pointer forms of the token writers, for a walker that makes room for a whole text
// at once: each writes at `o` and returns the end of what it wrote. They may store up
// to a block past that end, within the room stated.

// Room for the quoted text of a string of n bytes: each byte at most 6 (\u00XX), the
// quotes, and one 16-byte block that the scan may store past the text.
constexpr std::size_t string_room(std::size_t n) { return 6 * n + 2 + 16; }
// Room for a double's text: the longest is 24 bytes, but the pieces are stored in
// fixed-size blocks that may reach further.
inline constexpr std::size_t kDoubleRoom = 48;

char* put_string(std::string_view s, char* o);  // quoted and escaped; string_room(s.size())
char* put_escape(unsigned char c, char* o);     // a special byte's escape; 6 bytes
char* put_double(double d, char* o);            // finite d; kDoubleRoom
// What put_double writes, unless the shortest round-trip digits of finite d are
// `digits` x 10^exponent (`digits` ending in a nonzero digit): then nothing is written
// and null is returned, for a caller that holds the text of that decimal already.
char* put_double_unless(double d, std::uint64_t digits, int exponent, char* o);
// The text of a nonzero double whose shortest round-trip digits are known to be
// `digits` x 10^exponent (0 < digits < 10^17, trailing zeros allowed); kDoubleRoom.
char* put_shortest(bool negative, std::uint64_t digits, int exponent, char* o);

}  // namespace qm::json
