// A file read in blocks that end at line feeds, for readers that turn each line into
// something larger than its text (Python objects) and need not hold the whole file at
// once. The file is read with plain read() calls, never mapped, so a file truncated
// meanwhile by another process gives fewer bytes, never a fault. Runs on the calling
// thread; the buffer is its own and is freed when the call returns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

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
