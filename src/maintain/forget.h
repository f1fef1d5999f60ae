// Forget sets: the ForgetSet bitmap of one tokenizer's token index, one bit per entry,
// set where the entry is revoked, handed to the caller and stored in a file of its
// choice. Nothing is logged and nothing in the data directory changes. Calling thread
// only.
#pragma once

#include <filesystem>
#include <string_view>

#include "store/token_index.h"
#include "util/error.h"

namespace qm::forget {

// From the token binary index when it opens and is fresh (bit i = parsed entry i);
// otherwise, also when the index fails to open (that failure is dropped), from the lines
// of the numbered files (bit i = non-empty line i). A tokenizer without any token index
// gives an empty set. Errors: the lines builder's (name refusal, listing, reading).
Result<ForgetSet> generate_forget_set(const std::filesystem::path& qm_dir,
                                      std::string_view tokenizer);

// Writes `bitmask` unchanged to `path` (created, or truncated in place when it exists;
// the parent is not created). No header, no length. Errors carry the OS reason alone.
Result<void> write_forget_set(const std::filesystem::path& path, std::string_view bitmask);

}  // namespace qm::forget
