#include "json/pull.h"

#include <algorithm>
#include <cstring>

#include "json/number.h"
#include "json/number_scan.h"
#include "json/special_bytes.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

using namespace pull_messages;

OpError Pull::error() const {
  // Lines count the LFs before the position; a column is a 1-based byte offset within
  // its line. Reading that stopped after a byte reports that byte's column (0 when
  // nothing of the line was read).
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < fault_;) {
    const char* nl = static_cast<const char*>(std::memchr(q, '\n', fault_ - q));
    if (nl == nullptr) break;
    ++line;
    q = line_start = nl + 1;
  }
  std::size_t column = static_cast<std::size_t>(fault_ - line_start) + (fault_after_ ? 0 : 1);
  std::string text(message_);
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(column);
  return OpError(std::move(text));
}

// Number kinds. Integer tokens that fit keep an exact integer kind; everything else goes
// through the float rule (number_scan.h, number.h), which accumulates at most the digits
// that fit in 64 bits and scales by table powers of ten.
bool Pull::read_number(Number& out) {
  if (failed()) return false;
  const char* p = p_;
  NumberParts n;
  switch (read_number_parts(p, end_, n)) {
    case NumberFault::None:
      break;
    case NumberFault::End:
      return fail_after(end_, kEofValue);
    case NumberFault::NotDigit:
      return fail_at(p, kInvalidNumber);
  }
  p_ = p;
  const std::uint64_t s = n.significand;
  if (n.integer) {
    switch (integer_kind(n)) {
      case IntegerKind::UInt:
        out.kind = Number::Kind::UInt;
        out.u = s;
        break;
      case IntegerKind::Int:
        out.kind = Number::Kind::Int;
        out.i = static_cast<std::int64_t>(0 - s);
        break;
      case IntegerKind::Double:  // -0.0 for "-0"
        out.kind = Number::Kind::Double;
        out.d = -static_cast<double>(s);
        out.significand = s;
        out.exponent = 0;
        break;
    }
    return true;
  }
  out.kind = Number::Kind::Double;
  out.significand = s;
  out.exponent = n.exponent;
  if (n.out_of_range || !float_from_parts(s, n.exponent, n.negative, out.d)) {
    return fail_after(p, kOutOfRange);
  }
  return true;
}

namespace {

// The first double quote, backslash or control byte in [p, end), or end; sets
// `first_high` to the first non-ASCII byte before it (nullptr when there is none).
inline const char* find_string_stop(const char* p, const char* end, const char*& first_high) {
  first_high = nullptr;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned special = special_byte_mask(v);
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (special != 0) high &= (special & (0u - special)) - 1;  // only bytes before it
    if (first_high == nullptr && high != 0) first_high = p + __builtin_ctz(high);
    if (special != 0) return p + __builtin_ctz(special);
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_special_string_byte(c)) break;
    if (c >= 0x80 && first_high == nullptr) first_high = p;
  }
  return p;
}

}  // namespace

bool Pull::skip_plain() {
  // The bytes from the first non-ASCII one to the stop are checked as one range. A
  // character never runs over the stop (continuation bytes are 0x80-0xBF), so judging
  // the range alone gives the same fault as reading on would.
  const char* first_high;
  const char* stop = find_string_stop(p_, end_, first_high);
  if (check_utf8_ && first_high != nullptr && !utf8::is_valid(first_high, stop, end_)) {
    return fail_at(utf8::first_invalid(first_high, stop), kInvalidUtf8);
  }
  p_ = stop;
  return true;
}

bool Pull::read_string_tail(std::string_view& out, std::string& scratch) {
  const char* start = p_;
  const char* run = p_;  // start of the plain bytes not yet copied, once decoding
  bool decoding = false;
  for (;;) {
    if (!skip_plain()) return false;
    if (p_ == end_) return fail_after(end_, kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (decoding) {
        scratch.append(run, p_);
        out = scratch;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (decoding) {
        scratch.append(run, p_);
      } else {
        scratch.assign(start, p_);
        decoding = true;
      }
      ++p_;
      if (!read_escape(scratch)) return false;
      run = p_;
    } else {
      return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

bool Pull::read_hex4(std::uint32_t& unit) {
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    if (p_ == end_) return fail_after(end_, kEofString);
    char c = *p_;
    std::uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_at(p_, kInvalidEscape);
    }
    unit = unit * 16 + v;
    ++p_;
  }
  return true;
}

bool Pull::read_escape(std::string& scratch) {
  if (p_ == end_) return fail_after(end_, kEofString);
  char c = *p_;
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      ++p_;
      std::uint32_t unit;
      if (!read_hex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(p_ - 1, kLoneSurrogate);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A leading surrogate must be followed at once by an escaped trailing one.
        if (p_ == end_) return fail_after(end_, kEofString);
        if (*p_ != '\\') return fail_at(p_, kEndOfHexEscape);
        ++p_;
        if (p_ == end_) return fail_after(end_, kEofString);
        if (*p_ != 'u') return fail_at(p_, kEndOfHexEscape);
        ++p_;
        std::uint32_t trail;
        if (!read_hex4(trail)) return false;
        if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(p_ - 1, kLoneSurrogate);
        unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
      }
      utf8::append(unit, scratch);
      return true;
    }
    default:
      return fail_at(p_, kInvalidEscape);
  }
  scratch.push_back(plain);
  ++p_;
  return true;
}

bool Pull::skip_value() {
  Next next;
  if (!peek_value(next)) return false;
  switch (next) {
    case Next::Null:
    case Next::True:
    case Next::False:
      return read_literal(next);
    case Next::Number: {
      Number number;
      return read_number(number);
    }
    case Next::String: {
      std::string_view s;
      return read_string(s, skip_scratch_);
    }
    case Next::Array: {
      bool more;
      if (!begin_array() || !array_next(true, more)) return false;
      while (more) {
        if (!skip_value() || !array_next(false, more)) return false;
      }
      return true;
    }
    case Next::Object: {
      bool more;
      std::string_view key;
      if (!begin_object() || !object_next(true, more, key, skip_scratch_)) return false;
      while (more) {
        if (!skip_value() || !object_next(false, more, key, skip_scratch_)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace qm::json
