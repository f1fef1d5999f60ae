/*
 * Parses and makes numbered file names and picks the next free number: only entries whose whole
 * name is a decimal u64 are listed, sorted by number, and the next number is one above the
 * largest.
 */
#include "util/numbered_dir.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/fs.h"

namespace qm::numbered {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kLargestNumber = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::uint64_t> parse_numbered_name(std::string_view name) {
  // Only one '+' is removed, so "++1" fails the digit check.
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t number = 0;
  // from_chars takes any number of leading zeros; what is left must fit in 64 bits.
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), number);
  // A value over 2^64 - 1 gives result_out_of_range, so such a name reads as not numbered.
  if (err != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

std::string numbered_file_name(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Pads to three digits only: 7 gives "007", while 1234 stays "1234".
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

Result<std::vector<NumberedFile>> list_numbered(const std::filesystem::path& dir) {
  std::vector<NumberedFile> files;
  // When fs::is_dir is false the result is an empty list, not an error.
  if (!fs::is_dir(dir)) return files;
  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(listing.error());
  for (const fs::DirEntry& entry : *listing) {
    if (std::optional<std::uint64_t> number = parse_numbered_name(entry.name)) {
      files.push_back(NumberedFile{*number, entry.path});
    }
  }
  // Ascending by number; stable, so names of one number (1, 001, +1) keep listing order.
  std::stable_sort(files.begin(), files.end(), [](const NumberedFile& a, const NumberedFile& b) {
    return a.number < b.number;
  });
  return files;
}

OpError numbers_exhausted(const std::filesystem::path& dir) {
  return OpError("no number is left for a new numbered file in " + dir.string() +
                 ": the largest number, 18446744073709551615, is already in use");
}

Result<std::uint64_t> next_number(const std::vector<NumberedFile>& files,
                                  const std::filesystem::path& dir) {
  std::uint64_t largest = 0;
  for (const NumberedFile& file : files) largest = std::max(largest, file.number);
  // With no files largest stays 0, so the first number is 1; at the maximum, adding one would wrap
  // to 0.
  if (largest == kLargestNumber) return std::unexpected(numbers_exhausted(dir));
  return largest + 1;
}

}  // namespace qm::numbered
