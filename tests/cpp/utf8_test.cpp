// The one UTF-8 decoder: its lead-byte ranges and the replacement of ill-formed bytes by
// maximal subparts, which file names and tokenizer names are shown with.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/utf8.h"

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
  for (const Case& c : {Case{"\x7f", 0x7F, 1}, Case{"\xc2\x80", 0x80, 2},
                        Case{"\xdf\xbf", 0x7FF, 2}, Case{"\xe0\xa0\x80", 0x800, 3},
                        Case{"\xed\x9f\xbf", 0xD7FF, 3}, Case{"\xee\x80\x80", 0xE000, 3},
                        Case{"\xf0\x90\x80\x80", 0x10000, 4},
                        Case{"\xf4\x8f\xbf\xbf", 0x10FFFF, 4}}) {
    const auto d = qm::utf8::decode(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_TRUE(d.valid) << c.length;
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    std::string out;
    qm::utf8::append(c.code_point, out);
    EXPECT_EQ(out, c.bytes);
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
           Case{"a\x80z", "a" + r + "z"},             // stray continuation
           Case{"\xc0\xaf", r + r},                   // overlong lead, then a stray byte
           Case{"\xe0\x80\x80", r + r + r},           // E0 needs A0..BF next
           Case{"\xed\xa0\x80", r + r + r},           // an encoded surrogate
           Case{"\xf4\x90\x80\x80", r + r + r + r},   // past U+10FFFF
           Case{"\xe2\x82", r},                       // cut by the end: one subpart
           Case{"\xe2\x82z", r + "z"},                // cut by an ASCII byte
           Case{"\xf0\x9f\x98", r},
           Case{"\xf5\x80", r + r},                   // no lead at all
           Case{"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9" + r + "\xc3\xa9"},
       }) {
    EXPECT_EQ(replaced(c.bytes), c.text);
    const char* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(qm::utf8::is_valid_scalar(c.bytes.data(), end), c.text == c.bytes);
  }
}

}  // namespace
