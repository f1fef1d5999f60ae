// The parallel scan over the files of a layer, shared by the author query, the show
// queries and the purges' readers. Each file is one task on the process-wide pool; its
// bytes are read with read() into a buffer that the worker thread keeps for its next file,
// so no map is made per file and another process truncating a file cannot fault the scan.
// The callbacks run on worker threads and must not touch Python. What a scan may skip
// before parsing is the prefilter's (prefilter.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/pool.h"

namespace qm::scan {

// The bytes of `path` in this thread's reusable buffer, valid until the same thread
// reads its next file; nullopt when the file cannot be opened or read (missing,
// unreadable, a directory). An empty file gives an empty view.
std::optional<std::string_view> read_into_thread_buffer(const std::filesystem::path& path);

// The bytes of `path` in this thread's reusable buffer, as read_into_thread_buffer, for a
// reader that must not pass over a failure: a missing file gives an empty view, a file
// that exists but cannot be opened or read gives its error.
Result<std::string_view> read_into_thread_buffer_or_fail(const std::filesystem::path& path);

// Gives the buffer of this thread back to the allocator when it has grown past `keep`
// bytes, so one large file does not pin its size for the life of the pool.
void trim_thread_buffer(std::size_t keep = std::size_t{1} << 22);

// Runs `fn(std::string_view bytes) -> R` for every file on the pool and returns the
// results in the order of `files`. A file that cannot be read contributes R{} and is not
// reported: one unreadable file must not sink a scan of a whole layer. `bytes` is valid
// only during the call.
template <class R, class Fn>
std::vector<R> scan_files(const std::vector<std::filesystem::path>& files, Fn&& fn) {
  return parallel_map<R>(files.size(), [&](std::size_t i) -> R {
    std::optional<std::string_view> bytes = read_into_thread_buffer(files[i]);
    R result = bytes ? fn(*bytes) : R{};
    trim_thread_buffer();
    return result;
  });
}

// `fn(bytes)` of the bytes of one file a lookup named, read into this thread's buffer (a
// missing file reads as empty; one that cannot be opened or read gives its error). Read
// rather than mapped, so a file truncated meanwhile by another process cannot fault the
// reader. `bytes` is valid only during the call.
template <class Fn>
auto read_named_file(const std::filesystem::path& file, Fn&& fn)
    -> Result<decltype(fn(std::string_view()))> {
  Result<std::string_view> bytes = read_into_thread_buffer_or_fail(file);
  if (!bytes) {
    trim_thread_buffer();  // a read that failed part-way may have grown it
    return std::unexpected(std::move(bytes.error()));
  }
  auto result = fn(*bytes);
  trim_thread_buffer();
  return result;
}

// As scan_files, for the files a lookup named rather than a whole layer: a missing file
// reads as empty, but the first file in the order of `files` that cannot be opened or
// read fails the whole scan with its error. Each file is filtered as it is read, so the
// scan holds one file per thread however many files are named.
template <class R, class Fn>
Result<std::vector<R>> scan_files_or_fail(const std::vector<std::filesystem::path>& files,
                                          Fn&& fn) {
  return all_or_first_error(parallel_map<Result<R>>(
      files.size(), [&](std::size_t i) -> Result<R> { return read_named_file(files[i], fn); }));
}

}  // namespace qm::scan
