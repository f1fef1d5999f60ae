// The .qm data directory: its layout, every name in it and the temporary names of the
// store's rewrites, the path rules, the shard rule, JSON Lines reading and appending,
// whole-layer readers and init. Every function runs on the calling thread (or a worker,
// for the readers), opens what it needs and closes it before it returns; nothing locks,
// caches or flushes. Paths are joined, never normalised.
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
#include "util/mmap.h"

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
// "<layer>.", which the shard name of a flagged record's key follows in the name of the
// layer archive that takes it.
std::string layer_archive_prefix(std::string_view layer);

// The shard name of a key: its first two bytes, which must form whole characters (two
// one-byte characters or one two-byte character) and must make a plain file name (not
// "." or "..", no '/', '\\' or NUL). Fails with an OpError naming the key otherwise.
Result<std::string> shard_name(std::string_view key);
// <qm_dir>/.qm/<layer>/<shard name of key>, after check_layer. Touches no file.
Result<std::filesystem::path> shard_path(const std::filesystem::path& qm_dir,
                                         std::string_view layer, std::string_view key);

// The lines of `data` by the JSON Lines rule, as views into it, in order.
std::vector<std::string_view> collect_lines(std::string_view data);

// Every line of the file that parses, in line order; a missing or empty file gives an
// empty list; an open or read failure is the OS error. The file is read, not mapped, so a
// file truncated meanwhile by another process gives fewer lines, never a fault.
Result<std::vector<json::JsonValue>> jsonl_read(const std::filesystem::path& path);
// Like jsonl_read, for a rewrite of the file: the file stays open in `kept` (nullopt when
// missing) and `read_to` is how far it was read, for fs::follow_appends once the new copy
// is in place.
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

// Every parsable line of every shard of the layer whose name is exactly two hex digits
// (either case), files in listing order. A missing layer gives an empty list; the first
// listing or read failure ends the call.
Result<std::vector<json::JsonValue>> shard_iterate_all(const std::filesystem::path& qm_dir,
                                                       std::string_view layer);
// The same walk over every regular file of the layer, whatever its name.
Result<std::vector<json::JsonValue>> read_layer(const std::filesystem::path& root,
                                                std::string_view layer);

// Every regular file of the layer (links followed), whatever its name, in listing order:
// what the parallel scans read. A missing layer gives an empty list; a listing failure
// is the OS error.
Result<std::vector<std::filesystem::path>> layer_files(const std::filesystem::path& qm_dir,
                                                       std::string_view layer);

// Appends `line` (ending in a line feed) to the shard of `key` in `layer` with
// fs::append_line. A key without a shard name is refused before anything is touched;
// the layer directory is not created; an open or write failure is the OS error alone.
Result<void> append_to_shard(const std::filesystem::path& qm_dir, std::string_view layer,
                             std::string_view key, std::string_view line);

// The subdirectory of a layer that holds the temporary files of its rewrites. Every
// reader of a layer takes only the regular files directly inside it, so a temporary left
// by a killed rewrite is never read as a shard; and lying inside the layer's own
// directory, it is on the shard's file system, so the rename stays atomic even when the
// layer is a link to another file system.
inline constexpr std::string_view kRewriteDir = ".tmp";

// Replaces files directly inside one layer directory (shards) whole: each through a
// temporary of the call's own in the layer's kRewriteDir subdirectory, named after the
// file with a suffix no other call uses (fs::replace_file_with), then a rename onto the
// file, which keeps the old file's permission bits, owner and group as that does. The
// subdirectory is made when missing (again, a few times, when another rewriter removes it
// meanwhile) and removed, once empty, when the rewriter goes. Temporaries of other calls,
// live or left by killed ones, are never touched. On failure the file is left as it was
// and the temporary is removed; the error is the OS's reason alone.
class LayerRewriter {
 public:
  explicit LayerRewriter(const std::filesystem::path& layer_dir);
  ~LayerRewriter();
  LayerRewriter(const LayerRewriter&) = delete;
  LayerRewriter& operator=(const LayerRewriter&) = delete;

  Result<void> replace(std::string_view name, std::string_view bytes);

 private:
  std::filesystem::path temp_dir_;
};

// One file's rewrite through a LayerRewriter of its directory.
Result<void> replace_layer_file(const std::filesystem::path& file, std::string_view bytes);

// The name the temporary file a purge writes begins with (fs::replace_file_with adds the
// call's own suffix): beside the data file, its extension replaced by "tmp" (the
// extension follows the last dot unless that dot starts the name; a name without one gets
// ".tmp"), or ".tmp" appended when the extension already reads "tmp" in any letter case,
// so that it never names the data file itself.
std::filesystem::path purge_temp_path(const std::filesystem::path& data_file);

// The store's other whole-file rewrites (a numbered token file that a token revocation
// rewrites or a merge of stores adds, a tokenizer's binary index) go through
// fs::replace_file, whose temporaries beside the target begin with ".<name>.tmp", fs's own
// rule (fs::default_temp_path).

// The entries of an opened listing that are regular files (links followed), in order.
std::vector<fs::DirEntry> list_files(const std::vector<fs::DirEntry>& listing);

// Lays out <qm_dir>/.qm: the four layers (with missing parents) and an empty log.
Result<void> init(const std::filesystem::path& qm_dir);

// The context wrappers: a successful open passes through; a failure gets the message
// naming the path as its outermost message, the OS error kept as its cause.
Result<fs::File> open_for_write_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_for_append_context(Result<fs::File> opened,
                                         const std::filesystem::path& path);
Result<fs::File> create_context(Result<fs::File> opened, const std::filesystem::path& path);
Result<fs::File> open_shard_context(Result<fs::File> opened, const std::filesystem::path& path);

}  // namespace qm::storage
