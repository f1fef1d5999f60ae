// The parallel scan over the files of a layer, shared by the author query, the show
// queries and the purges' readers, and the byte prefilter that lets a scan parse only
// the lines that can match. Each file is one task on the process-wide pool; its bytes
// are read with read() into a buffer that the worker thread keeps for its next file, so
// no map is made per file and another process truncating a file cannot fault the scan.
// The callbacks run on worker threads and must not touch Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/lines.h"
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

// As scan_files, for the files a lookup named rather than a whole layer: a missing file
// reads as empty, but the first file in the order of `files` that cannot be opened or
// read fails the whole scan with its error. Each file is filtered as it is read, so the
// scan holds one file per thread however many files are named.
template <class R, class Fn>
Result<std::vector<R>> scan_files_or_fail(const std::vector<std::filesystem::path>& files,
                                          Fn&& fn) {
  std::vector<Result<R>> parts =
      parallel_map<Result<R>>(files.size(), [&](std::size_t i) -> Result<R> {
        Result<std::string_view> bytes = read_into_thread_buffer_or_fail(files[i]);
        if (!bytes) {
          trim_thread_buffer();  // a read that failed part-way may have grown it
          return std::unexpected(std::move(bytes.error()));
        }
        R result = fn(*bytes);
        trim_thread_buffer();
        return result;
      });
  std::vector<R> out;
  out.reserve(parts.size());
  for (Result<R>& part : parts) {
    if (!part) return std::unexpected(std::move(part.error()));
    out.push_back(std::move(*part));
  }
  return out;
}

// `"value"`, the form in which a string value stands in a line that has no escapes;
// nullopt when the value itself needs escaping in JSON (a quote, a backslash or a byte
// below 0x20), since then no plain byte search can find it.
std::optional<std::string> quoted_needle(std::string_view value);

// Finds, before any parsing, the lines of one buffer that can hold at least one of the
// needles. A line without a backslash holds every string's bytes verbatim, so it can
// only match when it contains a needle; a line with a backslash may spell a value with
// escapes and is always a candidate. No line that would match is ever ruled out. With
// no needles every line is a candidate. Needles must not hold a line feed or a carriage
// return. The buffer is searched as a whole, once per hit, so the many lines between
// hits cost a comparison each.
class LinePrefilter {
 public:
  LinePrefilter(std::string_view data, std::vector<std::string> needles);

  // `line` must be a view into the buffer, and lines must be asked about in order.
  bool candidate(std::string_view line);

  // Calls fn(line) for exactly the lines for_each_jsonl_line gives that candidate()
  // accepts, in order, looking only at the bytes around each hit: the lines between
  // hits are never split. Instead of candidate(), not beside it.
  template <class Fn>
  void for_each_candidate(Fn&& fn);

 private:
  std::size_t find_from(std::size_t needle, std::size_t from) const;
  std::size_t find_backslash(std::size_t from) const;
  // The offset of the first needle or backslash hit, or the buffer's size.
  std::size_t next_hit() const;
  // Moves every hit that starts before `end` to its next one at or after it.
  void pass(std::size_t end);

  std::string_view data_;
  std::vector<std::string> needles_;
  std::vector<std::size_t> hits_;  // per needle: offset of its next hit, or the size
  std::size_t backslash_ = 0;      // offset of the next backslash, or the buffer's size
};

template <class Fn>
void LinePrefilter::for_each_candidate(Fn&& fn) {
  // An empty needle is found everywhere: every line is a candidate.
  if (needles_.empty() || std::ranges::any_of(needles_, &std::string::empty)) {
    for_each_jsonl_line(data_, fn);
    return;
  }
  const char* const base = data_.data();
  const std::size_t size = data_.size();
  std::size_t cursor = 0;  // everything before it has been passed over or given
  for (std::size_t hit = next_hit(); hit < size; hit = next_hit()) {
    // The hit's line runs from the byte after the line feed before it, which lies at or
    // after the cursor, to the next line feed. No needle and no backslash is a line
    // feed or a carriage return, so the line is not empty and its CR is not the hit.
    const void* before = ::memrchr(base + cursor, '\n', hit - cursor);
    const std::size_t start =
        before ? static_cast<std::size_t>(static_cast<const char*>(before) - base) + 1 : cursor;
    const void* after = std::memchr(base + hit, '\n', size - hit);
    const std::size_t stop =
        after ? static_cast<std::size_t>(static_cast<const char*>(after) - base) : size;
    std::size_t length = stop - start;
    if (base[stop - 1] == '\r') --length;
    fn(std::string_view(base + start, length));
    cursor = after ? stop + 1 : size;
    pass(cursor);
  }
}

}  // namespace qm::scan
