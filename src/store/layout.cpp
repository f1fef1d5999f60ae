#include "store/storage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "util/hex.h"
#include "util/lines.h"
#include "util/prefilter.h"
#include "util/utf8.h"

namespace qm::storage {

namespace {

// One message for every caller that derives a shard from a key, so that a refusal reads
// the same whichever function made it.
constexpr std::string_view kNoShardName = "key '{}' has no valid shard name";
constexpr std::string_view kEmptyPattern = "search pattern {} is empty";
constexpr std::string_view kRelativeLayer = "layer '{}' has a '.' or '..' component";

// The shard names of the keys this system computes are two hex digits; only those
// count as shards when a whole layer is walked.
bool is_hex_shard_name(std::string_view name) {
  return name.size() == 2 && is_hex_digit(name[0]) && is_hex_digit(name[1]);
}

void parse_into(std::string_view line, std::vector<json::JsonValue>& out) {
  // Unparsable lines are skipped without report: a half-written last line of another
  // process's append reads as one of them.
  if (auto value = json::parse(line); value) out.push_back(std::move(*value));
}

// Reads every listed regular file of the layer that `keep(name)` accepts, in listing
// order.
template <class Keep>
Result<std::vector<json::JsonValue>> read_layer_files(const std::filesystem::path& qm_dir,
                                                      std::string_view layer, Keep&& keep) {
  if (auto checked = check_layer(layer); !checked) return std::unexpected(checked.error());
  std::vector<json::JsonValue> values;
  const std::filesystem::path dir = layer_dir(qm_dir, layer);
  if (!fs::is_dir(dir)) return values;
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (const auto& entry : *listing) {
    if (!keep(entry.name) || !fs::is_regular(entry)) continue;
    auto read = jsonl_read(entry.path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (values.empty()) {
      values = std::move(*read);
    } else {
      values.insert(values.end(), std::make_move_iterator(read->begin()),
                    std::make_move_iterator(read->end()));
    }
  }
  return values;
}

Result<fs::File> wrap_open(Result<fs::File> opened, std::string_view templ,
                           const std::filesystem::path& path) {
  if (opened) return opened;
  return std::unexpected(context(std::move(opened.error()), fill(templ, {path.string()})));
}

}  // namespace

Result<void> check_layer(std::string_view layer) {
  // A "." or ".." component would lead the path out of .qm, or name .qm itself.
  for (std::size_t from = 0; from <= layer.size();) {
    std::size_t to = layer.find('/', from);
    if (to == std::string_view::npos) to = layer.size();
    const std::string_view component = layer.substr(from, to - from);
    if (component == "." || component == "..") return fail(fill(kRelativeLayer, {layer}));
    from = to + 1;
  }
  return {};
}

std::filesystem::path data_dir(const std::filesystem::path& qm_dir) { return qm_dir / kDataDir; }

std::filesystem::path layer_dir(const std::filesystem::path& qm_dir, std::string_view layer) {
  // Joined as a name: the path operator would let an absolute layer replace the root, so
  // a leading separator is dropped and the layer stays below .qm ("a/b" keeps its
  // meaning as components; check_layer refuses "..").
  return data_dir(qm_dir) / std::filesystem::path(layer).relative_path();
}

std::filesystem::path log_path(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kLogFile;
}

std::filesystem::path rotated_log_path(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kRotatedLogFile;
}

std::filesystem::path split_dir(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kSplitDir;
}

std::filesystem::path revoked_all_path(const std::filesystem::path& qm_dir) {
  return layer_dir(qm_dir, kDocumentIndexLayer) / "revoked" / "all";
}

std::filesystem::path index_bin_path(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kBinaryIndexFile;
}

std::string token_merged_dir_name(std::string_view tokenizer) {
  std::string name(kTokenIndexPrefix);
  name += tokenizer;
  return name;
}

std::filesystem::path token_merged_dir(const std::filesystem::path& qm_dir,
                                       std::string_view tokenizer) {
  return data_dir(qm_dir) / token_merged_dir_name(tokenizer);
}

std::filesystem::path token_pid_file(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer, long pid) {
  std::string name = token_merged_dir_name(tokenizer);
  name += '.';
  name += std::to_string(pid);
  return data_dir(qm_dir) / name;
}

std::filesystem::path token_bin_path(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer) {
  std::string name = token_merged_dir_name(tokenizer);
  name += kTokenBinSuffix;
  return data_dir(qm_dir) / name;
}

std::filesystem::path archive_dir(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kArchiveDir;
}

std::string layer_archive_prefix(std::string_view layer) {
  std::string prefix(layer);
  prefix += '.';
  return prefix;
}

Result<std::string> shard_name(std::string_view key) {
  if (key.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(key[0]);
    const auto b1 = static_cast<unsigned char>(key[1]);
    // Two one-byte characters, or one two-byte character: the cut after two bytes must
    // fall between characters.
    const utf8::Decoded first = utf8::decode(key.data(), key.data() + key.size());
    const bool two_ascii = first.valid && first.length == 1 && b1 < 0x80;
    const bool one_two_byte = first.valid && first.length == 2;
    if (two_ascii) {
      // The name becomes a path component: a separator, a NUL or ".." would name a file
      // outside the layer (or none at all).
      const bool plain = b0 != '/' && b1 != '/' && b0 != '\\' && b1 != '\\' && b0 != 0 && b1 != 0 &&
                         key.substr(0, 2) != "..";
      if (plain) return std::string(key.substr(0, 2));
    } else if (one_two_byte) {
      return std::string(key.substr(0, 2));
    }
  }
  return fail(fill(kNoShardName, {key}));
}

Result<std::filesystem::path> shard_path(const std::filesystem::path& qm_dir,
                                         std::string_view layer, std::string_view key) {
  if (auto checked = check_layer(layer); !checked) return std::unexpected(checked.error());
  auto name = shard_name(key);
  if (!name) return std::unexpected(std::move(name.error()));
  return layer_dir(qm_dir, layer) / *name;
}

std::vector<std::string_view> collect_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  for_each_jsonl_line(data, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

Result<std::vector<json::JsonValue>> jsonl_read(const std::filesystem::path& path) {
  std::optional<fs::File> unused;
  std::uint64_t read_to = 0;
  return jsonl_read_kept(path, unused, read_to);
}

Result<std::vector<json::JsonValue>> jsonl_read_kept(const std::filesystem::path& path,
                                                     std::optional<fs::File>& kept,
                                                     std::uint64_t& read_to) {
  std::string bytes;
  auto read = fs::read_file_kept(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  kept = std::move(*read);
  read_to = bytes.size();
  std::vector<json::JsonValue> values;
  for_each_jsonl_line(bytes, [&](std::string_view line) { parse_into(line, values); });
  return values;
}

Result<std::vector<json::JsonValue>> jsonl_read_filtered(const std::filesystem::path& path,
                                                         const std::vector<std::string>& patterns) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) return fail(fill(kEmptyPattern, {std::to_string(i)}));
  }
  std::string bytes;
  auto read = fs::read_file(path, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<json::JsonValue> values;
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
  line += '\n';
  return fs::append_line(path, line);
}

Result<std::vector<json::JsonValue>> shard_iterate_all(const std::filesystem::path& qm_dir,
                                                       std::string_view layer) {
  return read_layer_files(qm_dir, layer, is_hex_shard_name);
}

Result<std::vector<json::JsonValue>> read_layer(const std::filesystem::path& root,
                                                std::string_view layer) {
  return read_layer_files(root, layer, [](std::string_view) { return true; });
}

Result<std::vector<std::filesystem::path>> layer_files(const std::filesystem::path& qm_dir,
                                                       std::string_view layer) {
  if (auto checked = check_layer(layer); !checked) return std::unexpected(checked.error());
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = layer_dir(qm_dir, layer);
  if (!fs::is_dir(dir)) return files;
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (fs::DirEntry& entry : *listing) {
    if (fs::is_regular(entry)) files.push_back(std::move(entry.path));
  }
  return files;
}

Result<void> append_to_shard(const std::filesystem::path& qm_dir, std::string_view layer,
                             std::string_view key, std::string_view line) {
  auto shard = shard_path(qm_dir, layer, key);
  if (!shard) return std::unexpected(std::move(shard.error()));
  return fs::append_line(*shard, line);
}

LayerRewriter::LayerRewriter(const std::filesystem::path& layer_dir)
    : temp_dir_(layer_dir / kRewriteDir) {}

LayerRewriter::~LayerRewriter() {
  // Left in place while another rewrite's temporary (or a stale one) is in it.
  (void)fs::remove_empty_dir(temp_dir_);
}

Result<void> LayerRewriter::replace(std::string_view name, std::string_view bytes) {
  const std::filesystem::path file = temp_dir_.parent_path() / name;
  const std::filesystem::path temp = temp_dir_ / name;
  const auto write = [bytes](fs::BufferedWriter& out) { return out.write(bytes); };
  // The directory is made when the temporary could not be created for want of it (the
  // seam's ENOENT). A rewriter in another process removes it once it looks empty, which
  // may happen between its making here and the temporary's creation in it, and another
  // may make it between the failure and the look here; so the rewrite is retried, the
  // directory made when missing, a few times.
  static const std::string missing = os_error(ENOENT).display();
  constexpr int kAttempts = 8;
  Result<void> replaced = fs::replace_file_with(file, write, temp);
  for (int attempt = 1; attempt <= kAttempts && !replaced && replaced.error().display() == missing;
       ++attempt) {
    if (Result<void> made = fs::create_dir(temp_dir_); !made) {
      // Between another mkdir's "exists" and its look at what exists, the directory may
      // go again: only the last attempt reports it.
      if (attempt == kAttempts) return made;
      continue;
    }
    replaced = fs::replace_file_with(file, write, temp);
  }
  return replaced;
}

Result<void> replace_layer_file(const std::filesystem::path& file, std::string_view bytes) {
  LayerRewriter rewriter(file.parent_path());
  return rewriter.replace(file.filename().string(), bytes);
}

std::filesystem::path purge_temp_path(const std::filesystem::path& data_file) {
  const std::string name = data_file.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string temp;
  if (dot == std::string::npos || dot == 0) {
    temp = name + ".tmp";
  } else {
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    temp = extension == "tmp" ? name + ".tmp" : name.substr(0, dot) + ".tmp";
  }
  return data_file.parent_path() / temp;
}

std::vector<fs::DirEntry> list_files(const std::vector<fs::DirEntry>& listing) {
  std::vector<fs::DirEntry> files;
  for (const auto& entry : listing) {
    if (fs::is_regular(entry)) files.push_back(entry);
  }
  return files;
}

Result<void> init(const std::filesystem::path& qm_dir) {
  const auto base = data_dir(qm_dir);
  for (const auto layer : {kAuthorsLayer, kSectionsLayer, kDocumentIndexLayer, kIndexLayer}) {
    if (auto made = fs::create_dirs(base / layer); !made) return made;
  }
  // An existing log is emptied on purpose: init starts a fresh history over whatever
  // data the directory already holds.
  return fs::write_file(log_path(qm_dir), "");
}

Result<fs::File> open_for_write_context(Result<fs::File> opened,
                                        const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {} for write", path);
}

Result<fs::File> open_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {}", path);
}

Result<fs::File> open_for_append_context(Result<fs::File> opened,
                                         const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening {} for append", path);
}

Result<fs::File> create_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "creating {}", path);
}

Result<fs::File> open_shard_context(Result<fs::File> opened, const std::filesystem::path& path) {
  return wrap_open(std::move(opened), "opening shard {}", path);
}

}  // namespace qm::storage
