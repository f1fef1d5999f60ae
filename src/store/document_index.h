// The document index: one line per tracked record in the document-index layer, keyed by
// the record's content hash. Writes append one line each; readers never fail on a bad
// line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "store/records.h"
#include "util/error.h"

namespace qm::document_index {

// Appends {"file","line_hash","revoked":false,"sources"} (canonical) to the shard named
// by the line hash as given. A hash without a valid shard name is refused first.
Result<void> index_document(const std::filesystem::path& qm_dir, std::string_view line_hash,
                            std::string_view file, const std::vector<std::string>& sources);

// The records of the hash's shard whose line_hash equals it byte for byte, in line order.
Result<std::vector<DocumentRecord>> lookup_document(const std::filesystem::path& qm_dir,
                                                    std::string_view line_hash);

// Every stored value of the layer's hex-named shards that reads as a DocumentRecord,
// whole (revoked and other members kept).
Result<std::vector<json::JsonValue>> read_all_documents(const std::filesystem::path& qm_dir);

}  // namespace qm::document_index
