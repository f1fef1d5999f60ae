/*
 * Whole-layer reads share one template walk that differs only in the name filter: hex shard names
 * for shard_iterate_all, every name for read_layer. The walk checks the layer, takes a missing
 * directory as empty, lists it and concatenates the jsonl_read result of each accepted regular
 * file. layer_files and list_files apply the same regular-file test without reading contents.
 */
#include "store/layer_read.h"
#include "store/layer_read_internal.h"

#include <iterator>
#include <utility>

#include "store/jsonl.h"
#include "store/layout.h"
#include "util/hex.h"

namespace qm::storage {

namespace {

// Reads every listed regular file of the layer that `keep(name)` accepts, in listing
// order.
template <class Keep>
Result<std::vector<json::JsonValue>> read_layer_files(const std::filesystem::path& qm_dir,
                                                      std::string_view layer, Keep&& keep) {
  if (auto checked = check_layer(layer); !checked) return std::unexpected(checked.error());
  std::vector<json::JsonValue> values;
  const std::filesystem::path dir = layer_dir(qm_dir, layer);
  // Anything that is not a directory, a missing path included, gives an empty list rather than an
  // error.
  if (!fs::is_dir(dir)) return values;
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  for (const auto& entry : *listing) {
    // The name filter is tried first, so is_regular runs only for names it accepts.
    if (!keep(entry.name) || !fs::is_regular(entry)) continue;
    auto read = jsonl_read(entry.path);
    // One unreadable file fails the whole call, and the values already gathered are dropped.
    if (!read) return std::unexpected(std::move(read.error()));
    // The first file's vector is taken whole by move; later files are moved in element by element
    // at the end, keeping file order.
    if (values.empty()) {
      values = std::move(*read);
    } else {
      values.insert(values.end(), std::make_move_iterator(read->begin()),
                    std::make_move_iterator(read->end()));
    }
  }
  return values;
}

}  // namespace


Result<std::vector<json::JsonValue>> shard_iterate_all(const std::filesystem::path& qm_dir,
                                                       std::string_view layer) {
  // "3f" and "A0" count as shards; "log", "g1" or "abc" do not.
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
  // Non-const entries let each path be moved out of the listing, which is not used afterwards.
  for (fs::DirEntry& entry : *listing) {
    if (fs::is_regular(entry)) files.push_back(std::move(entry.path));
  }
  return files;
}

std::vector<fs::DirEntry> list_files(const std::vector<fs::DirEntry>& listing) {
  std::vector<fs::DirEntry> files;
  for (const auto& entry : listing) {
    // Entries are copied, since the listing is borrowed const.
    if (fs::is_regular(entry)) files.push_back(entry);
  }
  return files;
}

}  // namespace qm::storage
