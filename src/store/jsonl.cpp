/*
 * Reads a file's bytes whole, splits them with for_each_jsonl_line and keeps each line that
 * parses, in line order. The kept variant also hands back the open file and the byte count read.
 * The filtered variant checks every pattern before reading and parses only lines that hold one.
 * Appends go through fs::append_line, after building the line or resolving the shard path.
 */
#include "store/jsonl.h"

#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "store/layout.h"
#include "util/lines.h"
#include "util/prefilter.h"

namespace qm::storage {

namespace {

void parse_into(std::string_view line, std::vector<json::JsonValue>& out) {
  // Unparsable lines are skipped without report: a half-written last line of another
  // process's append reads as one of them.
  if (auto value = json::parse(line); value) out.push_back(std::move(*value));
}

// Every line of `bytes` that parses, in line order.
std::vector<json::JsonValue> parsed_lines(std::string_view bytes) {
  std::vector<json::JsonValue> values;
  // The lambda captures `values` by reference, so every parsed line lands in the one vector
  // returned.
  for_each_jsonl_line(bytes, [&](std::string_view line) { parse_into(line, values); });
  return values;
}

// Filled with the pattern's index: patterns {"a", ""} fail naming pattern 1.
constexpr std::string_view kEmptyPattern = "search pattern {} is empty";

}  // namespace

// The views point into `data`, so they stay valid only while the caller's buffer lives.
std::vector<std::string_view> collect_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  for_each_jsonl_line(data, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

Result<std::vector<json::JsonValue>> jsonl_read(const std::filesystem::path& path) {
  std::string bytes;
  auto read = fs::read_file(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return parsed_lines(bytes);
}

Result<std::vector<json::JsonValue>> jsonl_read_kept(const std::filesystem::path& path,
                                                     std::optional<fs::File>& kept,
                                                     std::uint64_t& read_to) {
  std::string bytes;
  auto read = fs::read_file_kept(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // `kept` and `read_to` are set only on success; on a read failure both keep the caller's values.
  kept = std::move(*read);
  // Counts every byte read, including a trailing line that failed to parse, so a later follow from
  // here starts after it.
  read_to = bytes.size();
  return parsed_lines(bytes);
}

Result<std::vector<json::JsonValue>> jsonl_read_filtered(const std::filesystem::path& path,
                                                         const std::vector<std::string>& patterns) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Checked before the read, so an empty pattern is reported even when the file is missing or
    // unreadable.
    if (patterns[i].empty()) return fail(fill(kEmptyPattern, {std::to_string(i)}));
  }
  std::string bytes;
  auto read = fs::read_file(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<json::JsonValue> values;
  // No patterns can match no line, so the result is empty; this comes after the read, so a read
  // failure still surfaces.
  if (patterns.empty()) return values;
  for_each_jsonl_line(bytes, [&](std::string_view line) {
    // The byte search is cheap next to a parse, so only lines that can match are parsed.
    if (scan::holds_any(line, patterns)) parse_into(line, values);
  });
  return values;
}

Result<void> jsonl_append(const std::filesystem::path& path, const json::JsonValue& value) {
  std::string line;
  json::write(value, line);
  // The LF is added here so the text and its terminator go out in the single append_line call.
  line += '\n';
  return fs::append_line(path, line);
}

Result<void> append_to_shard(const std::filesystem::path& qm_dir, std::string_view layer,
                             std::string_view key, std::string_view line) {
  auto shard = shard_path(qm_dir, layer, key);
  // A layer with a "." or ".." component or a key without a shard name fails here, before
  // append_line opens anything.
  if (!shard) return std::unexpected(std::move(shard.error()));
  return fs::append_line(*shard, line);
}

}  // namespace qm::storage
