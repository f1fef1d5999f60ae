// The messages that name a store file an open failed on, wrapped around the OS error.
#pragma once

#include <filesystem>

#include "util/error.h"
#include "util/fs.h"

namespace qm::storage {

// The context wrappers: a successful open passes through; a failure gets the message
// naming the path as its outermost message, the OS error kept as its cause.
Result<fs::File> open_for_write_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_for_append_context(Result<fs::File> opened,
                                         const std::filesystem::path& path);
Result<fs::File> create_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_shard_context(Result<fs::File> opened, const std::filesystem::path& path);

}  // namespace qm::storage
