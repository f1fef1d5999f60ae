/*
 * Registers a source path with its authors, contributors, licence and year as a Section line in
 * the sections layer. The Section is keyed by the content hash of those five values, and that hash
 * also picks the shard the line is appended to. section_hash is public, so callers can compute the
 * key without writing anything. register_section returns the Section it stored, or the append's
 * error unchanged.
 */
#include "store/sections.h"

#include "json/value.h"
#include "store/hash.h"
#include "store/jsonl.h"
#include "store/layout.h"
#include "util/fs.h"

namespace qm::sections {
namespace {

// Builds a JSON array of strings in the caller's order.
json::JsonValue text_array(const std::vector<std::string>& items) {
  json::Array array;
  array.reserve(items.size());
  for (const std::string& item : items) array.push_back(json::JsonValue::string(item));
  return json::JsonValue::array(std::move(array));
}

}  // namespace

std::string section_hash(std::string_view path, const std::vector<std::string>& authors,
                         const std::vector<std::string>& contributors, std::string_view license,
                         std::string_view year) {
  // The hashed object carries the five values only, never the hash itself; lists keep the
  // caller's order, so reordered authors make another section.
  json::JsonValue identity = json::JsonValue::object({
      {"authors", text_array(authors)},
      {"contributors", text_array(contributors)},
      {"license", json::JsonValue::string(std::string(license))},
      {"path", json::JsonValue::string(std::string(path))},
      {"year", json::JsonValue::string(std::string(year))},
  });
  return compute_hash(identity);
}

Result<Section> register_section(const std::filesystem::path& qm_dir, std::string_view path,
                                 const std::vector<std::string>& authors,
                                 const std::vector<std::string>& contributors,
                                 std::string_view license, std::string_view year) {
  // The hash is computed before the record is built, so the stored line carries the same hash that
  // chooses its shard.
  Section section{section_hash(path, authors, contributors, license, year),
                  std::string(path),
                  authors,
                  contributors,
                  std::string(license),
                  std::string(year)};
  std::string line = section_to_json(section);
  // The line feed keeps the shard one record per line.
  line += '\n';
  if (Result<void> appended =
          storage::append_to_shard(qm_dir, storage::kSectionsLayer, section.section_hash, line);
      !appended) {
    // The append's error is forwarded with no added message.
    return std::unexpected(appended.error());
  }
  return section;
}

}  // namespace qm::sections
