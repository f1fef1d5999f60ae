// Blocks of whole lines, each ending at a line feed, so that splitting every block by
// lines gives exactly the lines of the whole: a buffer cut into such blocks as views, for
// work handed to the pool block by block, and a file read in them, for readers that turn
// each line into something larger than its text (Python objects) and need not hold the
// whole file at once. The file is read with plain read() calls, never mapped, so a file
// truncated meanwhile by another process gives fewer bytes, never a fault. Both run on the
// calling thread; the read buffer is the call's own and is freed when it returns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm {

// `text` cut into blocks, as views into it in order: a block ends just after the first
// line feed at or past `block_bytes` bytes from its start, or with the text when none
// follows, so each holds at least one whole line however long. No block for an empty text.
std::vector<std::string_view> cut_line_blocks(std::string_view text, std::size_t block_bytes);

}  // namespace qm

namespace qm::fs {

// Reads `path` as read_file does (false when its metadata cannot be read, a missing file
// above all; an error when it cannot be opened or read, "Is a directory" for a
// directory, "<path> is not a regular file" for a FIFO or a device) and passes its bytes to `fn` in
// order, in blocks: every block but the last ends with a line feed and the last holds
// what follows the final one, so splitting each block by lines gives exactly the lines
// of the whole file. A block holds at least one whole line, however long. `fn` returns
// false to stop reading (the call then returns true). A read failure midway is returned
// as the error after the blocks before it were passed; a caller that must not give a
// partial result drops what it made of them.
Result<bool> read_line_blocks(const std::filesystem::path& path,
                              const std::function<bool(std::string_view)>& fn,
                              std::size_t block_bytes = std::size_t{1} << 20);

}  // namespace qm::fs
