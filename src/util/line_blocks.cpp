#include "util/line_blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/fs.h"

namespace qm {

std::vector<std::string_view> cut_line_blocks(std::string_view text, std::size_t block_bytes) {
  std::vector<std::string_view> blocks;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.size();
    if (block_bytes < text.size() - start) {
      const std::size_t from = start + block_bytes;
      const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
      if (nl != nullptr) {
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      }
    }
    blocks.push_back(text.substr(start, end - start));
    start = end;
  }
  return blocks;
}

}  // namespace qm

namespace qm::fs {

Result<bool> read_line_blocks(const std::filesystem::path& path,
                              const std::function<bool(std::string_view)>& fn,
                              std::size_t block_bytes) {
  Result<std::optional<File>> opened = open_whole_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  const int fd = (*opened)->fd();

  std::string buffer(block_bytes > 0 ? block_bytes : 1, '\0');
  std::size_t used = 0;  // bytes in the buffer; none of them is a line feed after a pass
  for (;;) {
    // A line longer than the buffer makes it grow until the line fits.
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const std::size_t fresh = used;
    used += static_cast<std::size_t>(n);
    // Only the bytes just read can hold a line feed.
    const void* last = ::memrchr(buffer.data() + fresh, '\n', used - fresh);
    if (last == nullptr) continue;
    const std::size_t cut =
        static_cast<std::size_t>(static_cast<const char*>(last) - buffer.data()) + 1;
    if (!fn(std::string_view(buffer.data(), cut))) return true;
    std::memmove(buffer.data(), buffer.data() + cut, used - cut);
    used -= cut;
  }
  if (used > 0) fn(std::string_view(buffer.data(), used));
  return true;
}

}  // namespace qm::fs
