#include "maintain/layer_archive.h"

#include <string>

#include "json/canonical.h"
#include "json/member_scan.h"
#include "store/layout.h"
#include "util/fs.h"
#include "util/line_batches.h"
#include "util/lines.h"
#include "util/prefilter.h"

namespace qm::layer_archive {

namespace {

// A flagged record holds the literal true (the value of "revoked" or "orphan"), and a
// literal is never escaped, so lines without these bytes cannot be flagged and need no
// parse. Most records of a layer are not flagged.
constexpr std::string_view kTrue = "true";

enum Slot : int { kRevoked = 0, kOrphan = 1, kKey = 2 };

}  // namespace

Result<std::uint64_t> archive_flagged_records(const std::filesystem::path& qm_dir,
                                              const std::filesystem::path& archive_dir,
                                              std::string_view layer, std::string_view key_member) {
  const std::filesystem::path dir = storage::layer_dir(qm_dir, layer);
  if (!fs::is_dir(dir)) return std::uint64_t{0};
  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));

  member_scan::MemberScan scan({"revoked", "orphan", key_member});
  LineBatches batches(archive_dir);
  std::string canonical;
  std::string bytes;  // the shard being read, one at a time
  std::uint64_t count = 0;
  Result<void> queued;

  for (const fs::DirEntry& entry : *listing) {
    // Any two bytes name a shard here (not only hex digits); longer or shorter names,
    // and entries that are not regular files, are not shards.
    if (entry.name.size() != 2 || !fs::is_regular(entry)) continue;
    // Read with read(), not mapped: another process truncating the shard meanwhile
    // gives fewer bytes, never a fault.
    Result<bool> read = fs::read_file(entry.path, bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    scan::LinePrefilter flagged(bytes, {std::string(kTrue)}, scan::Spelling::Verbatim);
    flagged.for_each_candidate([&](std::string_view line) {
      if (!queued || !scan.read(line)) return;
      if (scan.found(kRevoked) != member_scan::Found::True &&
          scan.found(kOrphan) != member_scan::Found::True) {
        return;
      }
      if (!scan.has_text(kKey)) return;
      // The archive's name carries the key's first two characters, so a key that would
      // not make a plain file name there (a separator, a NUL, "..", a cut character)
      // names no archive, by the same rule as a shard name.
      Result<std::string> shard = storage::shard_name(scan.text(kKey));
      if (!shard) return;
      canonical.clear();
      if (!json::canonicalize(line, canonical)) return;
      queued = batches.add(storage::layer_archive_name(layer, *shard), canonical);
      if (queued) ++count;
    });
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  if (Result<void> flushed = batches.flush(); !flushed) return std::unexpected(flushed.error());
  return count;
}

Result<std::uint64_t> archive_all_layers(const std::filesystem::path& qm_dir) {
  const std::filesystem::path archive_dir = storage::archive_dir(qm_dir);
  if (Result<void> made = fs::create_dirs(archive_dir); !made) {
    return std::unexpected(made.error());
  }
  struct LayerKey {
    std::string_view layer;
    std::string_view key;
  };
  static constexpr LayerKey kLayers[] = {
      {storage::kDocumentIndexLayer, "line_hash"},
      {storage::kSectionsLayer, "section_hash"},
      {storage::kAuthorsLayer, "id"},
  };
  std::uint64_t total = 0;
  for (const LayerKey& lk : kLayers) {
    Result<std::uint64_t> archived = archive_flagged_records(qm_dir, archive_dir, lk.layer, lk.key);
    if (!archived) return archived;
    total += *archived;
  }
  return total;
}

}  // namespace qm::layer_archive
