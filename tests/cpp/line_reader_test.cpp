// The piecewise line reader against the whole-buffer splitter: the same lines at the same
// offsets, wherever the pieces happen to cut the file.
#include "util/line_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "util/lines.h"

namespace qm {
namespace {

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// Writes the bytes to a file and reads them piece by piece, recording each line with its byte
// offset. whole() gives the reference from the in-memory splitter, with offsets taken as pointer
// differences from the buffer start.
class LineReader : public testing::TempDirTest {
 protected:
  Lines read(const std::string& bytes) {
    put(dir_ / "f", bytes);
    Lines out;
    // The reader reuses scratch_ across calls, so a read must not depend on what an earlier read
    // left in it.
    Result<bool> done = for_each_raw_line_read(dir_ / "f", scratch_,
                                               [&](std::string_view line, std::uint64_t offset) {
                                                 out.emplace_back(offset, std::string(line));
                                               });
    // true means the file existed and was read to its end.
    EXPECT_TRUE(done.has_value() && *done);
    return out;
  }
  static Lines whole(const std::string& bytes) {
    Lines out;
    for_each_raw_line(bytes, [&](std::string_view line) {
      out.emplace_back(static_cast<std::uint64_t>(line.data() - bytes.data()), std::string(line));
    });
    return out;
  }
  std::string scratch_;
};

// The cases sit around the piece size. In one, a line ends exactly at a piece boundary ((piece -
// 1) x plus LF is piece bytes). Others have a line three pieces long, and a CRLF whose CR is the
// first byte after the first piece (10 + 1 + (piece - 11) = piece).
TEST_F(LineReader, GivesTheLinesOfTheWholeFileWhereverPiecesEnd) {
  const std::size_t piece = kLineReadPiece;
  const std::vector<std::string> files{
      "",
      "\n\n\n",
      "a",
      "a\r\nb\n\n\nc\r",
      std::string(piece - 1, 'x') + "\n" + "tail",
      std::string(piece, 'x') + "\n" + "tail\n",
      std::string(piece - 1, 'x') + "\n\n\ny\n",
      std::string(3 * piece + 5, 'L') + "\nshort\n" + std::string(piece, 'M'),
      std::string(10, 'a') + "\n" + std::string(piece - 11, 'b') + "\r\n" + std::string(7, 'c'),
  };
  for (const std::string& bytes : files) {
    EXPECT_EQ(read(bytes), whole(bytes)) << bytes.size() << " bytes";
  }
  // Many short lines of varying length, so that pieces cut lines at every position.
  std::string many;
  // Line lengths cycle from 1 to 97 over at least three pieces, so piece ends fall at every
  // position within a line.
  for (int i = 0; many.size() < 3 * piece; ++i)
    many += std::string(1 + i % 97, 'a' + i % 26) + "\n";
  EXPECT_EQ(read(many), whole(many));
}

TEST_F(LineReader, MissingFileIsFalseAndDirectoryAnError) {
  std::string scratch;
  // The callback fails the test if it is called, so a missing file must produce no lines.
  const auto none = [](std::string_view, std::uint64_t) { ADD_FAILURE(); };
  Result<bool> missing = for_each_raw_line_read(dir_ / "absent", scratch, none);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  // A directory is an error and not an empty success.
  EXPECT_FALSE(for_each_raw_line_read(dir_, scratch, none).has_value());
}

}  // namespace
}  // namespace qm
