// Purges: removing from a caller's JSON Lines data file every line whose content hash
// belongs to a revoked source, after archiving those lines (purge_archive.h) so that
// purge_reverse can restore them. The two purges differ only in how they find the
// revoked line hashes; both then hash every line on the worker pool, archive, write the
// kept lines to a temporary file of the call's own beside the data file (its name begins
// with storage::purge_temp_path's; concurrent purges never share one) and rename it over
// the data file, which keeps its permission bits (and its owner and group where the
// process may set them); a data file given through a symbolic link is the file the link
// names. The archive and the temporary file are written block by block as the pool
// finishes blocks, in file order. The layers are only read. Everything but the keep test (and the
// archive text of the lines it purges) runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace qm::purge {

struct PurgeResult {
  std::uint64_t purged = 0;    // lines removed (dry run: see the functions)
  std::uint64_t kept = 0;      // lines written back (dry run: 0)
  std::uint64_t archived = 0;  // archive records written: purged, or 0 (dry run: 0)
};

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
