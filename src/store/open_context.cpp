/*
 * Passes a successful open through untouched and, on failure, puts a message naming the path on
 * top of the OS error, which stays as its cause. Each public wrapper differs only in its message
 * template.
 */
#include "store/open_context.h"

#include <string_view>
#include <utility>

namespace qm::storage {

namespace {

Result<fs::File> wrap_open(Result<fs::File> opened, std::string_view templ,
                           const std::filesystem::path& path) {
  if (opened) return opened;
  // The path's text fills the template's one {} placeholder; for example, "opening shard {}" with
  // /a/b becomes "opening shard /a/b".
  return std::unexpected(context(std::move(opened.error()), fill(templ, {path.string()})));
}

}  // namespace

Result<fs::File> open_for_write_context(Result<fs::File> opened,
                                        const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {} for write", path);
}

Result<fs::File> open_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {}", path);
}

Result<fs::File> open_for_append_context(Result<fs::File> opened,
                                         const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {} for append", path);
}

Result<fs::File> create_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "creating {}", path);
}

Result<fs::File> open_shard_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening shard {}", path);
}

}  // namespace qm::storage
