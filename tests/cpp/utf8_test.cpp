// The one UTF-8 decoder: its lead-byte ranges and the replacement of ill-formed bytes by
// maximal subparts, which file names and tokenizer names are shown with; then every
// vector form of the range check this processor runs, held to the scalar reference.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.h"
#include "util/utf8_variants.h"

namespace {

std::string replaced(std::string_view bytes) {
  return qm::utf8::replace_invalid(bytes.data(), bytes.data() + bytes.size());
}

TEST(Utf8, DecodesEachLengthAtTheEdgesOfItsRanges) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
  };
  for (const Case& c :
       {Case{"\x7f", 0x7F, 1}, Case{"\xc2\x80", 0x80, 2}, Case{"\xdf\xbf", 0x7FF, 2},
        Case{"\xe0\xa0\x80", 0x800, 3}, Case{"\xed\x9f\xbf", 0xD7FF, 3},
        Case{"\xee\x80\x80", 0xE000, 3}, Case{"\xf0\x90\x80\x80", 0x10000, 4},
        Case{"\xf4\x8f\xbf\xbf", 0x10FFFF, 4}}) {
    const auto d = qm::utf8::decode(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_TRUE(d.valid) << c.length;
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    std::string out;
    qm::utf8::append(c.code_point, out);
    EXPECT_EQ(out, c.bytes);
    // The canonical walker's form, through char8_t.
    char8_t written[4];
    const char8_t* end = qm::utf8::encode(c.code_point, written);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(written),
                               static_cast<std::size_t>(end - written)),
              c.bytes);
  }
}

TEST(Utf8, IllFormedBytesBecomeOneReplacementPerMaximalSubpart) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string_view bytes;
    std::string text;
  };
  for (const Case& c : {
           Case{"abc", "abc"},
           Case{"a\x80z", "a" + r + "z"},            // stray continuation
           Case{"\xc0\xaf", r + r},                  // overlong lead, then a stray byte
           Case{"\xe0\x80\x80", r + r + r},          // E0 needs A0..BF next
           Case{"\xed\xa0\x80", r + r + r},          // an encoded surrogate
           Case{"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
           Case{"\xe2\x82", r},                      // cut by the end: one subpart
           Case{"\xe2\x82z", r + "z"},               // cut by an ASCII byte
           Case{"\xf0\x9f\x98", r},
           Case{"\xf5\x80", r + r},  // no lead at all
           Case{"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9" + r + "\xc3\xa9"},
       }) {
    EXPECT_EQ(replaced(c.bytes), c.text);
    const char* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(qm::utf8::is_valid_scalar(c.bytes.data(), end), c.text == c.bytes);
  }
}

std::string hex_of(std::string_view s) {
  return qm::to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(Utf8, BlockCheckAgreesWithCharacterWalk) {
  // Seeded random byte strings weighted towards the bytes that decide validity, and
  // valid text with one byte changed, at lengths that start and end anywhere in a block.
  const std::vector<unsigned char> bytes = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                            0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                            0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  const std::vector<std::string> valid = {"a",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9D\x84\x9E",
                                          "\xED\x9F\xBF",
                                          "\xF4\x8F\xBF\xBF",
                                          "\xE0\xA0\x80"};
  std::mt19937 rng(8259);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const std::size_t n = rng() % 70;
    if (round % 2 == 0) {
      for (std::size_t k = 0; k < n; ++k)
        text.push_back(static_cast<char>(bytes[rng() % bytes.size()]));
    } else {
      while (text.size() < n) text += valid[rng() % valid.size()];
      if (!text.empty() && rng() % 4 != 0) {
        text[rng() % text.size()] = static_cast<char>(bytes[rng() % bytes.size()]);
      }
    }
    const char* b = text.data();
    const char* e = b + text.size();
    const bool expected = qm::utf8::is_valid_scalar(b, e);
    ASSERT_EQ(qm::utf8::is_valid(b, e, e), expected) << hex_of(text);
    // Readable bytes after the range, whatever they are, change nothing.
    const std::string padded =
        text + "\xC3\xE2\x82\xF0\x80\x80\x80\xFF\xED\xA0\x80\xC0\xAF\x80\x80\x80";
    ASSERT_EQ(qm::utf8::is_valid(padded.data(), padded.data() + text.size(),
                                 padded.data() + padded.size()),
              expected)
        << hex_of(text);
    ASSERT_EQ(qm::utf8::first_invalid(b, e) == e, expected);
  }
}

using qm::utf8::Variant;

std::vector<Variant> vector_variants() {
  std::vector<Variant> out;
  for (Variant v : qm::utf8::all_variants()) {
    if (v != Variant::kScalar && qm::utf8::variant_available(v)) out.push_back(v);
  }
  return out;
}

// Bytes laid out in a heap block of exactly their size, so that the sanitizer build
// reports any read before the block or past it. The range to judge is [begin, end);
// what lies before it and from `end` to the block's end may be read but must not count.
struct Layout {
  std::unique_ptr<char[]> block;
  std::size_t before = 0, range = 0, after = 0;

  Layout(std::string_view before_bytes, std::string_view range_bytes, std::string_view after_bytes)
      : block(new char[std::max<std::size_t>(
            1, before_bytes.size() + range_bytes.size() + after_bytes.size())]),
        before(before_bytes.size()),
        range(range_bytes.size()),
        after(after_bytes.size()) {
    char* p = block.get();
    std::memcpy(p, before_bytes.data(), before);
    std::memcpy(p + before, range_bytes.data(), range);
    std::memcpy(p + before + range, after_bytes.data(), after);
  }
  const char* begin() const { return block.get() + before; }
  const char* end() const { return begin() + range; }
  const char* readable_end() const { return end() + after; }
};

// Every vector form and is_valid itself against the scalar reference, on one layout;
// `where` names the layout in failures.
void expect_all_agree(const Layout& l, const std::vector<Variant>& variants,
                      const std::string& where) {
  const bool reference = qm::utf8::is_valid_scalar(l.begin(), l.end());
  for (Variant v : variants) {
    ASSERT_EQ(qm::utf8::is_valid_with(v, l.begin(), l.end(), l.readable_end()), reference)
        << qm::utf8::variant_name(v) << ' ' << where;
  }
  ASSERT_EQ(qm::utf8::is_valid(l.begin(), l.end(), l.readable_end()), reference) << where;
}

TEST(Utf8RangeCheck, TheWidestFormIsChosen) {
  const auto variants = vector_variants();  // narrowest first
  EXPECT_EQ(qm::utf8::chosen_variant(), variants.empty() ? Variant::kScalar : variants.back());
}

// Each fault the table method tells apart, and well-formed characters at the edges of
// their ranges, with ASCII or multibyte text before them so that the case falls at every
// offset across 16-, 32- and 64-byte blocks, and that blocks before it are skipped as
// ASCII or judged. `before` lies in memory just before the range, `after` just past its
// end; neither may decide the answer.
TEST(Utf8RangeCheck, HandMadeCasesAtEveryOffsetMatchTheReference) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view before = "";
    std::string_view after = "";
  };
  const Case cases[] = {
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},
      {"\xee\x80\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      // too short: a lead followed by ASCII or by another lead
      {"\xc3"
       "a",
       false},
      {"\xe2\x82"
       "a",
       false},
      {"\xf0\x9f\x98"
       "a",
       false},
      {"\xc3\xc3\xa9", false},
      {"\xe2\xe2\x82\xac", false},
      {"\xf0\x9f\xf0\x9f\x98\x80", false},
      // too long: a continuation with no lead to belong to
      {"a\x80", false},
      {"\xc3\xa9\xbf", false},
      {"\xe2\x82\xac\x80", false},
      {"\xf0\x9f\x98\x80\x80", false},
      // overlong forms
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\x80", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      // encoded surrogates
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      // past U+10FFFF, or no lead at all
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xf7\xbf\xbf\xbf", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xff", false},
      {"\xfe\x80", false},
      // cut by the start of the range: its lead lies just before it
      {"\x82\xac", false, "\xe2"},
      {"\x9f\x98\x80", false, "\xf0"},
      {"\xa9", false, "\xc3"},
      // cut by the end of the range: the rest lies just past it
      {"\xc3", false, "", "\xa9"},
      {"\xe2\x82", false, "", "\xac"},
      {"\xe2", false, "", "\x82\xac"},
      {"\xf0\x9f\x98", false, "", "\x80"},
      {"\xf0\x9f", false, "", "\x98\x80"},
      {"\xf4", false, "", "\x8f\xbf\xbf"},
  };
  const auto variants = vector_variants();
  // Multibyte text of exactly n bytes, ending on a character boundary.
  auto multibyte = [](std::size_t n) {
    static constexpr std::string_view kChars[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                  "\xd0\xb6"};
    std::string out;
    for (std::size_t i = 0; out.size() + 4 <= n; ++i) out += kChars[i % 4];
    out.append(n - out.size(), 'a');
    return out;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qm::utf8::is_valid_scalar(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.valid)
        << testing::PrintToString(std::string(c.bytes));
    for (std::size_t offset = 0; offset <= 140; ++offset) {
      for (bool ascii_before : {true, false}) {
        const std::string lead_in = ascii_before ? std::string(offset, 'a') : multibyte(offset);
        // A case cut by the range's start must open it; one cut by its end must close it.
        const bool at_start = !c.before.empty(), at_end = !c.after.empty();
        for (std::size_t tail : {0, 1, 17, 70}) {
          if (at_end && tail != 0) continue;
          const std::string range =
              (at_start ? std::string() : lead_in) + std::string(c.bytes) + std::string(tail, 'z');
          const std::string before = at_start ? lead_in + std::string(c.before) : std::string();
          // Past the end: nothing, bytes that would continue a cut sequence, bytes that
          // would open one.
          for (const std::string& after :
               {std::string(c.after), std::string(c.after) + std::string(64, '\x80'),
                std::string(c.after) + std::string(64, '\xf4')}) {
            expect_all_agree(Layout(before, range, after), variants,
                             testing::PrintToString(std::string(c.bytes)) + " at " +
                                 std::to_string(offset) + (ascii_before ? " after ASCII" : "") +
                                 " tail " + std::to_string(tail) + " readable past end " +
                                 std::to_string(after.size()));
          }
        }
      }
    }
  }
}

// Text of ASCII runs and runs of characters of every length, with a few bytes changed
// at random, judged over random sub-ranges with random bytes readable past their end.
TEST(Utf8RangeCheck, RandomTextWithSingleByteChangesMatchesTheReference) {
  std::mt19937_64 rng(0x5EED'0716);
  auto below = [&rng](std::uint64_t n) { return rng() % n; };
  auto code_point = [&](int length) -> char32_t {
    switch (length) {
      case 2:
        return static_cast<char32_t>(0x80 + below(0x800 - 0x80));
      case 3: {
        char32_t cp;
        do cp = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
        while (cp >= 0xD800 && cp <= 0xDFFF);
        return cp;
      }
      default:
        return static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000));
    }
  };
  // Bytes where the faults sit: continuations at their edges, leads at theirs.
  static constexpr unsigned char kTelling[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                               0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED,
                                               0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  const auto variants = vector_variants();
  int valid = 0, invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t target = below(4) == 0 ? below(24) : below(320);
    while (text.size() < target) {
      if (below(3) == 0) {
        text.append(1 + below(70), static_cast<char>('!' + below(90)));
      } else {
        const int length = 2 + static_cast<int>(below(3));
        for (std::uint64_t n = 1 + below(24); n > 0; --n) {
          qm::utf8::append(code_point(below(4) == 0 ? 2 + static_cast<int>(below(3)) : length),
                           text);
        }
      }
    }
    for (std::uint64_t n = below(4); n > 0 && !text.empty(); --n) {
      text[below(text.size())] =
          static_cast<char>(below(2) ? kTelling[below(sizeof kTelling)] : below(256));
    }
    const std::size_t begin = text.empty() || below(2) ? 0 : below(text.size());
    const std::size_t end = below(2) ? text.size() : begin + below(text.size() - begin + 1);
    const std::size_t readable = end + below(text.size() - end + 1);
    const Layout l(std::string_view(text).substr(0, begin),
                   std::string_view(text).substr(begin, end - begin),
                   std::string_view(text).substr(end, readable - end));
    (qm::utf8::is_valid_scalar(l.begin(), l.end()) ? valid : invalid) += 1;
    expect_all_agree(l, variants, "round " + std::to_string(round));
  }
  // Both answers must be common for the comparison to mean anything.
  EXPECT_GT(valid, 4000);
  EXPECT_GT(invalid, 4000);
}

}  // namespace
