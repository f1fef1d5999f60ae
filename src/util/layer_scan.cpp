#include "util/layer_scan.h"

#include <string>

#include "util/fs.h"

namespace qm::scan {
namespace {

// One per worker thread, reused across the files that thread reads.
thread_local std::string t_buffer;

}  // namespace

std::optional<std::string_view> read_into_thread_buffer(const std::filesystem::path& path) {
  Result<bool> read = fs::read_file(path, t_buffer);
  if (!read || !*read) return std::nullopt;
  return std::string_view(t_buffer);
}

Result<std::string_view> read_into_thread_buffer_or_fail(const std::filesystem::path& path) {
  // A missing file leaves the buffer empty.
  Result<bool> read = fs::read_file(path, t_buffer);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::string_view(t_buffer);
}

void trim_thread_buffer(std::size_t keep) {
  if (t_buffer.capacity() > keep) std::string().swap(t_buffer);
}

}  // namespace qm::scan
