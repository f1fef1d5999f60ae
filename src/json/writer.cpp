#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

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

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape of byte `c` (one that kEscape marks) at `o`; returns the end.
inline char* put_escape(unsigned char c, char* o) {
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

// Room for the quoted text of a string of n bytes: each byte at most 6 (\u00XX), the
// quotes, and one 16-byte block that the scan below may store past the text.
constexpr std::size_t string_room(std::size_t n) { return 6 * n + 2 + 16; }

// Writes s quoted and escaped at `o`, which has string_room(s.size()) bytes; returns the
// end. Blocks of 16 bytes are stored whole and the pointer is moved only past the bytes
// before the first one that needs an escape, so plain text costs a few instructions
// per block.
char* put_string(std::string_view s, char* o) {
  const char* p = s.data();
  const char* end = p + s.size();
  *o++ = '"';
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, max_control), max_control));
    const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(hit));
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

inline char* put_uint(std::uint64_t u, char* o) { return std::to_chars(o, o + 20, u).ptr; }

char* put_double(double d, char* o);

// Appends to a std::string through a raw pointer: room is made once per token, and the
// string is cut to what was written when the writer is done. The string's spare bytes
// are zero-filled as it grows; that costs less than a size check and a length update
// per appended piece.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {
    out_.resize(std::max<std::size_t>(out_.capacity(), used_ + 256));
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
  void put(char c) { *room(1) = c; ++p_; }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    p_ += n;
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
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
    case Kind::Null: sink.put("null", 4); break;
    case Kind::Bool:
      if (value.as_bool()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      break;
    case Kind::UInt: sink.done(put_uint(value.as_uint(), sink.room(20))); break;
    case Kind::Int: {
      char* w = sink.room(21);
      *w++ = '-';
      // The magnitude of the least value does not fit in int64, so negate in unsigned.
      sink.done(put_uint(0 - static_cast<std::uint64_t>(value.as_int()), w));
      break;
    }
    case Kind::Double: sink.done(put_double(value.as_double(), sink.room(32))); break;
    case Kind::String: {
      const std::string& s = value.as_string();
      sink.done(put_string(s, sink.room(string_room(s.size()))));
      break;
    }
    case Kind::Array: write_array(value.as_array(), sink); break;
    case Kind::Object: write_object(value.as_object(), sink); break;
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
//   -5 <= E <= 15, E >= n - 1    digits, E - n + 1 zeros, ".0"      100.0, 1e15 -> 1000000000000000.0
//   0 <= E < n - 1               digits with the point after E + 1   12.34
//   -5 <= E < 0                  "0.", -E - 1 zeros, digits          0.00001, 0.000015
//   otherwise                    d1[.rest]e(+|-)|E|                  1e+16, 2.5e-7, 5e-324
// Zero (0.0, -0.0) and the sign are written by the callers.
// Writes at `o` (room for 32 bytes); returns the end.
char* put_layout(const char* digits, int n, int e, char* o) {
  const auto count = [](int k) { return static_cast<std::size_t>(k); };
  if (e >= -5 && e <= 15 && e >= n - 1) {
    std::memcpy(o, digits, count(n));
    o += n;
    std::memset(o, '0', count(e - n + 1));
    o += e - n + 1;
    *o++ = '.';
    *o++ = '0';
  } else if (e >= 0 && e < n - 1) {
    std::memcpy(o, digits, count(e + 1));
    o += e + 1;
    *o++ = '.';
    std::memcpy(o, digits + e + 1, count(n - e - 1));
    o += n - e - 1;
  } else if (e >= -5 && e < 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', count(-e - 1));
    o += -e - 1;
    std::memcpy(o, digits, count(n));
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, count(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = put_uint(static_cast<std::uint64_t>(e < 0 ? -e : e), o);
  }
  return o;
}

// Powers of ten that doubles hold exactly.
constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// m x 10^j correctly rounded, when one IEEE operation on exact operands gives it.
bool exact_scaled(std::uint64_t m, std::int64_t j, double& out) {
  if (m >= (std::uint64_t{1} << 53) || j < -22 || j > 22) return false;
  const double x = static_cast<double>(m);
  out = j >= 0 ? x * kExactPow10[j] : x / kExactPow10[-j];
  return true;
}

}  // namespace

namespace {

// Whether s x 10^e (trailing zeros of s stripped first) is provably the shortest
// round-trip digit string of x > 0, and the only one of its length: s x 10^e must read
// as x exactly, s - 1 and s + 1 must not (farther ones cannot if these do not), and no
// decimal one digit shorter may read as x (the nearest two, floor(s / 10) and one above,
// at 10^(e+1), do not; any shorter decimal that did would make one of them read as x).
// False whenever a check cannot be made with exact operations.
bool is_unique_shortest(double x, std::uint64_t& s, std::int64_t& e) {
  if (s == 0) return false;
  // Trailing zeros go in large steps first: candidates often carry many (0.1 -> 1e14).
  while (s % 10000 == 0) {
    s /= 10000;
    e += 4;
  }
  while (s % 10 == 0) {
    s /= 10;
    ++e;
  }
  double v;
  if (!exact_scaled(s, e, v) || v != x) return false;
  if (!exact_scaled(s + 1, e, v) || v == x) return false;
  if (s > 1 && (!exact_scaled(s - 1, e, v) || v == x)) return false;
  if (s >= 10) {
    const std::uint64_t m = s / 10;
    if (!exact_scaled(m, e + 1, v) || v == x) return false;
    if (!exact_scaled(m + 1, e + 1, v) || v == x) return false;
  }
  return true;
}

char* put_digits(bool negative, std::uint64_t s, std::int64_t e, char* o) {
  char digits[20];
  auto r = std::to_chars(digits, digits + sizeof digits, s);
  const int n = static_cast<int>(r.ptr - digits);
  if (negative) *o++ = '-';
  return put_layout(digits, n, static_cast<int>(n - 1 + e), o);
}

// The digits of x > 0 found the slow, general way.
char* put_searched(double x, char* o) {
  // Scientific form without a precision is the shortest round-trip digit string.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  char digits[20];
  int n = 0;
  const char* p = sci;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int e = 0;
  bool e_negative = false;
  ++p;  // 'e'
  if (*p == '-' || *p == '+') e_negative = *p++ == '-';
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  if (e_negative) e = -e;
  while (n > 1 && digits[n - 1] == '0') --n;
  return put_layout(digits, n, e, o);
}

char* put_double(double d, char* o) {
  const bool negative = std::signbit(d);
  const double x = std::fabs(d);
  if (x == 0.0) {
    if (negative) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  // Most values people write have at most 16 significant digits: round x to 15, then
  // 16 digits and keep the result when it is provably the shortest. E estimates the
  // decimal exponent from the binary one (it may be one low, which only makes the
  // candidate one digit longer).
  const int binary_exponent = static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7FF) - 1023;
  const int e10 = (binary_exponent * 78913) >> 18;  // floor(binary_exponent * log10(2))
  for (int digits = 15; digits <= 16; ++digits) {
    const std::int64_t j = digits - 1 - e10;  // x * 10^j has about `digits` digits
    if (j < -22 || j > 22) break;
    const double y = j >= 0 ? x * kExactPow10[j] : x / kExactPow10[-j];
    if (!(y < 9007199254740992.0)) break;
    std::uint64_t s = static_cast<std::uint64_t>(y + 0.5);
    std::int64_t e = -j;
    if (is_unique_shortest(x, s, e)) return put_digits(negative, s, e, o);
  }
  if (negative) *o++ = '-';
  return put_searched(x, o);
}

}  // namespace

void write_double(double d, std::string& out) {
  char buf[32];
  out.append(buf, put_double(d, buf));
}

void write_double_read_from(double d, std::uint64_t significand, std::int64_t exponent,
                            std::string& out) {
  std::uint64_t s = significand;
  std::int64_t e = exponent;
  char buf[32];
  if (d != 0.0 && is_unique_shortest(std::fabs(d), s, e)) {
    out.append(buf, put_digits(std::signbit(d), s, e, buf));
  } else {
    out.append(buf, put_double(d, buf));
  }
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
