// Whole-layer readers: every parsable line of a layer's shards (the two-hex-digit names,
// or every regular file), the regular files a parallel scan reads, and the regular
// files of a listing. Files in listing order; the first listing or read failure ends
// a sequential read.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"
#include "util/fs.h"

namespace qm::storage {

// Every parsable line of every shard of the layer whose name is exactly two hex digits
// (either case), files in listing order. A missing layer gives an empty list; the first
// listing or read failure ends the call.
Result<std::vector<json::JsonValue>> shard_iterate_all(const std::filesystem::path& qm_dir,
                                                       std::string_view layer);

// Every regular file of the layer (links followed), whatever its name, in listing order:
// what the parallel scans read. A missing layer gives an empty list; a listing failure
// is the OS error.
Result<std::vector<std::filesystem::path>> layer_files(const std::filesystem::path& qm_dir,
                                                       std::string_view layer);

// The entries of an opened listing that are regular files (links followed), in order.
std::vector<fs::DirEntry> list_files(const std::vector<fs::DirEntry>& listing);

}  // namespace qm::storage
