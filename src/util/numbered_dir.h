// Directories of numbered files ("001", "002", ...): the token index's merged
// directories and the stores that merging writes into. A name counts as numbered when it
// is, whole, an unsigned 64-bit decimal number with at most one leading '+'; leading
// zeros carry no value, so "1", "001" and "+1" all read as 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::numbered {

// The number of a numbered name; nullopt for any other name.
std::optional<std::uint64_t> parse_numbered_name(std::string_view name);

// The name of a new numbered file: the number in decimal, zero-filled to three digits.
std::string numbered_file_name(std::uint64_t number);

struct NumberedFile {
  std::uint64_t number;
  std::filesystem::path path;
};

// The entries of `dir` with numbered names, of any kind (a directory with a numbered name
// is listed and fails whoever reads it), ascending by number; names of one number keep
// the listing order. A missing directory gives an empty list; a listing failure is the
// OS error.
Result<std::vector<NumberedFile>> list_numbered(const std::filesystem::path& dir);

// The number for the next new file of a directory whose numbered entries are `files`:
// one above the largest present, or 1 when there is none. Fails when the largest value
// of a u64 is in use already, since any other number could overwrite a file.
Result<std::uint64_t> next_number(const std::vector<NumberedFile>& files,
                                  const std::filesystem::path& dir);

// The failure of next_number, for callers that hand out several numbers in a row and
// run past the largest value: "no number is left for a new numbered file in <dir>: ...".
OpError numbers_exhausted(const std::filesystem::path& dir);

}  // namespace qm::numbered
