// The .qm data directory's layout: every name in it (layers, the log, the indexes, the
// token index's files, the archives and their names, the temporaries of the store's
// rewrites), the path rules, the shard rule and init. Builds paths without touching a
// file, except init. Paths are joined, never normalised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::storage {

inline constexpr std::string_view kDataDir = ".qm";
inline constexpr std::string_view kAuthorsLayer = "authors";
inline constexpr std::string_view kSectionsLayer = "sections";
inline constexpr std::string_view kDocumentIndexLayer = "document-index";
inline constexpr std::string_view kIndexLayer = "index";
// The operation log, directly inside .qm.
inline constexpr std::string_view kLogFile = "log";

// Refuses, with an OpError naming it, a layer with a "." or ".." component (split at
// '/'), which would name a directory outside the layers. Every function below that
// takes a layer from a caller checks it before it touches any file.
Result<void> check_layer(std::string_view layer);

// <qm_dir>/.qm
std::filesystem::path data_dir(const std::filesystem::path& qm_dir);
// <qm_dir>/.qm/<layer>, the layer joined as a name: an absolute layer ("/tmp/out") stays
// inside (<qm_dir>/.qm/tmp/out) and "a/b" keeps its meaning as components. Does not
// check the layer.
std::filesystem::path layer_dir(const std::filesystem::path& qm_dir, std::string_view layer);
// <qm_dir>/.qm/log
std::filesystem::path log_path(const std::filesystem::path& qm_dir);
// The name clean renames an oversized log to, directly inside .qm; a second rotation
// replaces it.
inline constexpr std::string_view kRotatedLogFile = "log.1";
// <qm_dir>/.qm/log.1
std::filesystem::path rotated_log_path(const std::filesystem::path& qm_dir);
// The host's directory of split output, directly inside .qm, which clean may empty.
inline constexpr std::string_view kSplitDir = "split";
// <qm_dir>/.qm/split
std::filesystem::path split_dir(const std::filesystem::path& qm_dir);
// The host's per-process document index files directly inside .qm begin so; clean folds
// them into the document-index layer.
inline constexpr std::string_view kDocidxPrefix = "docidx.";
// <qm_dir>/.qm/document-index/revoked/all: the lines the host has revoked, which the
// purges read.
std::filesystem::path revoked_all_path(const std::filesystem::path& qm_dir);
// The binary index of the source keys, directly inside .qm.
inline constexpr std::string_view kBinaryIndexFile = "index.bin";
// <qm_dir>/.qm/index.bin
std::filesystem::path index_bin_path(const std::filesystem::path& qm_dir);

// The token index's names directly inside .qm all begin so: the per-process files
// "token-index.<tokenizer>.<pid>", the merged directory "token-index.<tokenizer>/" of
// numbered files and the binary index "token-index.<tokenizer>.bin".
inline constexpr std::string_view kTokenIndexPrefix = "token-index.";
// What follows "token-index.<tokenizer>" in the name of the tokenizer's binary index.
inline constexpr std::string_view kTokenBinSuffix = ".bin";
// "token-index.<tokenizer>", the merged directory's name.
std::string token_merged_dir_name(std::string_view tokenizer);
// <qm_dir>/.qm/token-index.<tokenizer>, the tokenizer joined as given (callers check it).
std::filesystem::path token_merged_dir(const std::filesystem::path& qm_dir,
                                       std::string_view tokenizer);
// <qm_dir>/.qm/token-index.<tokenizer>.<pid>, the pid in decimal.
std::filesystem::path token_pid_file(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer, long pid);
// <qm_dir>/.qm/token-index.<tokenizer>.bin
std::filesystem::path token_bin_path(const std::filesystem::path& qm_dir,
                                     std::string_view tokenizer);
// "archive", directly inside .qm: the purge archives ("purge.<stamp>") and the layer
// archives of clean ("<layer>.<xx>"), whose names never meet.
inline constexpr std::string_view kArchiveDir = "archive";
// <qm_dir>/.qm/archive
std::filesystem::path archive_dir(const std::filesystem::path& qm_dir);
// Every purge archive's name begins so; the stamp follows.
inline constexpr std::string_view kPurgeArchivePrefix = "purge.";
// "purge.<stamp>", the name of the purge archive of the second `stamp` names.
std::string purge_archive_name(std::string_view stamp);
// "<layer>.<shard>", the name of the layer archive that takes the flagged records of
// `layer` whose key has the shard name `shard`.
std::string layer_archive_name(std::string_view layer, std::string_view shard);

// Whether `name` is a shard name of the keys this system computes, two hex digits in
// either case: only such files count as shards where a whole layer is walked by name.
bool is_hex_shard_name(std::string_view name);

// The shard name of a key: its first two bytes, which must form whole characters (two
// one-byte characters or one two-byte character) and must make a plain file name (not
// "." or "..", no '/', '\\' or NUL). Fails with an OpError naming the key otherwise.
Result<std::string> shard_name(std::string_view key);
// The shard name of a key whose first byte is `byte` in the layers whose keys are
// content hashes, as index.bin refers to shards: two lowercase hex digits.
std::string shard_name_of_byte(std::uint8_t byte);
// <qm_dir>/.qm/<layer>/<shard name of key>, after check_layer. Touches no file.
Result<std::filesystem::path> shard_path(const std::filesystem::path& qm_dir,
                                         std::string_view layer, std::string_view key);

// The subdirectory of a layer that holds the temporary files of its rewrites. Every
// reader of a layer takes only the regular files directly inside it, so a temporary left
// by a killed rewrite is never read as a shard; and lying inside the layer's own
// directory, it is on the shard's file system, so the rename stays atomic even when the
// layer is a link to another file system.
inline constexpr std::string_view kRewriteDir = ".tmp";

// The name the temporary file a purge writes begins with (fs::replace_file_with adds the
// call's own suffix): beside the data file, its extension replaced by "tmp" (the
// extension follows the last dot unless that dot starts the name; a name without one gets
// ".tmp"), or ".tmp" appended when the extension already reads "tmp" in any letter case,
// so that it never names the data file itself.
std::filesystem::path purge_temp_path(const std::filesystem::path& data_file);

// <layer_dir>/<kRewriteDir>
std::filesystem::path layer_rewrite_dir(const std::filesystem::path& layer_dir);
// The name the temporaries of a layer's rewrite of its file `name` begin with (the seam
// adds the call's own suffix): <layer_dir>/<kRewriteDir>/<name>.
std::filesystem::path layer_rewrite_temp_path(const std::filesystem::path& layer_dir,
                                              std::string_view name);

// The name the temporaries of the store's other whole-file rewrites begin with (a
// numbered token file that a token revocation rewrites or a merge of stores adds, a
// tokenizer's binary index): ".<name>.tmp" beside the file.
std::filesystem::path rewrite_temp_path(const std::filesystem::path& file);

// Lays out <qm_dir>/.qm: the four layers (with missing parents) and an empty log.
Result<void> init(const std::filesystem::path& qm_dir);

}  // namespace qm::storage
