// A cursor over a line of JSON text in the plain shapes the system itself writes: fixed
// literals, quoted texts of printable ASCII that need no escape, booleans, short unsigned
// counts, keys of 64 hexadecimal digits and lists of such texts. Such a line is already
// canonical, so readers of the whole-index walks can take its values without the JSON
// reader; every step either consumes what it expects or fails, and anything else is left
// to the reader. Header only, so that the hot loops inline every step; stateless apart
// from the position, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "util/hex.h"

namespace qm::json {

namespace plain_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of `word` is a quote, a backslash, below 0x20 or above 0x7E: the
// usual bit tricks (a byte below n borrows into its high bit; one above n carries).
constexpr bool needs_look(std::uint64_t word) {
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  const bool above_tilde = (((word + kOnes * (0x7F - 0x7E)) | word) & kHighs) != 0;
  return below_space || above_tilde || has_zero(word ^ (kOnes * '"')) ||
         has_zero(word ^ (kOnes * '\\'));
}
static_assert(!needs_look(0x4142434445464748ull));
static_assert(needs_look(0x4142434445464722ull) && needs_look(0x415C434445464748ull));
static_assert(needs_look(0x1F42434445464748ull) && needs_look(0x4142434445467F48ull));
static_assert(needs_look(0x41424344454647FFull) && !needs_look(0x7E20212324252627ull));
static_assert(needs_look(0x4142434445464700ull));

}  // namespace plain_detail

struct PlainCursor {
  const char* p;
  const char* end;

  explicit PlainCursor(std::string_view line) : p(line.data()), end(line.data() + line.size()) {}
  bool at_end() const { return p == end; }

  // literal() for a string literal: its size is known when compiling, so the compare
  // is a few loads rather than a call.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    constexpr std::size_t size = N - 1;
    if (static_cast<std::size_t>(end - p) < size || std::memcmp(p, text, size) != 0) return false;
    p += size;
    return true;
  }

  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end - p) < text.size() ||
        std::string_view(p, text.size()) != text) {
      return false;
    }
    p += text.size();
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // "0" or a digit 1-9 then at most 18 more: below 10^19, so within u64 whatever the
  // digits. Longer counts are left to the reader.
  bool count(std::uint64_t& out) {
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0') {
      ++p;
      out = 0;
      return p == end || *p < '0' || *p > '9';
    }
    std::uint64_t value = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (++digits > 19) return false;
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    out = value;
    return true;
  }

  // A quoted text of printable ASCII other than '"' and '\\': the writer copies such
  // bytes as they are, so the line is already the text's canonical form.
  bool text(std::string_view& out) {
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    // Eight bytes at a time while none of them ends the text or needs a look.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (plain_detail::needs_look(word)) break;
      p += 8;
    }
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p - start));
        ++p;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p;
    }
    return false;
  }

  // A list of such texts, giving back what stands between the brackets.
  bool texts(std::string_view& out) {
    if (!literal("[")) return false;
    const char* start = p;
    if (p < end && *p != ']') {
      for (;;) {
        std::string_view ignored;
        if (!text(ignored)) return false;
        if (!literal(",")) break;
      }
    }
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    return literal("]");
  }

  // The elements of a list of quoted keys of 64 hexadecimal digits of either case, up to
  // the list's closing bracket, which is left for the caller: decoded into `out`, their
  // number in `count`. False (`out` and `count` then unspecified) for anything else, a
  // list of more than out.size() keys included. Key digits are plain text too, so a list
  // read this way is one that texts() would take.
  bool hex_keys(std::span<std::array<std::uint8_t, 32>> out, std::size_t& count) {
    if (p < end && *p == ']') {
      count = 0;
      return true;
    }
    for (std::size_t n = 0;; ++n) {
      // A quote, 64 digits, a quote, then a comma or the closing bracket: checking for
      // all 67 bytes at once lets the step after the key read its byte unchecked.
      if (end - p < 67 || p[0] != '"' || p[65] != '"' || n == out.size()) return false;
      std::uint8_t* key = out[n].data();
      if (!decode_hex16<HexCase::kEither>(p + 1, key) ||
          !decode_hex16<HexCase::kEither>(p + 33, key + 16)) {
        return false;
      }
      p += 66;
      if (*p != ',') {
        count = n + 1;
        return true;
      }
      ++p;
    }
  }
};

// Calls fn(std::string_view text) for each text of what PlainCursor::texts() gave, in
// order, without their quotes.
template <class Fn>
void for_each_text(std::string_view texts, Fn&& fn) {
  // Texts hold no quote, so each one runs from a quote to the next.
  std::size_t p = 0;
  while (p < texts.size()) {
    const std::size_t close = texts.find('"', p + 1);
    fn(texts.substr(p + 1, close - p - 1));
    p = close + 2;  // past the closing quote and the comma
  }
}

}  // namespace qm::json
