// A whole file's raw lines (the binary-index rule of util/lines.h: split at LF, a
// trailing CR kept, runs of LF skipped, a last piece without LF a line) read by plain
// read() calls in pieces, into one buffer small enough to stay in the cache: the lines
// are parsed while their bytes are still there, where a read of the whole file first
// would write it all out to memory and bring it back. Each line comes with its offset in
// the file. The file opens by the rules of fs::open_whole_read; like fs::read_file, a
// file shrinking meanwhile yields fewer lines, never a fault.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace qm {

inline constexpr std::size_t kLineReadPiece = std::size_t{1} << 18;

// Calls fn(std::string_view line, std::uint64_t offset) for each raw line of the file at
// `path`, in order. False when the path's metadata cannot be read (a missing file above
// all); the system's error when it cannot be opened or read. `buffer` is scratch space
// that the caller may keep between calls; views die at the next call of fn.
template <class Fn>
Result<bool> for_each_raw_line_read(const std::filesystem::path& path, std::string& buffer,
                                    Fn&& fn) {
  Result<std::optional<fs::File>> opened = fs::open_whole_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  const int fd = (*opened)->fd();
  const auto grow = [&buffer](std::size_t size) {
    buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
  if (buffer.size() < kLineReadPiece) grow(kLineReadPiece);
  std::uint64_t base = 0;  // the file offset of buffer[0]
  std::size_t kept = 0;    // bytes of an unfinished line at the front of the buffer
  for (;;) {
    if (kept == buffer.size()) grow(buffer.size() * 2);  // a line longer than the buffer
    const ssize_t n = ::read(fd, buffer.data() + kept, buffer.size() - kept);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without a writer reads as empty
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const char* begin = buffer.data();
    const char* end = begin + kept + static_cast<std::size_t>(n);
    const char* p = begin;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) break;
      if (nl > p) fn(std::string_view(p, nl - p), base + static_cast<std::uint64_t>(p - begin));
      p = nl + 1;
    }
    kept = static_cast<std::size_t>(end - p);
    std::memmove(buffer.data(), p, kept);
    base += static_cast<std::uint64_t>(p - begin);
  }
  if (kept > 0) fn(std::string_view(buffer.data(), kept), base);
  return true;
}

}  // namespace qm
