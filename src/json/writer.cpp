#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/number_scan.h"
#include "json/pow10_table.h"
#include "json/special_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

namespace {

// For each byte: 0 when written as itself, else the letter of its short escape, or 'u'
// for the \u00XX form. Only the double quote, the backslash and bytes below 0x20 are
// escaped; everything else, 0x7F and non-ASCII bytes included, is written raw.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr bool escapes_exactly_the_special_bytes() {
  for (int c = 0; c < 256; ++c) {
    if ((kEscape[c] != 0) != is_special_string_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
static_assert(escapes_exactly_the_special_bytes());

constexpr char kHex[] = "0123456789abcdef";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char* put_escape(unsigned char c, char* o) {
  const char e = kEscape[c];
  o[0] = '\\';
  if (e != 'u') {
    o[1] = e;
    return o + 2;
  }
  o[1] = 'u';
  o[2] = '0';
  o[3] = '0';
  o[4] = kHex[c >> 4];
  o[5] = kHex[c & 0xF];
  return o + 6;
}

// Blocks of 16 bytes are stored whole and the pointer is moved only past the bytes
// before the first one that needs an escape, so plain text costs a few instructions
// per block.
char* put_string(std::string_view s, char* o) {
  const char* p = s.data();
  const char* end = p + s.size();
  *o++ = '"';
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned special = special_byte_mask(v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (special == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
    p += plain;
    o = put_escape(static_cast<unsigned char>(*p), o + plain);
    ++p;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (kEscape[c] == 0) {
      *o++ = static_cast<char>(c);
    } else {
      o = put_escape(c, o);
    }
  }
  *o++ = '"';
  return o;
}

namespace {

inline char* put_uint(std::uint64_t u, char* o) { return std::to_chars(o, o + 20, u).ptr; }

// Appends to a std::string through a raw pointer: room is made once per token, and the
// string is cut to what was written when the writer is done. The spare bytes are left
// unfilled (a reused buffer's whole capacity would otherwise be zeroed on every write);
// nothing reads them before the writer stores there.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {
    extend(std::max<std::size_t>(out_.capacity(), used_ + 256));
    p_ = out_.data() + used_;
    limit_ = out_.data() + out_.size();
  }
  ~Sink() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A pointer with at least n writable bytes; pass the end of what was written to
  // done().
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) grow(n);
    return p_;
  }
  void done(char* end) { p_ = end; }
  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    p_ += n;
  }

 private:
  void extend(std::size_t size) {
    out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    const std::size_t size = std::max(out_.size() * 2, used + n);
    out_.resize(used);  // only the written bytes move to the larger block
    extend(size);
    p_ = out_.data() + used;
    limit_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t used_;
  char* p_;
  char* limit_;
};

void write_value(const JsonValue& value, Sink& sink);

void write_array(const Array& a, Sink& sink) {
  sink.put('[');
  bool first = true;
  for (const auto& element : a) {
    if (!first) sink.put(',');
    first = false;
    write_value(element, sink);
  }
  sink.put(']');
}

void write_object(const Object& o, Sink& sink) {
  sink.put('{');
  bool first = true;
  for (const auto& [key, value] : o) {
    // The separator, the key and the colon take one room request.
    char* w = sink.room(string_room(key.size()) + 2);
    if (!first) *w++ = ',';
    first = false;
    w = put_string(key, w);
    *w++ = ':';
    sink.done(w);
    write_value(value, sink);
  }
  sink.put('}');
}

void write_value(const JsonValue& value, Sink& sink) {
  switch (value.kind()) {
    case Kind::Null:
      sink.put("null", 4);
      break;
    case Kind::Bool:
      if (value.as_bool()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      break;
    case Kind::UInt:
      sink.done(put_uint(value.as_uint(), sink.room(20)));
      break;
    case Kind::Int: {
      char* w = sink.room(21);
      *w++ = '-';
      // The magnitude of the least value does not fit in int64, so negate in unsigned.
      sink.done(put_uint(0 - static_cast<std::uint64_t>(value.as_int()), w));
      break;
    }
    case Kind::Double:
      sink.done(put_double(value.as_double(), sink.room(kDoubleRoom)));
      break;
    case Kind::String: {
      const std::string& s = value.as_string();
      sink.done(put_string(s, sink.room(string_room(s.size()))));
      break;
    }
    case Kind::Array:
      write_array(value.as_array(), sink);
      break;
    case Kind::Object:
      write_object(value.as_object(), sink);
      break;
  }
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  Sink sink(out);
  sink.done(put_string(s, sink.room(string_room(s.size()))));
}

void write_uint(std::uint64_t u, std::string& out) {
  char buf[20];
  out.append(buf, put_uint(u, buf));
}

namespace {

// Float layout, with E the decimal exponent of the first of the n shortest round-trip
// digits (value = d1.d2...dn x 10^E):
//   -5 <= E <= 15, E >= n - 1    digits, E - n + 1 zeros, ".0"      100.0, 1e15 ->
//   1000000000000000.0 0 <= E < n - 1               digits with the point after E + 1   12.34 -5 <=
//   E < 0                  "0.", -E - 1 zeros, digits          0.00001, 0.000015 otherwise
//   d1[.rest]e(+|-)|E|                  1e+16, 2.5e-7, 5e-324
// Zero (0.0, -0.0) and the sign are written by the callers.
// `digits` (1 <= n <= 17) must be followed by readable bytes up to digits + 17, and `o`
// have kDoubleRoom - 1 writable bytes: every piece is stored in fixed-size blocks, which
// compile to a few plain stores, and what lands past the text is cut or overwritten.

char* put_layout(const char* digits, int n, int e, char* o) {
  if (e >= -5 && e <= 15 && e >= n - 1) {
    std::memcpy(o, digits, 16);
    std::memcpy(o + n, "0000000000000000", 16);
    o += e + 1;
    o[0] = '.';
    o[1] = '0';
    return o + 2;
  }
  if (e >= 0 && e < n - 1) {
    std::memcpy(o, digits, 16);
    o[e + 1] = '.';
    std::memcpy(o + e + 2, digits + e + 1, 16);
    return o + n + 1;
  }
  if (e >= -5 && e < 0) {
    std::memcpy(o, "0.000000", 8);
    std::memcpy(o + 1 - e, digits, 17);
    return o + 1 - e + n;
  }
  o[0] = digits[0];
  o[1] = '.';
  std::memcpy(o + 2, digits + 1, 16);
  o += n > 1 ? n + 1 : 1;
  *o++ = 'e';
  *o++ = e < 0 ? '-' : '+';
  const unsigned a = static_cast<unsigned>(e < 0 ? -e : e);  // at most 324
  if (a >= 100) {
    *o++ = static_cast<char>('0' + a / 100);
    std::memcpy(o, kDigitPairs + 2 * (a % 100), 2);
    return o + 2;
  }
  if (a >= 10) {
    std::memcpy(o, kDigitPairs + 2 * a, 2);
    return o + 2;
  }
  *o++ = static_cast<char>('0' + a);
  return o;
}

// Shortest round-trip digits by exact interval arithmetic on scaled integers: x =
// c x 2^q is bracketed by the halfway points to its neighbours, the bracket is scaled by
// 10^-k so that it holds 16 or 17 digit integers, and the shortest decimal inside it
// (the one nearest x when two qualify, ties to the even one) is picked. The scaled
// bounds are rounded to odd from 126-bit approximations of 10^-k, which is exact enough
// for every decision to come out as with the exact rationals. An endpoint that reads
// back as x (round half to even: c even) counts as inside.

__extension__ using U128 = unsigned __int128;

constexpr int kMinBinaryExponent = -1074;  // q of the subnormals
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
constexpr std::uint64_t kLow63 = (std::uint64_t{1} << 63) - 1;

// floor(q log10 2), floor(log10(3/4 x 2^q)), floor(e log2 10), for the ranges used.
inline int floor_log10_pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL) >> 41);
}
inline int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083LL - 274743187321LL) >> 41);
}
inline int floor_log2_pow10(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741LL) >> 38);
}

inline std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<U128>(a) * b) >> 64);
}

// floor(g cp / 2^127) with its lowest bit set when the product's fraction is not zero.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  const std::uint64_t x1 = mul_high(g0, cp);
  const std::uint64_t y0 = g1 * cp;
  const std::uint64_t y1 = mul_high(g1, cp);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kLow63) + kLow63) >> 63);
}

struct Decimal {
  std::uint64_t digits;  // may carry trailing zeros
  int exponent;          // value = digits x 10^exponent
};

// The shortest decimal of c x 2^q.
Decimal shortest_decimal(int q, std::uint64_t c) {
  const std::uint64_t out = c & 1;  // 1 when the bracket's ends do not read back as x
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinBinaryExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    // At a power of two the neighbour below is half as far away.
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const auto& g = detail::kPow10Scaled[k - detail::kPow10MinK];
  const std::uint64_t vb = round_to_odd(g[0], g[1], cb << h);
  const std::uint64_t vbl = round_to_odd(g[0], g[1], cbl << h);
  const std::uint64_t vbr = round_to_odd(g[0], g[1], cbr << h);
  const std::uint64_t s = vb >> 2;
  {
    // One digit fewer, when exactly one of the two candidates is inside (the bracket is
    // narrower than 10 units, so at most one is). Also for the least subnormals, whose
    // s has only one or two digits: the candidate 0 is never inside.
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k};
  // Both inside: the nearer to x, the even one on a tie.
  const std::uint64_t mid = (s + t) << 1;
  const bool take_s = vb < mid || (vb == mid && (s & 1) == 0);
  return {take_s ? s : t, k};
}

// The shortest decimal of finite x > 0.
Decimal shortest_decimal(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t fraction = bits & (kHiddenBit - 1);
  const int biased = static_cast<int>(bits >> 52);
  if (biased != 0) {
    const std::uint64_t c = kHiddenBit | fraction;
    const int q = biased - 1075;
    // Integers below 2^53 are their own shortest digits.
    if (q < 0 && q > -53) {
      const std::uint64_t f = c >> -q;
      if (f << -q == c) return {f, 0};
    }
    return shortest_decimal(q, c);
  }
  return shortest_decimal(kMinBinaryExponent, fraction);
}

// Eight decimal digits of x < 10^8, leading zeros included, computed in the lanes of
// one 64-bit word (first digit in the lowest byte): split into two halves of four
// digits, each half into two pairs, each pair into two digits, dividing by
// multiplying with a rounded-up reciprocal that is exact for the lane's range.
inline void put_8_digits(std::uint32_t x, char* p) {
  const std::uint64_t halves = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  const std::uint64_t digits = tens | ((pairs - tens * 10) << 8);
  std::uint64_t text = digits + 0x3030303030303030ULL;
  if constexpr (std::endian::native == std::endian::big) text = std::byteswap(text);
  std::memcpy(p, &text, 8);
}

// The number of decimal digits of 0 < f < 10^17.
inline int digit_count(std::uint64_t f) {
  const int bits = 64 - std::countl_zero(f);
  const int t = (bits * 1233) >> 12;  // floor(log10(2^bits)), at most one too many
  return t - (f < kPow10U64[t]) + 1;
}

}  // namespace

char* put_shortest(bool negative, std::uint64_t f, int e, char* o) {
  if (negative) *o++ = '-';
  if (f % 10 == 0) {
    // Trailing zeros go in large steps first: short values carry many (0.1 -> 1e16).
    while (f % 100000000 == 0) {
      f /= 100000000;
      e += 8;
    }
    while (f % 10 == 0) {
      f /= 10;
      ++e;
    }
  }
  // All 17 places, leading zeros included, then the n that count; the zeros after
  // them keep put_layout's block copies on initialized bytes.
  char buf[kDoubleRoom] = {};
  const std::uint64_t high = f / 100000000;
  put_8_digits(static_cast<std::uint32_t>(f % 100000000), buf + 9);
  put_8_digits(static_cast<std::uint32_t>(high % 100000000), buf + 1);
  buf[0] = static_cast<char>('0' + high / 100000000);
  const int n = digit_count(f);
  return put_layout(buf + 17 - n, n, n - 1 + e, o);
}

char* put_double_unless(double d, std::uint64_t digits, int exponent, char* o) {
  const double x = std::fabs(d);
  if (x == 0.0) return put_double(d, o);
  const Decimal dec = shortest_decimal(x);
  std::uint64_t f = dec.digits;
  int e = dec.exponent;
  while (f % 10 == 0) {
    f /= 10;
    ++e;
  }
  if (f == digits && e == exponent) return nullptr;
  return put_shortest(std::signbit(d), dec.digits, dec.exponent, o);
}

char* put_double(double d, char* o) {
  const double x = std::fabs(d);
  if (x == 0.0) {
    if (std::signbit(d)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const Decimal dec = shortest_decimal(x);
  return put_shortest(std::signbit(d), dec.digits, dec.exponent, o);
}

void write_double(double d, std::string& out) {
  char buf[kDoubleRoom];
  out.append(buf, put_double(d, buf));
}

void write(const JsonValue& value, std::string& out) {
  Sink sink(out);
  write_value(value, sink);
}

std::string to_text(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write(value, out);
  return out;
}

}  // namespace qm::json
