// Purges: removing from a caller's JSON Lines data file every line whose content hash
// belongs to a revoked source, after archiving those lines (purge_archive.h) so that
// purge_reverse can restore them. The two purges differ only in how they find the
// revoked line hashes; both then hash every line on the worker pool, archive, write the
// kept lines to a temporary file beside the data file and rename it over the data file,
// which keeps its permission bits (and its owner and group where the process may set
// them); a data file given through a symbolic link is the file the link names. The
// archive and the temporary file are written block by block as the pool finishes
// blocks, in file order. The layers are only read. Everything but the keep test (and the
// archive text of the lines it purges) runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/error.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace qm::purge {

struct PurgeResult {
  std::uint64_t purged = 0;    // lines removed (dry run: see the functions)
  std::uint64_t kept = 0;      // lines written back (dry run: 0)
  std::uint64_t archived = 0;  // archive records written: purged, or 0 (dry run: 0)
};

// The revoked line hashes as they were collected (texts, compared whole with a line's
// content hash) and, for the keep test, the digests of those that can equal one: only
// 64 lowercase hex digits can. Digests are looked up with a per-process random seed.
class RevokedLines {
 public:
  void insert(std::string_view line_hash);
  void insert(std::string&& line_hash);
  // Room for `count` texts in all, so that a large set is not rehashed as it grows.
  void reserve(std::size_t count);
  bool empty() const { return texts_.empty(); }
  // Distinct texts collected.
  std::size_t size() const { return texts_.size(); }
  bool contains(const Digest& digest) const { return digests_.contains(digest); }

 private:
  struct SeededHash {
    std::size_t operator()(const Digest& digest) const;
  };
  std::unordered_set<std::string> texts_;
  std::unordered_set<Digest, SeededHash> digests_;
};

// The keep test of one data line: false (purge) exactly when the line parses as one JSON
// value (whitespace around it allowed) whose content hash is in `revoked`, or, for a
// line holding a float that the float rule reads inexactly (digest_json_text's
// *drifts), one of its drift_digests (hash.h) is. A line that does not parse is always kept.
// Thread-safe; reads `revoked` only.
bool line_keep_flag(std::string_view line, const RevokedLines& revoked);
// line_keep_flag of each of `lines`, appended to `keep`; faster per line than one call
// each (digest_json_texts).
void line_keep_flags(std::span<const std::string_view> lines, const RevokedLines& revoked,
                     std::vector<std::uint8_t>& keep);

// The data file's lines by the JSON Lines rule (one trailing CR dropped, empty pieces
// skipped), as views into `text`, each with its keep flag, computed on the worker pool.
// Lines come in file order whatever the scheduling.
struct KeepFlags {
  std::vector<std::string_view> lines;
  std::vector<std::uint8_t> keep;  // 1 keeps lines[i]
};
KeepFlags compute_keep_flags(std::string_view text, const RevokedLines& revoked);

// The lines whose flag is 0, in line order.
std::vector<std::string_view> collect_purged_lines(const KeepFlags& flags);

// "data file not found: {}" with the data file's text as the caller gave it.
OpError data_file_not_found(std::string_view data_file);

// Revoked lines: those of .qm/document-index/revoked/all and those of the document-index
// records naming a section whose `revoked` is true. A dry run reads only revoked/all and
// returns (its line count, 0, 0). A real purge fails with "data file not found: {}" when
// the data file is missing or empty (after the set is built); it then archives, rewrites
// (every line ends in one LF; CRs before LFs and empty lines go) and logs "purge"
// "purged {n} lines from {data_file}". A failure after the archive was written and
// before the data file is replaced takes the archive records back out and leaves the
// data file as it was, without a temporary file.
Result<PurgeResult> purge_revoked(const std::filesystem::path& qm_dir, std::string_view data_file,
                                  bool dry_run);

// The same purge for the sections of every author named `author_name`, found through
// index.bin. Fails with "author '{}' is not revoked. Revoke first with `qm revoke
// --author '{}'` before purging." when no author of that name is revoked, and with
// "binary index not found, run `qm index build` first" without index.bin. A dry run
// returns (distinct line hashes found, 0, 0). The log detail reads "purged {n} lines from
// {data_file} (indexed, author={name})".
Result<PurgeResult> purge_by_author_indexd(const std::filesystem::path& qm_dir,
                                           std::string_view author_name, std::string_view data_file,
                                           bool dry_run);

}  // namespace qm::purge
