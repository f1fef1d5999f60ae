// The reader core: a pull parser over the bytes of one JSON text. A caller asks for the
// next value's kind, then reads it as a scalar or walks into it as an array or object,
// and finally checks that only whitespace is left. Every rule of the system's JSON
// reading (grammar, nesting limit, number kinds, the float rule, string escapes and
// UTF-8) is enforced here, so the generic reader and the record readers accept exactly
// the same texts. The first broken rule stops the parser; error() then gives the cause
// with its position. A Pull views the caller's text, which must outlive it; it is
// single-threaded, and separate Pulls share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::json {

// Maximum nesting of arrays and objects; opening one more fails.
inline constexpr int kMaxDepth = 127;

// What a value starts with, judged from its first byte.
enum class Next : std::uint8_t { Null, True, False, Number, String, Array, Object };

// A number token as read: an unsigned integer (non-negative integer tokens that fit in
// 64 bits), a signed integer (negative integer tokens down to -2^63) or a double.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Double };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  // For a double: the decimal significand S and exponent D that the float rule
  // converted (the digits kept, the exponent part applied), so |d| came from S x 10^D.
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
};

class Pull {
 public:
  // `check_utf8`: the bytes inside strings must be valid UTF-8 (text that came from
  // files); false for text known to be ASCII or already valid.
  Pull(std::string_view text, bool check_utf8)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        check_utf8_(check_utf8) {}

  // Every call below returns false once the parser has failed; the failure stays.

  // Skips whitespace and classifies the next value without consuming it.
  bool peek_value(Next& next);
  // Reads the literal that peek_value classified as Null, True or False.
  bool read_literal(Next literal);
  // Reads the number that peek_value classified.
  bool read_number(Number& out);
  // Reads the string that peek_value classified. `out` views the text when the string
  // holds no escape, otherwise the decoded bytes in `scratch`; either stays valid until
  // the next read into the same scratch.
  bool read_string(std::string_view& out, std::string& scratch);

  // Consumes the '[' or '{' that peek_value classified; fails past the nesting limit.
  bool begin_array();
  bool begin_object();
  // After begin_array (first = true) or after an element: sets `more` when an element
  // follows (then read it starting with peek_value), else consumes the ']'.
  bool array_next(bool first, bool& more);
  // After begin_object (first = true) or after a member's value: sets `more` when a
  // member follows and reads its key and the ':' (then read the value), else consumes
  // the '}'.
  bool object_next(bool first, bool& more, std::string_view& key, std::string& scratch);

  // Reads one whole value of any kind by the same rules and drops it.
  bool skip_value();
  // Succeeds when only whitespace is left.
  bool finish();

  // The next byte to read: after peek_value, the first byte of the value; after a
  // read, the byte after it. Lets a caller copy a token's bytes as they stand.
  const char* position() const { return p_; }

  bool failed() const { return message_ != nullptr; }
  // The failure: its cause followed by " at line {} column {}". Requires failed().
  OpError error() const;

 private:
  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // A fault found at byte `at`: the position reported is that byte's own.
  bool fail_at(const char* at, const char* message);
  // Reading stopped after the bytes before `at` (the end of the text, the end of a
  // number): the position reported is that of the last byte read.
  bool fail_after(const char* at, const char* message);
  bool read_string_tail(std::string_view& out, std::string& scratch);
  // Moves past the bytes of a string that need no decoding (checking UTF-8 when asked)
  // to the next double quote, backslash or control byte, or the end.
  bool skip_plain();
  bool read_escape(std::string& scratch);
  bool read_hex4(std::uint32_t& unit);
  bool enter();

  const char* begin_;
  const char* p_;
  const char* end_;
  bool check_utf8_;
  int depth_ = 0;
  const char* message_ = nullptr;
  // Where the failure was found; the position is worked out only when asked for.
  const char* fault_ = nullptr;
  bool fault_after_ = false;
  // Decoded strings that skip_value reads and drops.
  std::string skip_scratch_;
};

// The per-token steps are defined here, inline, so that the walkers built on the
// parser (the generic reader, the canonical text, the record readers) pay no call for
// them; the long scans of strings and numbers stay in pull.cpp.

// Messages raised both here and in pull.cpp, each written once.
namespace pull_messages {
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kOutOfRange = "number out of range";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kInvalidUtf8 = "invalid unicode code point";

}  // namespace pull_messages

inline bool Pull::fail_at(const char* at, const char* message) {
  message_ = message;
  fault_ = at;
  fault_after_ = false;
  return false;
}

inline bool Pull::fail_after(const char* at, const char* message) {
  message_ = message;
  fault_ = at;
  fault_after_ = true;
  return false;
}

inline bool Pull::peek_value(Next& next) {
  if (failed()) return false;
  skip_whitespace();
  if (p_ == end_) return fail_after(end_, pull_messages::kEofValue);
  switch (*p_) {
    case 'n':
      next = Next::Null;
      return true;
    case 't':
      next = Next::True;
      return true;
    case 'f':
      next = Next::False;
      return true;
    case '"':
      next = Next::String;
      return true;
    case '[':
      next = Next::Array;
      return true;
    case '{':
      next = Next::Object;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      next = Next::Number;
      return true;
    default:
      return fail_at(p_, "expected value");
  }
}

inline bool Pull::read_literal(Next literal) {
  if (failed()) return false;
  std::string_view word = literal == Next::Null ? "null" : literal == Next::True ? "true" : "false";
  for (char c : word) {
    if (p_ == end_) return fail_after(end_, pull_messages::kEofValue);
    if (*p_ != c) return fail_at(p_, "expected ident");
    ++p_;
  }
  return true;
}

inline bool Pull::read_string(std::string_view& out, std::string& scratch) {
  if (failed()) return false;
  ++p_;  // the opening quote
  return read_string_tail(out, scratch);
}

inline bool Pull::enter() {
  // The limit bounds the recursion of every walker built on this parser.
  if (++depth_ > kMaxDepth) return fail_at(p_, "recursion limit exceeded");
  ++p_;
  return true;
}

inline bool Pull::begin_array() { return !failed() && enter(); }
inline bool Pull::begin_object() { return !failed() && enter(); }

inline bool Pull::array_next(bool first, bool& more) {
  if (failed()) return false;
  skip_whitespace();
  if (p_ == end_) return fail_after(end_, "EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `]`");
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_after(end_, pull_messages::kEofValue);
    if (*p_ == ']') return fail_at(p_, "trailing comma");
  }
  more = true;
  return true;
}

inline bool Pull::object_next(bool first, bool& more, std::string_view& key, std::string& scratch) {
  constexpr const char* kEofObject = "EOF while parsing an object";
  if (failed()) return false;
  skip_whitespace();
  if (p_ == end_) return fail_after(end_, kEofObject);
  if (*p_ == '}') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `}`");
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_after(end_, pull_messages::kEofValue);
    if (*p_ == '}') return fail_at(p_, "trailing comma");
  }
  if (*p_ != '"') return fail_at(p_, "key must be a string");
  ++p_;
  if (!read_string_tail(key, scratch)) return false;
  skip_whitespace();
  if (p_ == end_) return fail_after(end_, kEofObject);
  if (*p_ != ':') return fail_at(p_, "expected `:`");
  ++p_;
  more = true;
  return true;
}

inline bool Pull::finish() {
  if (failed()) return false;
  skip_whitespace();
  if (p_ != end_) return fail_at(p_, "trailing characters");
  return true;
}

}  // namespace qm::json
