// Tracking a record: its content hash goes into the document index and, with a token
// count, into the token index. Above both indexes; the two writes are separate appends,
// so a failure of the second leaves the first in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"

namespace qm::track {

// Hashes `record`, indexes it, and appends a token count only when both `token_count`
// and `tokenizer` are given. Returns the line hash. A tokenizer name that can only be
// refused is refused before anything is written.
Result<std::string> track(const std::filesystem::path& qm_dir, const json::JsonValue& record,
                          std::string_view file, const std::vector<std::string>& sources,
                          std::optional<std::uint64_t> token_count,
                          const std::optional<std::string>& tokenizer);

}  // namespace qm::track
