// Sections: registering a source path with its authors, contributors, licence and year
// as a Section line in the sections layer, keyed by the content hash of those five.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "util/error.h"

namespace qm::sections {

// The content hash of {"authors","contributors","license","path","year"}.
std::string section_hash(std::string_view path, const std::vector<std::string>& authors,
                         const std::vector<std::string>& contributors, std::string_view license,
                         std::string_view year);

// Appends the Section line (declaration order) to its shard; the layer is not created.
Result<Section> register_section(const std::filesystem::path& qm_dir, std::string_view path,
                                 const std::vector<std::string>& authors,
                                 const std::vector<std::string>& contributors,
                                 std::string_view license, std::string_view year);

}  // namespace qm::sections
