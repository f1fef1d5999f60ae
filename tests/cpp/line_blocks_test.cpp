// The cut of a buffer into blocks of whole lines: where the blocks end, and that the
// lines of the blocks are the lines of the whole, wherever the cut falls.
#include "util/line_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/lines.h"

namespace qm {
namespace {

// Copies the views into strings so that EXPECT_EQ can compare and print them against the expected
// blocks.
std::vector<std::string> texts_of(const std::vector<std::string_view>& blocks) {
  return {blocks.begin(), blocks.end()};
}

// A block runs to just after the first LF at an index of at least block_bytes within the block, or
// to the end of the text if there is no such LF. For "ab\ncd\nef\n" by 3, the LF at index 2 is too
// early, so the block ends after the LF at index 5 as "ab\ncd\n". By 2, the first LF already
// qualifies and every line becomes its own block.
TEST(CutLineBlocks, EndsJustAfterTheFirstLineFeedPastTheSize) {
  struct Case {
    std::string text;
    std::size_t block_bytes;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases{
      {"", 4, {}},
      {"abc", 4, {"abc"}},
      {"abcd", 4, {"abcd"}},
      {"abcd\n", 4, {"abcd\n"}},
      {"abcd\nef", 4, {"abcd\n", "ef"}},
      {"ab\ncd\nef\n", 4, {"ab\ncd\n", "ef\n"}},
      {"ab\ncd\nef\n", 3, {"ab\ncd\n", "ef\n"}},
      {"ab\ncd\nef\n", 2, {"ab\n", "cd\n", "ef\n"}},
      {"a\n\n\nb", 0, {"a\n", "\n", "\n", "b"}},
      {"\n\n", 1, {"\n\n"}},
      {"a long line\nb\n", 2, {"a long line\n", "b\n"}},
      {"x\r\ny\r\n", 100, {"x\r\ny\r\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts_of(cut_line_blocks(c.text, c.block_bytes)), c.blocks)
        << '"' << c.text << "\" by " << c.block_bytes;
  }
}

TEST(CutLineBlocks, BlocksHoldTheLinesOfTheWholeInOrder) {
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) {
    text += std::string(static_cast<std::size_t>(i % 53), static_cast<char>('a' + i % 26));
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  text += "last without a line feed";
  std::vector<std::string> whole;
  for_each_jsonl_line(text, [&](std::string_view line) { whole.emplace_back(line); });
  for (const std::size_t block_bytes : {0, 1, 17, 64, 1000, 100000}) {
    const std::vector<std::string_view> blocks = cut_line_blocks(text, block_bytes);
    std::vector<std::string> lines;
    const char* at = text.data();
    for (const std::string_view block : blocks) {
      // Each block must start where the previous one ended, so the blocks cover the text without
      // gaps or copies.
      EXPECT_EQ(block.data(), at) << "blocks are contiguous views, by " << block_bytes;
      at = block.data() + block.size();
      // Only the last block may end without an LF, and only when the text itself does.
      if (at != text.data() + text.size()) {
        EXPECT_EQ(block.back(), '\n');
      }
      for_each_jsonl_line(block, [&](std::string_view line) { lines.emplace_back(line); });
    }
    EXPECT_EQ(at, text.data() + text.size());
    // Splitting each block into lines must give exactly the lines of the whole text, so no cut may
    // fall inside a line or split a CRLF.
    EXPECT_EQ(lines, whole) << "by " << block_bytes;
  }
}

}  // namespace
}  // namespace qm
