// Authors: the id rule, appending an Author to its shard of the authors layer, and the
// query by name and/or e-mail (a direct shard lookup when both are given, otherwise a
// parallel scan of every file of the layer on the worker pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "util/error.h"

namespace qm::authors {

// The content hash of {"email":email,"name":name}. Pure.
std::string author_id(std::string_view name, std::string_view email);

// Appends {"id","name","email","revoked":false} to the id's shard; the layer directory
// is not created. An open failure reads "opening shard {path}".
Result<Author> author_add(const std::filesystem::path& qm_dir, std::string_view name,
                          std::string_view email);

// The stored authors matching the given name and/or e-mail (all when neither is given),
// byte for byte, revoked ones and duplicates included. With both given, only the id's
// shard is read (lines in order; an open or read failure is the OS error); otherwise
// every regular file of the layer is scanned on the worker pool and the results come in
// listing order. A missing layer or shard gives an empty list.
Result<std::vector<Author>> author_query(const std::filesystem::path& qm_dir,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& email);

}  // namespace qm::authors
