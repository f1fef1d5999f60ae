// Revocation: flipping the `revoked` flag of a section's records, of the records of every
// author of a name, and of the token-index entries that come from those authors'
// sections. Every flip is a toggle (a boolean is negated, anything else becomes true),
// so the same call twice restores the flags; `reverse` only picks the log word. Shards
// are rewritten whole through a temporary file, records as sorted-key compact lines.
// Runs on the calling thread (author_query scans on the pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace qm::revoke {

// Toggles every record of .qm/sections/<first two characters of section_hash> whose
// `section_hash` is the argument byte for byte, rewrites the shard when one matched,
// and logs "revoke_section" (or "revoke_reverse_section") "{hash} ({n} sections
// toggled)" whenever the shard exists, also with n = 0. A hash that names no shard
// (shorter than two bytes, cut inside a character, holding '/', '\\', NUL or "..") and
// a missing shard give 0 with nothing written or logged.
Result<std::uint64_t> revoke_section(const std::filesystem::path& qm_dir,
                                     std::string_view section_hash, bool reverse);

// Toggles the records of each distinct id among the authors named `author_name` (one
// pass per id, so an author stored twice has both records flipped once), rewriting each
// id's shard, then logs "revoke_author" (or "revoke_reverse_author") "{name} ({n} authors
// toggled)". No author of that name: 0, nothing written or logged. An id whose shard is
// missing or unnamable is passed over. Shards rewritten before a failure stay rewritten.
Result<std::uint64_t> revoke_by_author(const std::filesystem::path& qm_dir,
                                       std::string_view author_name, bool reverse);

// Toggles the entries of `tokenizer`'s token index whose sources name a section listing
// an author named `author_name`: in the token binary index alone when it opens and is
// fresh (only hashes of 64 hex digits are looked up there), else in the numbered files.
// Logs "revoke_token" (or "revoke_reverse_token") "{name} tokenizer={t} count={n}".
// No author, or no section listing one: 0, no token file opened, nothing logged.
Result<std::uint64_t> revoke_by_author_token(const std::filesystem::path& qm_dir,
                                             std::string_view author_name,
                                             std::string_view tokenizer, bool reverse);

}  // namespace qm::revoke
