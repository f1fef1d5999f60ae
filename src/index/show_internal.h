// The show queries' records collected into one list rather than handed over part by part,
// and the document-index scan beneath them, beside show.h. Only tests and benchmarks
// include this header (and show.cpp, which defines it); callers use show.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "index/show.h"
#include "store/records.h"
#include "util/error.h"

namespace qm::show {

// The records that show_by_author, show_by_section and show_by_license (show.h) hand to
// their sink, in the same order, as one list.
Result<std::vector<DocumentRecord>> show_by_author(const std::filesystem::path& qm_dir,
                                                   std::string_view author_name);
Result<std::vector<DocumentRecord>> show_by_section(const std::filesystem::path& qm_dir,
                                                    std::string_view section_hash);
Result<std::vector<DocumentRecord>> show_by_license(const std::filesystem::path& qm_dir,
                                                    std::string_view license);

// Every DocumentRecord of the document-index layer whose sources meet `section_hashes`,
// files in listing order, lines in file order; each record at most once, however many
// of its sources are in the set. Only regular files are read (not `revoked/`). A
// missing layer gives an empty list; a listing failure is the OS error.
Result<std::vector<DocumentRecord>> scan_document_index_for_sections(
    const std::filesystem::path& qm_dir, const std::vector<std::string>& section_hashes);

}  // namespace qm::show
