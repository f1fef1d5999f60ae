// The walk of shard_iterate_all over every regular file of a layer, whatever its name,
// beside layer_read.h, for the tests that hold the two walks to their rules (the merge
// reads a layer's files as bytes itself). Only tests include this header (and
// layer_read.cpp, which defines it).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"

namespace qm::storage {

Result<std::vector<json::JsonValue>> read_layer(const std::filesystem::path& root,
                                                std::string_view layer);

}  // namespace qm::storage
