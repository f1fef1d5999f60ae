// The layer archives: append-only copies, under <qm_dir>/.qm/archive, of the records of
// the authors, sections and document-index layers whose "revoked" or "orphan" member is
// the JSON boolean true. A record goes to the file "<layer>.<first two characters of
// its key>" as its canonical text; nothing in the system reads these files back, and
// the layers themselves are left as they are, so every call archives the flagged
// records again. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace qm::layer_archive {

// Creates <qm_dir>/.qm/archive (with missing parents) and archives document-index by
// line_hash, sections by section_hash and authors by id, in that order. Returns the
// number of records appended; the first failure is returned, what was appended before
// it stays.
Result<std::uint64_t> archive_all_layers(const std::filesystem::path& qm_dir);

// Archives the flagged records of one layer into `archive_dir`: every regular file of
// <qm_dir>/.qm/<layer> whose name (as text) is exactly two bytes long is read, files in
// listing order and lines in file order. A flagged record whose key member is not a
// non-empty text, or whose key does not begin with a plain shard name (two whole
// characters, neither a separator nor a NUL, not ".."), is passed over: it names no
// archive file. A missing layer gives 0; a listing, read or append failure is returned.
Result<std::uint64_t> archive_flagged_records(const std::filesystem::path& qm_dir,
                                              const std::filesystem::path& archive_dir,
                                              std::string_view layer, std::string_view key_member);

}  // namespace qm::layer_archive
