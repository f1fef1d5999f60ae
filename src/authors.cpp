#include "authors.h"

#include <cstddef>
#include <utility>

#include "hash.h"
#include "json/value.h"
#include "storage.h"
#include "util/fs.h"
#include "util/lines.h"
#include "util/mmap.h"
#include "util/pool.h"

namespace qm::authors {
namespace {

bool matches(const Author& author, const std::optional<std::string>& name,
             const std::optional<std::string>& email) {
  return (!name || author.name == *name) && (!email || author.email == *email);
}

// The records of one mapped shard that read as an Author and pass both filters, in line
// order. Lines are parsed straight from the mapped bytes.
std::vector<Author> matching_authors(const MappedFile& map, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  std::vector<Author> kept;
  for_each_jsonl_line(map.text(), [&](std::string_view line) {
    std::optional<Author> author = read_author(line);
    if (author && matches(*author, name, email)) kept.push_back(std::move(*author));
  });
  return kept;
}

}  // namespace

std::string author_id(std::string_view name, std::string_view email) {
  json::JsonValue identity = json::JsonValue::object({
      {"email", json::JsonValue::string(std::string(email))},
      {"name", json::JsonValue::string(std::string(name))},
  });
  return compute_hash(identity);
}

Result<Author> author_add(const std::filesystem::path& qm_dir, std::string_view name,
                          std::string_view email) {
  Author author{author_id(name, email), std::string(name), std::string(email), false};
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kAuthorsLayer, author.id);
  if (!shard) return std::unexpected(shard.error());

  std::string line = author_to_json(author);
  line += '\n';
  // The layer directory is not created here: a missing one means init has not run, and
  // the caller learns which shard could not be opened.
  Result<fs::File> file = storage::open_shard_context(fs::open_append(*shard), *shard);
  if (!file) return std::unexpected(file.error());
  if (Result<void> written = file->write_all(line); !written) {
    return std::unexpected(written.error());
  }
  return author;
}

std::vector<Author> scan_author_file(const std::filesystem::path& file,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  Result<std::optional<MappedFile>> map = open_mmap(file);
  // One unreadable file must not sink a scan of the whole layer: it contributes nothing.
  if (!map || !*map) return {};
  return matching_authors(**map, name, email);
}

Result<std::vector<Author>> author_query(const std::filesystem::path& qm_dir,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& email) {
  const std::filesystem::path layer = storage::layer_dir(qm_dir, storage::kAuthorsLayer);
  if (!fs::is_dir(layer)) return std::vector<Author>{};

  if (name && email) {
    // Every record of one id lives in the id's shard, so one file answers the query.
    Result<std::filesystem::path> shard =
        storage::shard_path(qm_dir, storage::kAuthorsLayer, author_id(*name, *email));
    if (!shard) return std::unexpected(shard.error());
    if (!fs::is_regular(*shard)) return std::vector<Author>{};
    Result<std::optional<MappedFile>> map = open_mmap(*shard);
    if (!map) return std::unexpected(map.error());
    if (!*map) return std::vector<Author>{};
    return matching_authors(**map, name, email);
  }

  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(layer);
  if (!listing) return std::unexpected(listing.error());
  const std::vector<fs::DirEntry> files = storage::list_files(*listing);

  std::vector<std::vector<Author>> per_file = parallel_map<std::vector<Author>>(
      files.size(), [&](std::size_t i) { return scan_author_file(files[i].path, name, email); });

  std::size_t total = 0;
  for (const std::vector<Author>& part : per_file) total += part.size();
  std::vector<Author> joined;
  joined.reserve(total);
  for (std::vector<Author>& part : per_file) {
    for (Author& author : part) joined.push_back(std::move(author));
  }
  return joined;
}

}  // namespace qm::authors
