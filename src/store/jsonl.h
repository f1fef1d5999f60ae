// JSON Lines files of the store and of callers: the lines of a buffer by the JSON Lines
// rule, reading a file's parsable lines (whole, kept open for a rewrite, or filtered by
// byte patterns), and appending one value or one line to a file or a shard. Files are
// read with read(), never mapped, so one truncated meanwhile by another process gives
// fewer lines, never a fault; every append is one write of whole lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"
#include "util/fs.h"

namespace qm::storage {

// The lines of `data` by the JSON Lines rule, as views into it, in order.
std::vector<std::string_view> collect_lines(std::string_view data);

// Every line of the file that parses, in line order; a missing or empty file gives an
// empty list; an open or read failure is the OS error. The file is read, not mapped, so a
// file truncated meanwhile by another process gives fewer lines, never a fault.
Result<std::vector<json::JsonValue>> jsonl_read(const std::filesystem::path& path);
// Like jsonl_read, for a rewrite of the file: the file stays open in `kept` (nullopt when
// missing) and `read_to` is how far it was read, for fs::follow_appends once the new copy
// is in place. A last line still being written is waited for (fs::read_file_kept).
Result<std::vector<json::JsonValue>> jsonl_read_kept(const std::filesystem::path& path,
                                                     std::optional<fs::File>& kept,
                                                     std::uint64_t& read_to);
// Like jsonl_read, but only lines holding at least one of `patterns` (tried in order)
// are parsed. An empty pattern is refused before the file is read.
Result<std::vector<json::JsonValue>> jsonl_read_filtered(const std::filesystem::path& path,
                                                         const std::vector<std::string>& patterns);
// Appends the canonical text of `value` and one LF in one write; creates the file, never
// its directory.
Result<void> jsonl_append(const std::filesystem::path& path, const json::JsonValue& value);

// Appends `line` (ending in a line feed) to the shard of `key` in `layer` with
// fs::append_line. A key without a shard name is refused before anything is touched;
// the layer directory is not created; an open or write failure is the OS error alone.
Result<void> append_to_shard(const std::filesystem::path& qm_dir, std::string_view layer,
                             std::string_view key, std::string_view line);

}  // namespace qm::storage
