#include "store/layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>

#include "util/fs.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace qm::storage {

namespace {

// One message for every caller that derives a shard from a key, so that a refusal reads
// the same whichever function made it.
constexpr std::string_view kNoShardName = "key '{}' has no valid shard name";
constexpr std::string_view kRelativeLayer = "layer '{}' has a '.' or '..' component";

// The name made of `parts` in order.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string name;
  for (const std::string_view part : parts) name += part;
  return name;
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
  return joined({kTokenIndexPrefix, tokenizer});
}

std::filesystem::path token_merged_dir(const std::filesystem::path& qm_dir,
                                       std::string_view tokenizer) {
  return data_dir(qm_dir) / token_merged_dir_name(tokenizer);
}

std::filesystem::path token_pid_file(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer, long pid) {
  return data_dir(qm_dir) / joined({kTokenIndexPrefix, tokenizer, ".", std::to_string(pid)});
}

std::filesystem::path token_bin_path(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer) {
  return data_dir(qm_dir) / joined({kTokenIndexPrefix, tokenizer, kTokenBinSuffix});
}

std::filesystem::path archive_dir(const std::filesystem::path& qm_dir) {
  return data_dir(qm_dir) / kArchiveDir;
}

std::string purge_archive_name(std::string_view stamp) {
  return joined({kPurgeArchivePrefix, stamp});
}

std::string layer_archive_name(std::string_view layer, std::string_view shard) {
  return joined({layer, ".", shard});
}

bool is_hex_shard_name(std::string_view name) {
  return name.size() == 2 && is_hex_digit(name[0]) && is_hex_digit(name[1]);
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

std::string shard_name_of_byte(std::uint8_t byte) {
  const std::array<std::uint8_t, 1> bytes{byte};
  return to_hex(bytes);
}

Result<std::filesystem::path> shard_path(const std::filesystem::path& qm_dir,
                                         std::string_view layer, std::string_view key) {
  if (auto checked = check_layer(layer); !checked) return std::unexpected(checked.error());
  auto name = shard_name(key);
  if (!name) return std::unexpected(std::move(name.error()));
  return layer_dir(qm_dir, layer) / *name;
}

std::filesystem::path layer_rewrite_dir(const std::filesystem::path& layer_dir) {
  return layer_dir / kRewriteDir;
}

std::filesystem::path layer_rewrite_temp_path(const std::filesystem::path& layer_dir,
                                              std::string_view name) {
  return layer_rewrite_dir(layer_dir) / name;
}

std::filesystem::path rewrite_temp_path(const std::filesystem::path& file) {
  return file.parent_path() / joined({".", file.filename().string(), ".tmp"});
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

Result<void> init(const std::filesystem::path& qm_dir) {
  const auto base = data_dir(qm_dir);
  for (const auto layer : {kAuthorsLayer, kSectionsLayer, kDocumentIndexLayer, kIndexLayer}) {
    if (auto made = fs::create_dirs(base / layer); !made) return made;
  }
  // An existing log is emptied on purpose: init starts a fresh history over whatever
  // data the directory already holds.
  return fs::write_file(log_path(qm_dir), "");
}

}  // namespace qm::storage
