// The float rule's reading of a number token: the grammar of the token and the
// significand S and decimal exponent D that the rule converts (number.h). The reader core
// and the drift check read every number token through read_number_parts. The direct
// canonical walker reads through it every token but two plain shapes, which it measures
// with digit_run: integers of up to 18 digits, copied as they stand, and decimals of up
// to 19 significant digits without an exponent part, copied or, from 16 digits on, read
// with digits_value (the rule keeps every digit of those, so S is their value). Inline,
// because the walkers run them per token; digit runs are taken eight bytes at a time in
// the lanes of one word. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm::json {

// 10^0 .. 10^19, every power of ten a uint64_t holds. Not inline: a copy per unit, read
// at a fixed offset from the code, costs the float writer less than a shared one that
// position-independent code reaches through an address table.
constexpr std::array<std::uint64_t, 20> kPow10U64 = [] {
  std::array<std::uint64_t, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

namespace number_scan_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A nonzero byte in every lane of `v` that holds no digit. A carry out of a lane only
// comes from a byte that is no digit, and only reaches the lanes after it.
inline std::uint64_t non_digit_lanes(std::uint64_t v) {
  return ((v & 0xF0F0F0F0F0F0F0F0ULL) |
          (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
         0x3333333333333333ULL;
}

// The value of the eight digits in the lanes of v, the first in the lowest.
inline std::uint32_t eight_digits(std::uint64_t v) {
  v -= 0x3030303030303030ULL;
  v = v * 10 + (v >> 8);  // pairs of digits in every other byte
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

}  // namespace number_scan_detail

// The number of digits from p on (p <= end).
inline std::size_t digit_run(const char* p, const char* end) {
  const char* q = p;
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - q >= 8; q += 8) {
      std::uint64_t v;
      std::memcpy(&v, q, 8);
      const std::uint64_t lanes = number_scan_detail::non_digit_lanes(v);
      if (lanes != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(lanes) / 8;
    }
  }
  while (q < end && number_scan_detail::is_digit(*q)) ++q;
  return static_cast<std::size_t>(q - p);
}

// The value of the n <= 19 digits at p, eight at a time in the lanes of one word: for a
// caller that has measured the runs of a token already, where the float rule keeps every
// digit.
inline std::uint64_t digits_value(const char* p, std::size_t n) {
  std::uint64_t s = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      s = s * 100000000 + number_scan_detail::eight_digits(v);
    }
  }
  for (; n > 0; --n, ++p) s = s * 10 + static_cast<unsigned>(*p - '0');
  return s;
}

// Adds the run of digits at p to S by the float rule, returning the byte after them: a
// digit is kept while S x 10 + digit fits in 64 bits, and once one is dropped every later
// one is dropped too. A dropped integer digit scales S by ten (D + 1), a kept fraction
// digit is one more place after the point (D - 1). Zeros before the first nonzero digit
// only scale.
inline const char* take_rule_digits(const char* p, const char* end, std::uint64_t& s,
                                    std::int64_t& d, bool& dropped, bool fraction) {
  constexpr std::uint64_t kCut = UINT64_MAX / 10;
  constexpr unsigned kCutDigit = UINT64_MAX % 10;
  if constexpr (std::endian::native == std::endian::little) {
    // While S stays below 10^19 no digit can be dropped, so eight bytes a step are taken
    // whole, measured and converted in one pass; near that the bytes decide one at a time.
    while (!dropped && end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t lanes = number_scan_detail::non_digit_lanes(v);
      const int n = lanes == 0 ? 8 : std::countr_zero(lanes) / 8;  // digits in front
      if (n == 0) return p;
      if (s >= kPow10U64[19 - n]) break;
      // The n digits moved to the top lanes, zeros in the lanes below them.
      if (n < 8) v = v << (8 * (8 - n)) | 0x3030303030303030ULL >> (8 * n);
      s = s * kPow10U64[n] + number_scan_detail::eight_digits(v);
      p += n;
      if (fraction) d -= n;
      if (n < 8) return p;
    }
  }
  for (; p < end && number_scan_detail::is_digit(*p); ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (!dropped && (s < kCut || (s == kCut && digit <= kCutDigit))) {
      s = s * 10 + digit;
      if (fraction) --d;
    } else {
      dropped = true;
      if (!fraction) ++d;
    }
  }
  return p;
}

// A number token as the float rule reads it.
struct NumberParts {
  std::uint64_t significand = 0;  // S, the digits kept
  std::int64_t exponent = 0;      // D, with the exponent part applied: |value| = S x 10^D
  bool negative = false;
  // Neither a fraction nor an exponent part, and no digit dropped: the token takes an
  // integer kind when its value fits one (S exact, D = 0).
  bool integer = true;
  bool fraction_only = false;  // a fraction part and no exponent part
  // An exponent part past 2^31 - 1 on a nonzero S: the value is past every double.
  // Past it the other way, or on S = 0, the value is a zero of the token's sign (S and D
  // are then 0).
  bool out_of_range = false;
};

// The kind of the value of an integer token (NumberParts::integer): unsigned for any
// non-negative one that fits, signed from -1 down to -2^63, and a double below that and
// for "-0", which reads as -0.0.
enum class IntegerKind : std::uint8_t { UInt, Int, Double };
inline IntegerKind integer_kind(const NumberParts& n) {
  if (!n.negative) return IntegerKind::UInt;
  if (n.significand != 0 && n.significand <= (std::uint64_t{1} << 63)) return IntegerKind::Int;
  return IntegerKind::Double;
}

// Where a token breaks the grammar: at the end of the text after a sign, a point or an
// exponent mark, or at a byte that should have been a digit.
enum class NumberFault : std::uint8_t { None, End, NotDigit };

// Reads the number token at p, which must hold '-' or a digit (p < end), into `out`,
// leaving p after it. On a fault p is left at the byte at fault (End: at `end`), and
// `out` holds nothing of use. The rule is reproduced as stored hashes were made with it,
// including its readings: once an integer digit is dropped every fraction digit is
// dropped as well, a zero result keeps the number's sign, and D is 64-bit so it cannot
// wrap. Inlined into each caller, which then keeps the parts in registers: called out of
// line it cost the direct walker a percent of the line hash.
__attribute__((always_inline)) inline NumberFault read_number_parts(const char*& p, const char* end,
                                                                    NumberParts& out) {
  using number_scan_detail::is_digit;
  constexpr std::int64_t kMaxExponent = 2147483647;
  auto fault = [&p](const char* at, NumberFault f) {
    p = at;
    return f;
  };
  const char* q = p;
  out = NumberParts{};
  if (*q == '-') {
    out.negative = true;
    ++q;
    if (q == end) return fault(end, NumberFault::End);
    if (!is_digit(*q)) return fault(q, NumberFault::NotDigit);
  }
  std::uint64_t s = 0;
  std::int64_t d = 0;
  bool dropped = false;
  if (*q == '0') {
    ++q;
    if (q < end && is_digit(*q)) return fault(q, NumberFault::NotDigit);  // no leading zeros
  } else {
    q = take_rule_digits(q, end, s, d, dropped, false);
  }
  bool integer = true;
  if (q < end && *q == '.') {
    integer = false;
    out.fraction_only = true;
    ++q;
    if (q == end) return fault(end, NumberFault::End);
    if (!is_digit(*q)) return fault(q, NumberFault::NotDigit);
    q = take_rule_digits(q, end, s, d, dropped, true);
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    integer = false;
    out.fraction_only = false;
    ++q;
    bool exponent_negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
      exponent_negative = *q == '-';
      ++q;
    }
    if (q == end) return fault(end, NumberFault::End);
    if (!is_digit(*q)) return fault(q, NumberFault::NotDigit);
    std::int64_t exponent = 0;
    do {
      // Past the limit the value no longer matters, only that it is past it.
      if (exponent <= kMaxExponent) exponent = exponent * 10 + (*q - '0');
      ++q;
    } while (q < end && is_digit(*q));
    if (exponent > kMaxExponent) {
      if (exponent_negative || s == 0) {
        s = 0;
        d = 0;
      } else {
        out.out_of_range = true;
      }
    } else {
      d += exponent_negative ? -exponent : exponent;
    }
  }
  out.significand = s;
  out.exponent = d;
  out.integer = integer && !dropped;
  p = q;
  return NumberFault::None;
}

}  // namespace qm::json
