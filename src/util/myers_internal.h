// The diff engine over plain text lists and over interned ids, and its compaction step
// alone, beside myers.h: what the tests hold the engine's edge cases against and the
// benchmark times. Only tests and benchmarks include this header (and myers.cpp, which
// defines it); callers use the LineRef form in myers.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/myers.h"

namespace qm::myers {

// myers::diff (myers.h) over lists of std::string and of std::string_view.
std::vector<Op> diff(std::span<const std::string> old_lines, std::span<const std::string> new_lines,
                     Options options = {});
std::vector<Op> diff(std::span<const std::string_view> old_lines,
                     std::span<const std::string_view> new_lines, Options options = {});

// The same over lists already interned: equal numbers are equal lines.
std::vector<Op> diff_ids(std::span<const std::uint32_t> old_ids,
                         std::span<const std::uint32_t> new_ids, Options options = {});

// The compaction and merging alone, over an edit script given as marks: `old_changed[i]`
// is non-zero where old line i is deleted, `new_changed[j]` where new line j is inserted;
// the unmarked lines of the two lists, in order, must be equal pairs (the same number of
// them in each). What diff() does after its search.
std::vector<Op> compact_and_merge(std::span<const std::uint32_t> old_ids,
                                  std::span<const std::uint32_t> new_ids,
                                  std::vector<std::uint8_t> old_changed,
                                  std::vector<std::uint8_t> new_changed);

}  // namespace qm::myers
