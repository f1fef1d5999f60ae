#include "index.h"

namespace qm::index {

Result<BuildCounts> build_index(const std::filesystem::path&) { return fail("not built yet"); }

std::vector<binary_index::IndexRef> parse_shard_refs(const std::vector<json::JsonValue>&) {
  return {};
}

}  // namespace qm::index
