#include "json/canonical_direct.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/member_order.h"
#include "json/number.h"
#include "json/number_scan.h"
#include "json/pull.h"
#include "json/special_bytes.h"
#include "json/writer.h"
#include "util/sha256.h"
#include "util/sha256_blocks.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

namespace {

#if defined(__SSE2__)
// The intrinsics' own store may alias anything, as a char store may; this block of
// char8_t may not, so storing one leaves the walker's pointers in registers.
typedef char8_t OutBlock __attribute__((vector_size(16), aligned(1)));

inline __m128i load_block(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store_block(char8_t* o, __m128i v) { *reinterpret_cast<OutBlock*>(o) = (OutBlock)v; }
#endif

// A member of an open object: its decoded key (a view of the text, or of the key arena
// when the key holds escapes) and where its "key":value text sits in the output.
struct Member {
  std::uint64_t key_prefix;  // the key's first 8 bytes, big-endian, zero-padded
  const char* key;
  std::size_t key_size;
  std::size_t start;  // positions in the whole text
  std::size_t end;
  bool in_arena;
};

inline bool key_less(const Member& a, const Member& b) {
  return prefixed_key_less(a.key_prefix, std::string_view(a.key, a.key_size), b.key_prefix,
                           std::string_view(b.key, b.key_size));
}

inline bool key_equal(const Member& a, const Member& b) {
  return prefixed_key_equal(a.key_prefix, std::string_view(a.key, a.key_size), b.key_prefix,
                            std::string_view(b.key, b.key_size));
}

constexpr std::array<bool, 256> kWhitespace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t['\r'] = t['\t'] = true;
  return t;
}();

// The value of each hex digit, -1 for every other byte: four lookups and one test of
// their union read an escape's digits without a branch per digit.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Below 10^15 a significand's digits, read with a power of ten up to 10^22, are the
// shortest round-trip digits of the double the float rule makes of them: the rule's one
// multiplication or division by an exact power is correctly rounded there, and no
// other decimal of at most 15 digits rounds to the same double.
constexpr std::uint64_t kExactDigitsBelow = 1000000000000000ULL;
constexpr std::int64_t kExactPow10 = 22;

// The member order of objects seen lately, by their keys. Lines of one file mostly share
// their shape, so an object out of order is mostly keyed as one a line before was: its
// order is then taken from here, after a check of its keys, instead of sorted again.
// The order is a function of the key sequence alone, so a match gives what the sort
// would.
class OrderCache {
 public:
  // Larger objects are sorted each time, and so are those of long keys, which would
  // hold memory for as long as the thread lives.
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMaxKeyBytes = 4096;

  // The order kept for objects keyed exactly as the `count` members at `open`, or null.
  const std::vector<std::uint32_t>* find(const Member* open, std::size_t count) const {
    const Entry& e = entries_[slot(open, count)];
    if (e.prefixes.size() != count) return nullptr;
    const char* rest = e.rest.data();
    for (std::size_t i = 0; i < count; ++i) {
      const Member& m = open[i];
      if (m.key_prefix != e.prefixes[i] || m.key_size != e.sizes[i]) return nullptr;
      if (m.key_size > 8) {
        if (std::memcmp(m.key + 8, rest, m.key_size - 8) != 0) return nullptr;
        rest += m.key_size - 8;
      }
    }
    return &e.order;
  }

  // Keeps `order` for objects keyed as the `count` members at `open`.
  void keep(const Member* open, std::size_t count, const std::vector<std::uint32_t>& order) {
    std::size_t key_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) key_bytes += open[i].key_size;
    if (key_bytes > kMaxKeyBytes) return;
    Entry& e = entries_[slot(open, count)];
    e.prefixes.resize(count);
    e.sizes.resize(count);
    e.rest.clear();
    for (std::size_t i = 0; i < count; ++i) {
      e.prefixes[i] = open[i].key_prefix;
      e.sizes[i] = open[i].key_size;
      if (open[i].key_size > 8) e.rest.append(open[i].key + 8, open[i].key_size - 8);
    }
    e.order = order;
  }

 private:
  struct Entry {
    std::vector<std::uint64_t> prefixes;  // of each member's key
    std::vector<std::size_t> sizes;
    std::string rest;  // the bytes of the keys past their prefixes, one after another
    std::vector<std::uint32_t> order;
  };
  static constexpr std::size_t kSlots = 16;

  static std::size_t slot(const Member* open, std::size_t count) {
    const std::uint64_t h =
        (open[0].key_prefix ^ (open[count - 1].key_prefix >> 1) ^ count) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 60);
  }

  std::array<Entry, kSlots> entries_;
};

struct Scratch {
  std::vector<Member> members;
  std::vector<std::uint32_t> order;
  OrderCache orders;
  std::string spill;  // an object's member texts while they are reordered
  std::string keys;   // decoded keys that held escapes
};

// Streaming, the buffer is passed to the digest once it holds this much.
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

// Appends to a buffer through a raw pointer. Canonical text is never longer than its
// source but for numbers. A walker that holds the whole text (kWhole) makes room for
// the rest of the source and a margin at the start and again after each number it
// writes out, so that no other step needs to check: each stores less than it reads,
// and at most a margin past that. One that streams a long text checks at every step
// for the few bytes it may store, and the buffer grows when they are not there.
// Members are kept by their positions in the whole text, so growing, and streaming the
// front of the text to a digest, move nothing they refer to.
template <bool kWhole>
class Direct {
 public:
  Direct(std::string_view text, std::string& buffer, Scratch& scratch, bool stream)
      : p_(text.data()),
        end_(text.data() + text.size()),
        buffer_(buffer),
        kept_(buffer.size()),
        s_(scratch),
        stream_(stream) {
    const std::size_t room = (kWhole ? text.size() : std::min(text.size(), kFlushBytes)) + kMargin;
    extend(kept_ + room);
    front_ = o_ = base() + kept_;
    limit_ = base() + buffer_.size();
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // One value, then only whitespace to the end; the buffer is cut to what was written.
  // False, the buffer as it was, when the general walker must decide.
  bool run() {
    const bool done = value() && (skip_whitespace(), p_ == end_);
    buffer_.resize(done ? static_cast<std::size_t>(o_ - base()) : kept_);
    return done;
  }

  // Whether a number of the text drifts (float_token_drifts), once run() succeeded. The
  // numbers copied as they stand never can: only the paths that read a value ask.
  unsigned drifts() const { return drift_; }

  // The digest of the text, once run() succeeded for a streaming walker.
  Digest digest() {
    const std::string_view rest(buffer_.data() + kept_, buffer_.size() - kept_);
    if (!sink_) return sha256(rest);
    sink_->update(rest);
    return sink_->finish();
  }

 private:
  static constexpr std::size_t kMargin = 128;     // more than any single step stores
  static constexpr std::size_t kBlockSlack = 32;  // two blocks

  // The buffer as the walker writes it. Its bytes are stored as char8_t, which unlike
  // char may not alias the walker's own members: the compiler can then keep the text
  // and output pointers in registers across the stores instead of reloading them all
  // after each one.
  char8_t* base() { return reinterpret_cast<char8_t*>(buffer_.data()); }
  static char* raw(char8_t* o) { return reinterpret_cast<char*>(o); }
  static char8_t* cooked(char* o) { return reinterpret_cast<char8_t*>(o); }

  void extend(std::size_t size) {
    buffer_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }

  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - o_) < n) grow(n);
  }

  // Room for n bytes where a streaming walker needs it; a whole one has it already.
  void make_room(std::size_t n) {
    if constexpr (!kWhole) ensure(n);
  }

  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(o_ - base());
    const std::size_t size = std::max(buffer_.size() * 2, used + n + kMargin);
    buffer_.resize(used);  // only the written bytes move to the larger block
    extend(size);
    o_ = base() + used;
    front_ = base() + kept_;
    limit_ = base() + buffer_.size();
  }

  // The position in the whole text that the next byte written will have.
  std::size_t at() {
    if constexpr (kWhole) return static_cast<std::size_t>(o_ - front_);  // nothing flushed
    return flushed_ + static_cast<std::size_t>(o_ - front_);
  }

  // Streaming, passes the buffer to the digest once it holds a block's worth, unless an
  // open object is known to need reordering: its members must stay. An object still in
  // order may turn out not to be later; the general walker then starts over.
  void maybe_flush() {
    if (kWhole || !stream_ || unsorted_open_ > 0) return;
    const std::size_t held = static_cast<std::size_t>(o_ - front_);
    if (held < kFlushBytes) return;
    if (!sink_) sink_.emplace();
    sink_->update(std::string_view(raw(front_), held));
    flushed_ += held;
    o_ = front_;
  }

  // Most texts have no whitespace between tokens, or one space after a separator: both
  // cost a compare or two here, and only anything more goes to the loop.
  void skip_whitespace() {
    const char* p = p_;
    if (p == end_) return;
    if (*p == ' ') ++p;
    if (p == end_ || static_cast<unsigned char>(*p) > ' ') {
      p_ = p;
      return;
    }
    while (p < end_ && kWhitespace[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
  }

  // Moves to the next byte that is no whitespace, testing the byte at hand first: most
  // tokens follow the one before them directly. False at the end of the text.
  bool token() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return true;
    skip_whitespace();
    return p_ != end_;
  }

  bool literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0)
      return false;
    std::memcpy(o_, word, size);
    o_ += size;
    p_ += size;
    return true;
  }

  // Inlined into each loop that reads a value, so that strings and numbers, most of the
  // values, are read without a call; only objects and arrays recurse.
  __attribute__((always_inline)) bool value() {
    skip_whitespace();
    if (p_ == end_) return false;
    make_room(kMargin);
    switch (*p_) {
      case '"':
        return string();
      case '{':
        return object();
      case '[':
        return array();
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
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
        return number();
      default:
        return false;
    }
  }

  // Most numbers are integers and plain decimals that stand as they are read. Whether
  // one does follows from the lengths of its digit runs alone (a significand of k
  // significant digits lies in [10^(k-1), 10^k)), so those are only measured and
  // copied; the others are read whole by number_by_value().
  bool number() {
    const char* const start = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    const std::size_t whole = digit_run(p, end_);
    if (whole == 0 || (*p == '0' && whole > 1)) return false;
    const bool zero_whole = *p == '0';
    p += whole;
    if (p == end_ || (*p != '.' && *p != 'e' && *p != 'E')) {
      // An integer. Of 19 digits a negative one may be below the 64-bit range, and one
      // of more takes the float rule's corners: both are read by value.
      if (whole > 18 || (negative && zero_whole)) return number_by_value();
      p_ = p;
      copy_token(start, p);
      return true;
    }
    if (*p != '.') return number_by_value();
    const char* const fraction = ++p;
    const std::size_t fraction_digits = digit_run(p, end_);
    p += fraction_digits;
    if (fraction_digits == 0 || fraction_digits > 22 || (p < end_ && (*p == 'e' || *p == 'E'))) {
      return number_by_value();
    }
    const char* first = fraction;  // the first significant digit after the point
    std::size_t significant = fraction_digits;
    if (zero_whole) {
      while (first < p && *first == '0') ++first;
      significant = static_cast<std::size_t>(p - first);
    } else {
      significant += whole;
    }
    // The plain decimals of at least 10^-5 that the writer lays out as they are read.
    if (significant == 0 || significant > 15 ||
        (fraction_digits > 5 && significant + 4 < fraction_digits)) {
      if (significant > 15 && significant <= 19) {
        return long_decimal(start, negative, zero_whole ? 0 : whole, fraction, first, p);
      }
      return number_by_value();
    }
    p_ = p;
    copy_decimal(start, p);
    return true;
  }

  // A plain decimal of 16 to 19 significant digits, as most writers of floats leave the
  // 16 and 17 digits that take a double back to itself. Read with the float rule, then
  // copied as read where those are the shortest digits of the double it reads as, which
  // is what the writer would put; written from the double otherwise, as by value. The
  // layout agrees when the fraction does not end in zeros only and the value is at
  // least 10^-5: the digits then stand on both sides of the point, or after "0." and at
  // most four zeros, as the writer lays such a value out; others are read by value.
  // `whole` counts the significant digits before the point, `first` is the first one
  // after it. The runs are known, so their value is taken without the token's grammar
  // again; at most 19 digits, so the float rule keeps every one.
  bool long_decimal(const char* start, bool negative, std::size_t whole, const char* fraction,
                    const char* first, const char* end) {
    const char* last = end;  // after the last nonzero fraction digit
    while (last > fraction && last[-1] == '0') --last;
    if (last == fraction) return number_by_value();
    if (first - fraction > 4) return number_by_value();  // below 10^-5: with an exponent
    const std::uint64_t s_whole = digits_value(start + (negative ? 1 : 0), whole);
    const std::size_t taken = static_cast<std::size_t>(last - first);
    const std::uint64_t s = s_whole * kPow10U64[taken] + digits_value(first, taken);
    const std::int64_t exponent = -static_cast<std::int64_t>(last - fraction);
    // The float rule rounds twice, so it is given the digits as read, zeros included.
    const std::size_t zeros = static_cast<std::size_t>(end - last);
    const std::uint64_t rule_s = s * kPow10U64[zeros];
    const std::int64_t rule_d = exponent - static_cast<std::int64_t>(zeros);
    note_drift(start, end, rule_s, rule_d, negative);
    double x;
    if (!float_from_parts(rule_s, rule_d, negative, x)) {
      return false;  // out of range: the reader's to report
    }
    p_ = end;
    if (char* written = put_double_unless(x, s, static_cast<int>(exponent), raw(o_))) {
      o_ = cooked(written);
      if constexpr (kWhole) ensure(static_cast<std::size_t>(end_ - p_) + kMargin);
    } else {
      copy_token(start, last);
    }
    return true;
  }

  // A number read by value may be written longer than its token: a whole walker makes
  // room for the rest of the source again.
  bool number_by_value() {
    if (!read_number_by_value()) return false;
    if constexpr (kWhole) ensure(static_cast<std::size_t>(end_ - p_) + kMargin);
    return true;
  }

  // The float rule's reading, written as the tree writer writes the value it gives.
  bool read_number_by_value() {
    const char* const start = p_;
    const char* p = p_;
    NumberParts n;
    if (read_number_parts(p, end_, n) != NumberFault::None || n.out_of_range) return false;
    const std::uint64_t s = n.significand;
    const std::int64_t d = n.exponent;
    const bool negative = n.negative;
    p_ = p;
    if (n.integer) {
      if (integer_kind(n) != IntegerKind::Double) {
        copy_token(start, p);
      } else {
        // "-0", or read exactly but written in digits that the rule may not read back so.
        note_drift(start, p, s, 0, true);
        o_ = cooked(put_double(-static_cast<double>(s), raw(o_)));
      }
      return true;
    }
    note_drift(start, p, s, d, negative);
    if (s != 0 && s < kExactDigitsBelow && d >= -kExactPow10 && d <= kExactPow10) {
      // A plain decimal of at least 10^-5 is laid out as it was read.
      if (n.fraction_only && (d >= -5 || s >= kPow10U64[-5 - d])) {
        copy_decimal(start, p);
        return true;
      }
      o_ = cooked(put_shortest(negative, s, static_cast<int>(d), raw(o_)));
      return true;
    }
    double x;
    if (!float_from_parts(s, d, negative, x)) return false;
    o_ = cooked(put_double(x, raw(o_)));
    return true;
  }

  // Adds the drifts of the number S x 10^D at [start, end) to drift_.
  void note_drift(const char* start, const char* end, std::uint64_t s, std::int64_t d,
                  bool negative) {
    add_float_drifts(drift_, std::string_view(start, static_cast<std::size_t>(end - start)), s, d,
                     negative);
  }

  // A plain decimal's token as the writer lays its value out: as it stands, less the
  // zeros that end its fraction (one digit stays after the point): "1.50" -> "1.5".
  void copy_decimal(const char* from, const char* to) {
    while (to[-1] == '0' && to[-2] != '.') --to;
    copy_token(from, to);
  }

  // A number's token, as it stands. Tokens are short: one or two block stores where
  // the blocks may be read (value() made room for them), not a call.
  void copy_token(const char* from, const char* to) {
    o_ = copy_bytes(o_, from, static_cast<std::size_t>(to - from), end_ - from >= 32);
  }

  // Copies n bytes to o, returning their end: at most two blocks' worth as two block
  // stores when that much may be read at `from` (room past o is the caller's to make).
  static char8_t* copy_bytes(char8_t* o, const char* from, std::size_t n, bool blocks_readable) {
#if defined(__SSE2__)
    if (n <= kBlockSlack && blocks_readable) {
      store_block(o, load_block(from));
      store_block(o + 16, load_block(from + 16));
      return o + n;
    }
#endif
    std::memcpy(o, from, n);
    return o + n;
  }

  // The first double quote, backslash or control byte at or after p_, or end_.
  const char* find_stop(const char* p) const {
#if defined(__SSE2__)
    for (; end_ - p >= 16; p += 16) {
      const unsigned special =
          special_byte_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (special != 0) return p + __builtin_ctz(special);
    }
#endif
    while (p < end_ && !is_special_string_byte(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // Copies plain string bytes up to the next special one, which p_ is left at (or at
  // end_). Whole blocks are stored and the pointers moved past the plain part only.
  void copy_plain() {
    // Locals, not members: a byte stored through the output pointer could be a member
    // as far as the compiler knows, which would reload them all after every store.
    const char* p = p_;
    char8_t* o = o_;
    const char* const end = end_;
#if defined(__SSE2__)
    if constexpr (kWhole) {
      // Two blocks a step where the room is there: one test of both.
      while (end - p >= 32) {
        const __m128i low = load_block(p);
        const __m128i high = load_block(p + 16);
        store_block(o, low);
        store_block(o + 16, high);
        const unsigned special = special_byte_mask(low) | special_byte_mask(high) << 16;
        if (special != 0) {
          const unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
          p_ = p + plain;
          o_ = o + plain;
          return;
        }
        p += 32;
        o += 32;
      }
    }
    char8_t* limit = limit_;
    while (end - p >= 16) {
      if (!kWhole && limit - o < 16) {
        o_ = o;
        grow(kMargin);
        o = o_;
        limit = limit_;
      }
      const __m128i v = load_block(p);
      store_block(o, v);
      const unsigned special = special_byte_mask(v);
      if (special != 0) {
        const unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
        p_ = p + plain;
        o_ = o + plain;
        make_room(kMargin);
        return;
      }
      p += 16;
      o += 16;
    }
#endif
    o_ = o;
    make_room(static_cast<std::size_t>(end - p) + kMargin);  // with blocks, under 16 bytes
    o = o_;
    while (p < end && !is_special_string_byte(static_cast<unsigned char>(*p))) {
      *o++ = static_cast<char8_t>(*p++);
    }
    p_ = p;
    o_ = o;
  }

  // Reads the four hex digits at p, moving past them.
  bool hex4(const char*& p, std::uint32_t& unit) const {
    if (end_ - p < 4) return false;
    const int a = kHexValue[static_cast<unsigned char>(p[0])];
    const int b = kHexValue[static_cast<unsigned char>(p[1])];
    const int c = kHexValue[static_cast<unsigned char>(p[2])];
    const int d = kHexValue[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) < 0) return false;
    unit = static_cast<std::uint32_t>(a << 12 | b << 8 | c << 4 | d);
    p += 4;
    return true;
  }

  // The code point of the \u escape at p_ (the backslash), a surrogate pair taken whole;
  // moves past it. A lone surrogate is the reader's to report.
  bool code_point_escape(std::uint32_t& code_point) {
    const char* p = p_ + 2;
    std::uint32_t unit;
    if (!hex4(p, unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      p += 2;
      std::uint32_t trail;
      if (!hex4(p, trail) || trail < 0xDC00 || trail > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    code_point = unit;
    p_ = p;
    return true;
  }

  // The byte a one-letter escape stands for, or -1 when `c` names none.
  static int short_escape(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return -1;
    }
  }

  // Writes a decoded character as canonical text: raw, or escaped where it must be.
  void put_code_point(std::uint32_t cp) {
    if (cp < 0x80 && is_special_string_byte(static_cast<unsigned char>(cp))) {
      o_ = cooked(put_escape(static_cast<unsigned char>(cp), raw(o_)));
    } else {
      o_ = utf8::encode(cp, o_);
    }
  }

  // A string value. The text of a plain run is its own canonical form.
  __attribute__((always_inline)) bool string() {
    ++p_;
    *o_++ = '"';
    for (;;) {
      copy_plain();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        *o_++ = '"';
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      make_room(kMargin);
      const char e = p_[1];
      if (e == 'u') {
        // Text written ASCII-only holds its other characters as runs of escapes, one
        // after another: those are taken here, not through a search for the next stop.
        do {
          std::uint32_t cp;
          if (!code_point_escape(cp)) return false;
          make_room(kMargin);
          put_code_point(cp);
        } while (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u');
        continue;
      }
      const int plain = short_escape(e);
      if (plain < 0) return false;
      put_code_point(static_cast<std::uint32_t>(plain));
      p_ += 2;
    }
  }

  // A key, written as canonical text, its decoded bytes kept in `m`. A key with no
  // escape is its own decoded form; one with escapes is decoded into the key arena.
  __attribute__((always_inline)) bool key(Member& m) {
    const char* const start = p_ + 1;
    const char* stop = find_stop(start);
    if (stop == end_) return false;
    if (*stop == '"') {
      const std::size_t n = static_cast<std::size_t>(stop - start);
      m.key = start;
      m.key_size = n;
      m.in_arena = false;
      m.key_prefix = key_prefix(start, n, static_cast<std::size_t>(end_ - start));
      make_room(n + kMargin);
      *o_++ = '"';
#if defined(__SSE2__)
      // Most keys are short: one block store, when the block may be read.
      if (n <= 16 && end_ - start >= 16) {
        store_block(o_, load_block(start));
      } else {
        std::memcpy(o_, start, n);
      }
#else
      std::memcpy(o_, start, n);
#endif
      o_ += n;
      *o_++ = '"';
      p_ = stop + 1;
      return true;
    } else {
      std::string& keys = s_.keys;
      const char* const arena = keys.data();
      const std::size_t at = keys.size();
      p_ = start;
      for (;;) {
        stop = find_stop(p_);
        if (stop == end_) return false;
        keys.append(p_, stop);
        p_ = stop;
        if (*p_ == '"') break;
        if (*p_ != '\\' || end_ - p_ < 2) return false;
        if (p_[1] == 'u') {
          std::uint32_t cp;
          if (!code_point_escape(cp)) return false;
          utf8::append(cp, keys);
        } else {
          const int plain = short_escape(p_[1]);
          if (plain < 0) return false;
          keys.push_back(static_cast<char>(plain));
          p_ += 2;
        }
      }
      ++p_;
      if (keys.data() != arena) {
        // The arena moved: the keys of open objects that live there move with it.
        for (Member* open = s_.members.data(); open != top_; ++open) {
          if (open->in_arena) open->key = keys.data() + (open->key - arena);
        }
      }
      m.key = keys.data() + at;
      m.key_size = keys.size() - at;
      m.in_arena = true;
      make_room(string_room(m.key_size) + kMargin);
      o_ = cooked(put_string(std::string_view(m.key, m.key_size), raw(o_)));
      m.key_prefix = key_prefix(m.key, m.key_size, m.key_size);
    }
    return true;
  }

  // The members of open objects are a stack in the scratch's storage, kept by hand: the
  // top moves with one store, and the storage doubles when it is full.
  void push(const Member& m) {
    if (top_ == s_.members.data() + s_.members.size()) {
      const std::size_t used = s_.members.size();
      s_.members.resize(std::max<std::size_t>(64, 2 * used));
      top_ = s_.members.data() + used;
    }
    *top_++ = m;
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    return true;
  }

  __attribute__((noinline)) bool array() {
    if (!enter()) return false;
    *o_++ = '[';
    skip_whitespace();
    if (p_ == end_) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!value() || !token()) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
        *o_++ = ',';
        maybe_flush();
      }
    }
    ++p_;
    make_room(kMargin);
    *o_++ = ']';
    --depth_;
    return true;
  }

  __attribute__((noinline)) bool object() {
    if (!enter()) return false;
    *o_++ = '{';
    skip_whitespace();
    if (p_ == end_) return false;
    if (*p_ != '}') {
      const std::size_t base = static_cast<std::size_t>(top_ - s_.members.data());
      const std::size_t keys_base = s_.keys.size();
      bool sorted = true;  // keys strictly ascending so far: nothing to reorder
      for (;;) {
        if (*p_ != '"') return false;
        Member m;
        m.start = at();
        if (!key(m) || !token() || *p_ != ':') return false;
        ++p_;
        *o_++ = ':';
        if (sorted && top_ != s_.members.data() + base && !key_less(top_[-1], m)) {
          sorted = false;
          ++unsorted_open_;
        }
        // On the stack before its value is walked: a key in the arena moves with it when
        // the keys of the objects inside the value make the arena grow.
        push(m);
        if (!value()) return false;
        top_[-1].end = at();
        if (!token()) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        *o_++ = ',';
        maybe_flush();
        if (!token()) return false;
      }
      if (!sorted) {
        --unsorted_open_;
        if (!reorder(base)) return false;
      }
      top_ = s_.members.data() + base;
      // Most objects decode no key: then the arena is as it was, and no call is paid.
      if (s_.keys.size() != keys_base) s_.keys.resize(keys_base);
    }
    ++p_;
    make_room(kMargin);
    *o_++ = '}';
    --depth_;
    return true;
  }

  // Rewrites the members written since `base` in key order, keeping only the last of
  // equal keys, as the value's object would hold them. False when part of them went to
  // the digest already.
  bool reorder(std::size_t base) {
    const Member* const open = s_.members.data() + base;
    const std::size_t count = static_cast<std::size_t>(top_ - open);
    const std::size_t region_at = open->start;
    if (region_at < flushed_ || count > UINT32_MAX) return false;
    make_room(kMargin);
    const std::vector<std::uint32_t>* order =
        count <= OrderCache::kMaxMembers ? s_.orders.find(open, count) : nullptr;
    if (order == nullptr) {
      // Positions relative to the object, in 32 bits: stores of them cannot be the
      // members' 64-bit fields, so the sort keeps those in registers.
      canonical_member_order(
          s_.order, std::uint32_t{0}, count,
          [open](std::uint32_t a, std::uint32_t b) { return key_less(open[a], open[b]); },
          [open](std::uint32_t a, std::uint32_t b) { return key_equal(open[a], open[b]); });
      if (count <= OrderCache::kMaxMembers) s_.orders.keep(open, count, s_.order);
      order = &s_.order;
    }
    char8_t* const region = front_ + (region_at - flushed_);
    const std::size_t size = static_cast<std::size_t>(o_ - region);
    // Two blocks past the region's text, so that short member texts move in whole blocks.
    s_.spill.resize_and_overwrite(size + kBlockSlack, [&](char* spill, std::size_t n) {
      std::memcpy(spill, region, size);
      return n;
    });
    const char* const spill = s_.spill.data();
    char8_t* o = region;
    bool first = true;
    for (std::uint32_t position : *order) {
      if (!first) *o++ = ',';
      first = false;
      const Member& m = open[position];
      o = copy_bytes(o, spill + (m.start - region_at), m.end - m.start, true);
    }
    o_ = o;
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string& buffer_;
  const std::size_t kept_;  // the caller's bytes before ours in the buffer
  char8_t* front_;          // the first byte after them
  char8_t* o_;
  char8_t* limit_;
  Scratch& s_;
  Member* top_ = s_.members.data();  // above the members of the open objects
  const bool stream_;
  std::optional<Sha256Stream> sink_;  // made at the first flush
  std::size_t flushed_ = 0;           // bytes of the text passed to the sink
  int unsorted_open_ = 0;             // open objects already known to need reordering
  int depth_ = 0;
  unsigned drift_ = 0;  // see drifts()
};

template <bool kWhole>
std::optional<Digest> digest_of(Direct<kWhole>&& walker, unsigned* drifts) {
  if (!walker.run()) return std::nullopt;
  if (drifts != nullptr) *drifts = walker.drifts();
  return walker.digest();
}

// The checks every text gets before the walk; the scratch, ready.
Scratch* prepare(std::string_view text, bool check_utf8) {
  if (check_utf8 &&
      !utf8::is_valid(text.data(), text.data() + text.size(), text.data() + text.size())) {
    return nullptr;
  }
  thread_local Scratch scratch;
  scratch.keys.clear();
  return &scratch;
}

}  // namespace

void canonical_digests_direct(std::span<const std::string_view> texts, bool check_utf8,
                              std::span<DirectDigest> out) {
  if (!sha256_blocks::available()) {
    thread_local std::string buffer;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::optional<Digest> digest =
          canonical_digest_direct(texts[i], buffer, check_utf8, &out[i].drifts);
      out[i].done = digest.has_value();
      if (digest) out[i].digest = *digest;
    }
    return;
  }
  // Four lanes, each the canonical text of one line, compressed side by side; a lane
  // that is done takes the next line. (Compressing one line's text between the members
  // of the next one's walk was tried as well, and gained less.)
  constexpr int kLanes = 4;
  struct Lane {
    sha256_blocks::State state;
    const unsigned char* at;
    std::size_t left;  // blocks
    std::size_t line;
    bool live;
  };
  thread_local std::array<std::string, kLanes> buffers;
  Lane lanes[kLanes];
  std::size_t next = 0;
  // Gives lane k the next line the direct walker writes whole; the others are settled
  // on the way.
  auto fill = [&](int k) {
    Lane& lane = lanes[k];
    std::string& buffer = buffers[k];
    lane.live = false;
    while (!lane.live && next < texts.size()) {
      const std::size_t i = next++;
      const std::string_view text = texts[i];
      DirectDigest& result = out[i];
      buffer.clear();
      result.done = false;
      if (text.size() > kFlushBytes) {  // streamed to the digest in pieces
        std::optional<Digest> digest =
            canonical_digest_direct(text, buffer, check_utf8, &result.drifts);
        result.done = digest.has_value();
        if (digest) result.digest = *digest;
        continue;
      }
      Scratch* scratch = prepare(text, check_utf8);
      if (scratch == nullptr) continue;
      Direct<true> walker(text, buffer, *scratch, false);
      if (!walker.run()) continue;
      result.done = true;
      result.drifts = walker.drifts();
      lane.left = sha256_blocks::pad(buffer, 0);
      lane.at = reinterpret_cast<const unsigned char*>(buffer.data());
      lane.state = sha256_blocks::kInitial;
      lane.line = i;
      lane.live = true;
    }
  };
  for (int k = 0; k < kLanes; ++k) fill(k);
  for (;;) {
    Lane* live[kLanes];
    int count = 0;
    for (Lane& lane : lanes) {
      if (lane.live) live[count++] = &lane;
    }
    if (count == 0) break;
    std::size_t blocks = live[0]->left;
    if (count == kLanes) {
      for (Lane* lane : live) blocks = std::min(blocks, lane->left);
      sha256_blocks::State* states[kLanes];
      const unsigned char* data[kLanes];
      for (int k = 0; k < kLanes; ++k) {
        states[k] = &live[k]->state;
        data[k] = live[k]->at;
      }
      sha256_blocks::compress4(states, data, blocks);
    } else if (count >= 2) {  // the batch's last lines
      blocks = std::min(blocks, live[1]->left);
      sha256_blocks::compress2(live[0]->state, live[0]->at, live[1]->state, live[1]->at, blocks);
      count = 2;
    } else {
      sha256_blocks::compress(live[0]->state, live[0]->at, blocks);
    }
    for (int k = 0; k < count; ++k) {
      live[k]->at += 64 * blocks;
      live[k]->left -= blocks;
    }
    for (int k = 0; k < kLanes; ++k) {
      if (lanes[k].live && lanes[k].left == 0) {
        out[lanes[k].line].digest = sha256_blocks::digest_of(lanes[k].state);
        fill(k);
      }
    }
  }
  for (std::string& buffer : buffers) {
    if (buffer.capacity() > 2 * kFlushBytes) std::string().swap(buffer);
  }
}

bool canonicalize_direct(std::string_view text, std::string& out, bool check_utf8,
                         unsigned* drifts) {
  Scratch* scratch = prepare(text, check_utf8);
  if (scratch == nullptr) return false;
  Direct<true> walker(text, out, *scratch, false);
  if (!walker.run()) return false;
  if (drifts != nullptr) *drifts = walker.drifts();
  return true;
}

std::optional<Digest> canonical_digest_direct(std::string_view text, std::string& buffer,
                                              bool check_utf8, unsigned* drifts) {
  buffer.clear();
  Scratch* scratch = prepare(text, check_utf8);
  if (scratch == nullptr) return std::nullopt;
  if (text.size() <= kFlushBytes) {
    return digest_of(Direct<true>(text, buffer, *scratch, true), drifts);
  }
  return digest_of(Direct<false>(text, buffer, *scratch, true), drifts);
}

}  // namespace qm::json
