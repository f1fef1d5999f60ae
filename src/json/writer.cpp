#include "json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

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

void write_negative(std::int64_t i, std::string& out) {
  out.push_back('-');
  // The magnitude of the least value does not fit in int64, so negate in unsigned.
  write_uint(0 - static_cast<std::uint64_t>(i), out);
}

void write_array(const Array& a, std::string& out);
void write_object(const Object& o, std::string& out);

void write_value(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case Kind::Null: out.append("null", 4); break;
    case Kind::Bool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case Kind::UInt: write_uint(value.as_uint(), out); break;
    case Kind::Int: write_negative(value.as_int(), out); break;
    case Kind::Double: write_double(value.as_double(), out); break;
    case Kind::String: write_string(value.as_string(), out); break;
    case Kind::Array: write_array(value.as_array(), out); break;
    case Kind::Object: write_object(value.as_object(), out); break;
  }
}

void write_array(const Array& a, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(element, out);
  }
  out.push_back(']');
}

void write_object(const Object& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out.push_back(',');
    first = false;
    write_string(key, out);
    out.push_back(':');
    write_value(value, out);
  }
  out.push_back('}');
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_uint(std::uint64_t u, std::string& out) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

namespace {

// Float layout, with E the decimal exponent of the first of the n shortest round-trip
// digits (value = d1.d2...dn x 10^E):
//   -5 <= E <= 15, E >= n - 1    digits, E - n + 1 zeros, ".0"      100.0, 1e15 -> 1000000000000000.0
//   0 <= E < n - 1               digits with the point after E + 1   12.34
//   -5 <= E < 0                  "0.", -E - 1 zeros, digits          0.00001, 0.000015
//   otherwise                    d1[.rest]e(+|-)|E|                  1e+16, 2.5e-7, 5e-324
// Zero (0.0, -0.0) and the sign are written by the callers.
void write_layout(const char* digits, int n, int e, std::string& out) {
  if (e >= -5 && e <= 15 && e >= n - 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out.append(".0", 2);
  } else if (e >= 0 && e < n - 1) {
    out.append(digits, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else if (e >= -5 && e < 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    write_uint(static_cast<std::uint64_t>(e < 0 ? -e : e), out);
  }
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

void write_digits(bool negative, std::uint64_t s, std::int64_t e, std::string& out) {
  char digits[20];
  auto r = std::to_chars(digits, digits + sizeof digits, s);
  const int n = static_cast<int>(r.ptr - digits);
  if (negative) out.push_back('-');
  write_layout(digits, n, static_cast<int>(n - 1 + e), out);
}

// The digits of x > 0 found the slow, general way.
void write_searched(double x, std::string& out) {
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
  write_layout(digits, n, e, out);
}

}  // namespace

void write_double(double d, std::string& out) {
  const bool negative = std::signbit(d);
  const double x = std::fabs(d);
  if (x == 0.0) {
    out.append(negative ? "-0.0" : "0.0");
    return;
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
    if (is_unique_shortest(x, s, e)) return write_digits(negative, s, e, out);
  }
  if (negative) out.push_back('-');
  write_searched(x, out);
}

void write_double_read_from(double d, std::uint64_t significand, std::int64_t exponent,
                            std::string& out) {
  std::uint64_t s = significand;
  std::int64_t e = exponent;
  if (d != 0.0 && is_unique_shortest(std::fabs(d), s, e)) {
    return write_digits(std::signbit(d), s, e, out);
  }
  write_double(d, out);
}

void write(const JsonValue& value, std::string& out) { write_value(value, out); }

std::string to_text(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write_value(value, out);
  return out;
}

}  // namespace qm::json
